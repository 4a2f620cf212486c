// The switch's own payload cipher and transfer key: a 16-bit running key,
// each byte combined with the key's high byte, the key then advanced from the
// cipher byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvs {

uint8_t cipher_encbyte(uint8_t plain, uint16_t& key);
uint8_t cipher_decbyte(uint8_t cipher, uint16_t& key);
void cipher_encipher(uint8_t* data, std::size_t n, uint16_t& key);
void cipher_decipher(uint8_t* data, std::size_t n, uint16_t& key);

// The key a client with this id and password puts into its requests. An id
// shorter than 8 characters yields no key; clients then carry 0.
uint32_t cipher_transferkey(const std::string& source_id, const std::string& password);

}  // namespace qvs
