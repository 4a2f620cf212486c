// The payload cipher: a key-stream cipher on a 16-bit running key.
#pragma once

#include <cstdint>

using CipherKey = uint16_t;

// A byte-wise stream cipher on a 16-bit running key: each byte is XORed with the key's high byte,
// then the key advances from the cipher byte, keeping both directions in step.
uint8_t crypt_encbyte(uint8_t plain, CipherKey* key);
uint8_t crypt_decbyte(uint8_t cipher, CipherKey* key);
int16_t crypt_setkey(CipherKey* key, uint8_t cipher_variant, uint32_t value);
int16_t crypt_encipher(CipherKey* key, uint8_t cipher_variant, const uint8_t* src, uint32_t length, uint8_t* dst);
int16_t crypt_decipher(CipherKey* key, uint8_t cipher_variant, const uint8_t* src, uint32_t length, uint8_t* dst);
void crypt_lower(char* text);
// Fails on an id shorter than 8 characters; the password's lowercased first 8 characters seed the
// key that enciphers the lowercased id.
int16_t crypt_transferkey(const char* source_id, const char* password, uint32_t* out);
