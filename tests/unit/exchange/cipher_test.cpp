// The payload cipher and the transfer key, against the known-answer vectors
// and by their properties (round trip, chunking, variants, working copy).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "diag/error_codes.h"
#include "exchange/cipher.h"
#include "support/json_lite.h"
#include "support/own_client.h"

namespace {

// Joins the QV_VECTORS_DIR macro and the file name with '/' and parses that file with json_lite.
json_lite::Value vectors(const char* name) {
  return json_lite::load_file(std::string(QV_VECTORS_DIR) + "/" + name);
}

// Fills n bytes from a Mersenne Twister seeded with seed, keeping the low 8 bits of each draw, so
// a given seed always yields the same bytes and a failing case can be rerun.
std::vector<uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

class CipherTest : public testing::Test {
 protected:
  support::OwnClient library_;
};

}  // namespace

// Each case is checked three ways from the same start key: enciphering into a separate buffer,
// deciphering that result back, and enciphering in place; the first two must also end on the
// vector's end_key, so the key state is pinned as well as the bytes.
TEST_F(CipherTest, KnownAnswersBothDirections) {
  const auto doc = vectors("cipher.json");
  for (const auto& c : doc["cases"].items) {
    SCOPED_TRACE(c["plain_hex"].str());
    const auto plain = json_lite::from_hex(c["plain_hex"].str());
    const auto expected = json_lite::from_hex(c["cipher_hex"].str());
    const auto start = static_cast<CipherKey>(c["start_key"].u64());
    const auto end = static_cast<CipherKey>(c["end_key"].u64());

    std::vector<uint8_t> out(plain.size());
    CipherKey key = start;
    EXPECT_EQ(crypt_encipher(&key, 0, plain.data(), static_cast<uint32_t>(plain.size()), out.data()), 0);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(key, end);

    std::vector<uint8_t> back(out.size());
    key = start;
    EXPECT_EQ(crypt_decipher(&key, 0, out.data(), static_cast<uint32_t>(out.size()), back.data()), 0);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(key, end);  // the key advances from the cipher byte both ways

    std::vector<uint8_t> inplace = plain;
    key = start;
    crypt_encipher(&key, 0, inplace.data(), static_cast<uint32_t>(inplace.size()), inplace.data());
    EXPECT_EQ(inplace, expected);
  }
}

TEST_F(CipherTest, RoundTripsFromOneByteToSixtyFourKiB) {
  // Each length sits at or either side of 8, 256, 4096 or 65536; n also seeds the data and,
  // multiplied in uint32_t with wraparound, gives a different start key per length.
  const uint32_t lengths[] = {1, 2, 3, 7, 8, 255, 256, 257, 4095, 4096, 4097, 65535, 65536};
  for (uint32_t n : lengths) {
    SCOPED_TRACE(n);
    const auto plain = random_bytes(n, n);
    const CipherKey start = static_cast<CipherKey>(n * 2654435761u);
    std::vector<uint8_t> buf = plain;
    CipherKey key = start;
    crypt_encipher(&key, 0, buf.data(), n, buf.data());  // destination may be the source
    // Below eight bytes an unchanged result is too likely to count as a failure: from key 0, for
    // one, the first byte passes through unaltered, as the hand-worked test below shows.
    if (n >= 8) {
      EXPECT_NE(buf, plain);
    }
    key = start;
    crypt_decipher(&key, 0, buf.data(), n, buf.data());
    EXPECT_EQ(buf, plain);
  }
}

// Enciphering in random pieces while carrying the key between calls must match one call over the
// whole buffer, bytes and end key alike, so the key is the only state a caller keeps across
// chunks.
TEST_F(CipherTest, ChunkedEqualsOnePiece) {
  const auto plain = random_bytes(10000, 42);
  const CipherKey start = 0xBEEF;
  std::vector<uint8_t> whole(plain.size());
  CipherKey key = start;
  crypt_encipher(&key, 0, plain.data(), static_cast<uint32_t>(plain.size()), whole.data());
  const CipherKey whole_end = key;

  std::mt19937 gen(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<uint8_t> pieces(plain.size());
    key = start;
    std::size_t at = 0;
    while (at < plain.size()) {
      // gen() % 700 gives 0 to 699, and the min keeps the last piece inside the buffer.
      std::size_t n = std::min<std::size_t>(gen() % 700, plain.size() - at);  // 0-length pieces too
      crypt_encipher(&key, 0, plain.data() + at, static_cast<uint32_t>(n), pieces.data() + at);
      at += n;
    }
    EXPECT_EQ(pieces, whole);
    EXPECT_EQ(key, whole_end);
  }
}

