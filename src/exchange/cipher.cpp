// The payload cipher: each byte is combined with the high byte of a 16-bit
// key, and the key then advances from the cipher byte.
#include "exchange/cipher.h"

#include <cstring>

#include "qvapi.h"

namespace {

constexpr uint16_t kMultiplier = 31401;
constexpr uint16_t kIncrement = static_cast<uint16_t>(79443u & 0xFFFFu);

// The key advances from the cipher byte in both directions.
inline CipherKey advance(uint8_t cipher, CipherKey key) {
  const uint32_t next = (static_cast<uint32_t>(cipher) + key) * kMultiplier + kIncrement;
  return static_cast<CipherKey>(next & 0xFFFFu);
}

constexpr std::size_t kIdWidth = 8;

}  // namespace

uint8_t crypt_encbyte(uint8_t plain, CipherKey* key) {
  const uint8_t c = static_cast<uint8_t>(plain ^ (*key >> 8));
  *key = advance(c, *key);
  return c;
}

uint8_t crypt_decbyte(uint8_t cipher, CipherKey* key) {
  const uint8_t p = static_cast<uint8_t>(cipher ^ (*key >> 8));
  *key = advance(cipher, *key);
  return p;
}

int16_t crypt_setkey(CipherKey* key, uint8_t cipher_variant, uint32_t value) {
  if (cipher_variant == 0 && key != nullptr) *key = static_cast<CipherKey>(value & 0xFFFFu);
  return 0;
}

int16_t crypt_encipher(CipherKey* key, uint8_t cipher_variant, const uint8_t* src, uint32_t length,
                       uint8_t* dst) {
  if (cipher_variant != 0 || key == nullptr || src == nullptr || dst == nullptr) return 0;
  // The key is kept in a local: a store through dst may alias *key, so
  // updating *key in the loop would reload and store it at every byte.
  CipherKey k = *key;
  for (uint32_t i = 0; i < length; ++i) dst[i] = crypt_encbyte(src[i], &k);
  *key = k;
  return 0;
}

int16_t crypt_decipher(CipherKey* key, uint8_t cipher_variant, const uint8_t* src, uint32_t length,
                       uint8_t* dst) {
  if (cipher_variant != 0 || key == nullptr || src == nullptr || dst == nullptr) return 0;
  CipherKey k = *key;
  for (uint32_t i = 0; i < length; ++i) dst[i] = crypt_decbyte(src[i], &k);
  *key = k;
  return 0;
}

void crypt_lower(char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) {
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
  }
}

int16_t crypt_transferkey(const char* source_id, const char* password, uint32_t* out) {
  if (source_id == nullptr || password == nullptr || out == nullptr) return QV_ERR_ARGUMENT;
  if (std::strlen(source_id) < kIdWidth) return QV_ERR_ARGUMENT;

  char id[kIdWidth + 1] = {};
  std::memcpy(id, source_id, kIdWidth);
  crypt_lower(id);

  char pw[kIdWidth + 1] = {};
  std::strncpy(pw, password, kIdWidth);
  crypt_lower(pw);
  uint32_t sum = 0;
  for (const char* p = pw; *p != '\0'; ++p) sum += static_cast<unsigned char>(*p);

  // Enciphered on the stack rather than through a heap working copy, so a
  // failed allocation can never leave a half-made key.
  uint8_t bytes[kIdWidth];
  std::memcpy(bytes, id, kIdWidth);
  CipherKey key = static_cast<CipherKey>(sum & 0xFFFFu);
  crypt_encipher(&key, 0, bytes, kIdWidth, bytes);

  auto little = [&bytes](std::size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
  };
  *out = little(0) + little(4);
  return 0;
}
