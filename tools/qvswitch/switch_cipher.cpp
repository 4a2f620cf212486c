/*
 * Encrypts and decrypts bytes with a 16-bit running key and derives a client's 32-bit transfer key
 * from its source id and password. Both directions step the key from the cipher byte, so the
 * encoder and decoder stay in step when they start from the same key.
 */
#include "switch_cipher.h"

namespace qvs {

namespace {

// The next key depends only on the cipher byte and the old key; the product wraps to 16 bits.
uint16_t advance(uint8_t cipher, uint16_t key) {
  return static_cast<uint16_t>((static_cast<uint32_t>(cipher) + key) * 31401u + 79443u);
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

uint8_t cipher_encbyte(uint8_t plain, uint16_t& key) {
  // Worked example: key 0x1234 and plain 0x41 give 0x41 ^ 0x12 = 0x53, and the key then advances
  // from 0x53.
  const auto c = static_cast<uint8_t>(plain ^ (key >> 8));
  key = advance(c, key);
  return c;
}

uint8_t cipher_decbyte(uint8_t cipher, uint16_t& key) {
  // The key advances from the incoming cipher byte, as the encoder did, so 0x53 with key 0x1234
  // gives back 0x41 and the same next key.
  const auto p = static_cast<uint8_t>(cipher ^ (key >> 8));
  key = advance(cipher, key);
  return p;
}

void cipher_encipher(uint8_t* data, std::size_t n, uint16_t& key) {
  for (std::size_t i = 0; i < n; ++i) data[i] = cipher_encbyte(data[i], key);
}

void cipher_decipher(uint8_t* data, std::size_t n, uint16_t& key) {
  for (std::size_t i = 0; i < n; ++i) data[i] = cipher_decbyte(data[i], key);
}

uint32_t cipher_transferkey(const std::string& source_id, const std::string& password) {
  // Only the first 8 characters of the id count, lowercased, so ids differing in case or after the
  // eighth character share a key.
  if (source_id.size() < 8) return 0;
  uint8_t a[8];
  for (int i = 0; i < 8; ++i) a[i] = static_cast<uint8_t>(lower(source_id[static_cast<std::size_t>(i)]));
  uint32_t sum = 0;
  // Only the first 8 password characters are summed, lowercased; an empty password gives a
  // starting key of 0.
  for (std::size_t i = 0; i < password.size() && i < 8; ++i)
    sum += static_cast<uint8_t>(lower(password[i]));
  auto key = static_cast<uint16_t>(sum);
  cipher_encipher(a, 8, key);
  auto le32 = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  };
  // The eight enciphered id bytes are read as two little-endian words, and their sum wraps modulo
  // 2^32.
  return le32(a) + le32(a + 4);
}

}  // namespace qvs