TEST_F(CipherTest, SameByteTwiceGivesDifferentCipherBytes) {
  // Worked by hand: from key 0, 'A' (0x41) stays 0x41 and the key becomes
  // (0x41 + 0) * 31401 + 79443 = 2120508, mod 65536 = 0x5B3C; its high byte 0x5B
  // turns the second 'A' into 0x41 ^ 0x5B = 0x1A.
  CipherKey key = 0;
  EXPECT_EQ(crypt_encbyte(0x41, &key), 0x41);
  EXPECT_EQ(key, 0x5B3C);
  EXPECT_EQ(crypt_encbyte(0x41, &key), 0x1A);
}

// Only variant 0 acts: with variant 1, setkey, encipher and decipher all return 0 yet leave the
// key, the 0x5A-filled destination and the in-place data as they were.
TEST_F(CipherTest, OtherVariantLeavesKeyAndDataAlone) {
  CipherKey key = 0x1234;
  EXPECT_EQ(crypt_setkey(&key, 1, 0xABCDEF01u), 0);
  EXPECT_EQ(key, 0x1234);
  EXPECT_EQ(crypt_setkey(&key, 0, 0xABCDEF01u), 0);
  EXPECT_EQ(key, 0xEF01);  // low 16 bits

  const auto plain = random_bytes(64, 3);
  std::vector<uint8_t> dst(64, 0x5A);
  key = 0x1234;
  EXPECT_EQ(crypt_encipher(&key, 1, plain.data(), 64, dst.data()), 0);
  EXPECT_EQ(dst, std::vector<uint8_t>(64, 0x5A));
  EXPECT_EQ(key, 0x1234);
  std::vector<uint8_t> same = plain;
  EXPECT_EQ(crypt_decipher(&key, 1, same.data(), 64, same.data()), 0);
  EXPECT_EQ(same, plain);
  EXPECT_EQ(key, 0x1234);
}

// '@', '[', '`' and '{' sit just outside A-Z and a-z, and the two bytes above 0x7F are kept too,
// so only A to Z is lowered.
TEST_F(CipherTest, LowerChangesOnlyAsciiCapitals) {
  char text[] = "AZaz@[`{09\xC4\xE4";
  crypt_lower(text);
  EXPECT_STREQ(text, "azaz@[`{09\xC4\xE4");
}

TEST_F(CipherTest, TransferKeyKnownAnswers) {
  const auto doc = vectors("transfer_key.json");
  for (const auto& c : doc["cases"].items) {
    SCOPED_TRACE(c["source_id"].str() + "/" + c["password"].str());
    uint32_t key = 0;
    ASSERT_EQ(crypt_transferkey(c["source_id"].str().c_str(), c["password"].str().c_str(), &key), 0);
    EXPECT_EQ(key, static_cast<uint32_t>(c["transfer_key"].u64()));
  }
}

// A null id, a null password, a seven-character id and an empty id each return QV_ERR_ARGUMENT
// with the 0xDEADBEEF sentinel untouched; a null output pointer is refused the same way.
TEST_F(CipherTest, TransferKeyRefusesMissingOrShortInputWithoutWriting) {
  struct Case {
    const char* source_id;
    const char* password;
  };
  const Case cases[] = {{nullptr, "pw"}, {"SRC00001", nullptr}, {"SRC0001", "pw"}, {"", "pw"}};
  for (const auto& c : cases) {
    uint32_t key = 0xDEADBEEF;
    EXPECT_EQ(crypt_transferkey(c.source_id, c.password, &key), QV_ERR_ARGUMENT);
    EXPECT_EQ(key, 0xDEADBEEFu);
  }
  EXPECT_EQ(crypt_transferkey("SRC00001", "pw", nullptr), QV_ERR_ARGUMENT);
}
