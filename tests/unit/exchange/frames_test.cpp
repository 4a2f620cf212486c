// Request, reply and control frames against the known-answer vectors, and
// cases worked out by hand from the frame layout.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "diag/error_codes.h"
#include "api/client.h"
#include "exchange/cipher.h"
#include "exchange/frames.h"
#include "exchange/reply.h"
#include "platform/memory.h"
#include "settings/library_defaults.h"
#include "support/json_lite.h"
#include "support/own_client.h"

namespace {

json_lite::Value vectors(const char* name) {
  return json_lite::load_file(std::string(QV_VECTORS_DIR) + "/" + name);
}

std::string hex(const uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Builds a header and hands it back as bytes; the buffer is freed here.
struct Built {
  int16_t result = 0;
  std::vector<uint8_t> frame;
  uint32_t transfer_key = 0;
};
Built build(const RequestHeader& h) {
  Built b;
  HeapBytes frame;
  uint32_t length = 0;
  b.result =
      xch_buildheader(api_default_client().diag, api_default_client().seams, h, &frame, &length, &b.transfer_key);
  if (b.result == 0) b.frame.assign(frame.get(), frame.get() + length);
  return b;
}

class FramesTest : public testing::Test {
 protected:
  support::OwnClient library_;
};

}  // namespace

TEST_F(FramesTest, RequestFramesMatchVectors) {
  const auto doc = vectors("request_frames.json");
  for (const auto& c : doc["cases"].items) {
    SCOPED_TRACE(c["what"].str());
    const bool has_plain = c.has("plain_payload_hex");
    const auto plain = json_lite::from_hex(has_plain ? c["plain_payload_hex"].str() : c["payload_hex"].str());
    const uint16_t flags = static_cast<uint16_t>(c["flags"].u64());

    // The payload on the wire: compressed with zlib compress(), then enciphered.
    std::vector<uint8_t> wire = plain;
    if (flags & kFlagCompressed) {
      uLongf n = compressBound(static_cast<uLong>(plain.size()));
      wire.assign(n, 0);
      ASSERT_EQ(compress(wire.data(), &n, plain.data(), static_cast<uLong>(plain.size())), Z_OK);
      wire.resize(n);
      EXPECT_EQ(hex(wire.data(), wire.size()), c["compressed_payload_hex"].str());
    }

    RequestItem item{};
    std::strncpy(item.name, c["item_name"].str().c_str(), 8);
    item.value = static_cast<uint16_t>(c["item_value"].u64());
    const std::string source_id = c["source_id"].str(), password = c["password"].str(),
                      package = c["package_code"].str();
    const std::string subject = c.has("subject") ? c["subject"].str() : "";
    const std::string file_name = c.has("file_name") ? c["file_name"].str() : "";

    RequestHeader h{};
    h.wire_length = static_cast<uint32_t>(wire.size());
    h.data_size = static_cast<uint32_t>(plain.size());
    h.source_id = source_id.c_str();
    h.password = password.c_str();
    h.flags = flags;
    h.request_kind = static_cast<uint16_t>(c["request_kind"].u64());
    h.request_option = static_cast<uint8_t>(c["request_option"].u64());
    h.subject = c.has("subject") ? subject.c_str() : nullptr;
    h.item_count = 1;
    h.items = &item;
    h.file_name = c.has("file_name") ? file_name.c_str() : nullptr;
    h.sent_time = static_cast<uint32_t>(c["sent_time"].u64());
    h.dial_mode = static_cast<uint8_t>(c["dial_mode"].u64());
    h.package_code = package.c_str();
    h.frame_number = static_cast<uint8_t>(c["frame_number"].u64());

    const Built b = build(h);
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(hex(b.frame.data(), b.frame.size()), c["header_hex"].str());
    EXPECT_EQ(xch_get32(b.frame.data(), 0), b.frame.size() + wire.size());
    if (c.has("transfer_key")) {
      EXPECT_EQ(b.transfer_key, static_cast<uint32_t>(c["transfer_key"].u64()));
    }
    EXPECT_EQ(b.transfer_key, xch_get32(b.frame.data(), 29));

    if (flags & kFlagEncrypted) {
      CipherKey key = 0;
      crypt_setkey(&key, 0, b.transfer_key);
      crypt_encipher(&key, 0, wire.data(), static_cast<uint32_t>(wire.size()), wire.data());
      EXPECT_EQ(hex(wire.data(), wire.size()), c["wire_payload_hex"].str());
    } else {
      EXPECT_EQ(hex(wire.data(), wire.size()), c["payload_hex"].str());
    }
  }
}

// Cases missing from the shared vectors. The expected bytes were worked out
// from the frame layout field by field (offsets as in the request table) and
// the checksum summed separately; the transfer key of LONGSOURCEID/PASSWORD1234
// is the one in transfer_key.json.
TEST_F(FramesTest, RequestFramesWorkedByHand) {
  std::string subject300;
  for (int i = 0; i < 300; ++i) subject300 += static_cast<char>('a' + i % 26);
  RequestItem vudu{"VUDU0000", 0};
  RequestItem mailbox{"MAILBOX1", 7};

  struct Case {
    const char* what;
    RequestHeader h;
    const char* header_hex;
    uint32_t transfer_key;
  };
  const Case cases[] = {
      // 300 % 256 = 44 subject characters, so H = 67 + 10 + 44 + 0 = 121 (0x79),
      // frame_length 121 + 20 = 0x8D; subject_length byte 0x2C.
      {"subject of 300 characters is cut to 44",
       {20, 20, "SRC00001", "pass", 0, 0, 261, 0, subject300.c_str(), nullptr, 1, &vudu, nullptr,
        1700000000, 0, "PKG1", 2, nullptr, nullptr},
       "0000008dafd302006553f10000000000140000000053524330303030318baf55be504b4731000000000000000000"
       "000000010000020105006f6333770b0200722c00000056554455303030306162636465666768696a6b6c6d6e6f70"
       "7172737475767778797a6162636465666768696a6b6c6d6e6f70717270",
       0x8baf55be},
      // Only the first 8 characters of the 12-character source id, the package
      // code and alt_id reach the frame; frame number 0 (the 256th frame after a
      // wrap) is carried as it is; the file base name is taken as given.
      {"12-character source id, frame number 0",
       {5, 5, "LONGSOURCEID", "PASSWORD1234", 0, kFlagEncrypted, 262, 0, nullptr, "ALTIDENT9", 1,
        &mailbox, "C:\\x", 1800000000, 2, "PACKAGE9LONG", 0, nullptr, nullptr},
       "00000056afd302006b49d2000000000005020000004c4f4e47534f55523e53d55e5041434b41474539414c544944"
       "454e54014000000106006f6333770b020072000400074d41494c424f5831433a5c78a5",
       1045681502},
      // Announcement: frame_length is H = 67 + 10 + 3 + 7 = 87 (0x57) alone, although
      // 4096 wire bytes and a data_size of 100000 are given. A 5-character source
      // id yields no key: bytes 29..32 are 0.
      {"announcement frame with a short source id",
       {4096, 100000, "SHORT", "pw", 0, kFlagAnnounce | kFlagCompressed, 261, 0, "Doc", nullptr, 1,
        &vudu, "big.dat", 1700000001, 0, "PKG1", 3, nullptr, nullptr},
       "00000057afd302006553f10100000186a00000000053484f525400000000000000504b4731000000000000000000"
       "000000013000030105006f6333770b020072030700005655445530303030446f636269672e646174ec",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Built b;
    b.transfer_key = 0xFFFFFFFF;  // must be overwritten, also with 0
    HeapBytes frame;
    uint32_t length = 0;
    ASSERT_EQ(xch_buildheader(library_.client().diag, library_.client().seams, c.h, &frame, &length, &b.transfer_key),
              0);
    EXPECT_EQ(hex(frame.get(), length), c.header_hex);
    EXPECT_EQ(b.transfer_key, c.transfer_key);
  }
}

TEST_F(FramesTest, ClientBytesFromDefaultsOrBuiltIn) {
  RequestItem vudu{"VUDU0000", 0};
  RequestHeader h{};
  h.source_id = "SRC00001";
  h.password = "";
  h.item_count = 1;
  h.items = &vudu;
  h.package_code = "PKG1";
  const uint8_t expected[8] = {0x6F, 0x63, 0x33, 0x77, 0x0B, 0x02, 0x00, 0x72};

  // No client code yet: the built-in identification.
  Built before = build(h);
  ASSERT_EQ(before.result, 0);
  EXPECT_EQ(std::memcmp(before.frame.data() + 56, expected, 8), 0);

  // Loaded: the code and version the request carries, from the defaults.
  ASSERT_EQ(cfg_loaddefaults(library_.client().defaults, nullptr), 0);
  EXPECT_STREQ(library_.client().defaults.client_code, "w3cor");
  h.client_code = library_.client().defaults.client_code;
  h.client_version = library_.client().defaults.client_version;
  Built after = build(h);
  ASSERT_EQ(after.result, 0);
  EXPECT_EQ(std::memcmp(after.frame.data() + 56, expected, 8), 0);

  // Another code and version are carried as they are.
  const uint8_t version[2] = {3, 4};
  h.client_code = "abcde";
  h.client_version = version;
  Built other = build(h);
  ASSERT_EQ(other.result, 0);
  const uint8_t other_expected[6] = {'d', 'c', 'b', 'a', 4, 3};
  EXPECT_EQ(std::memcmp(other.frame.data() + 56, other_expected, 6), 0);
}

TEST_F(FramesTest, BuildWithoutMemoryFailsWithClassSixCodeSix) {
  RequestHeader h{};
  h.source_id = "SRC00001";
  h.password = "pw";
  HeapBytes frame = plat_allocbytes(library_.client().seams, 1);  // must stay as it is
  uint8_t* const before = frame.get();
  uint32_t length = 1234;
  plat_failalloc_after(library_.client().seams, 1);
  EXPECT_EQ(xch_buildheader(library_.client().diag, library_.client().seams, h, &frame, &length, nullptr),
            QV_ERR_RESOURCE);
  EXPECT_EQ(frame.get(), before);
  EXPECT_EQ(length, 1234u);
  EXPECT_EQ(library_.client().diag.errors.error_class, QV_ERR_RESOURCE);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrNoFrameMemory);
}

TEST_F(FramesTest, CopyFixedCopiesAtMostWidthWithoutTerminator) {
  struct Case {
    const char* text;
    std::size_t copied;
    const char* field;  // 10 bytes expected, '#' untouched
  };
  const Case cases[] = {
      {"ABCDEFGHIJKL", 8, "ABCDEFGH##"},
      {"ABC", 3, "ABC#######"},
      {"", 0, "##########"},
  };
  for (const auto& c : cases) {
    char field[10];
    std::memset(field, '#', sizeof field);
    EXPECT_EQ(xch_copyfixed(reinterpret_cast<uint8_t*>(field), c.text, 8), c.copied);
    EXPECT_EQ(std::string(field, 10), c.field);
  }
}

TEST_F(FramesTest, ControlFramesMatchVectors) {
  const auto doc = vectors("reply_and_control_frames.json");
  std::vector<std::string> control;
  for (const auto& c : doc["cases"].items)
    if (json_lite::from_hex(c["frame_hex"].str()).size() == 7) control.push_back(c["frame_hex"].str());
  ASSERT_EQ(control.size(), 2u);

  uint8_t ack[7], reject[7];
  xch_controlframe(kAckFrameType, ack);
  xch_controlframe(kRejectFrameType, reject);
  EXPECT_EQ(hex(ack, 7), "00000007fb5c09");
  EXPECT_EQ(hex(reject, 7), "000000077eacdc");
  EXPECT_EQ(hex(ack, 7), control[0]);
  EXPECT_EQ(hex(reject, 7), control[1]);
}

TEST_F(FramesTest, ReplyFramesMatchVectors) {
  const auto doc = vectors("reply_and_control_frames.json");
  int replies = 0;
  for (const auto& c : doc["cases"].items) {
    const auto frame = json_lite::from_hex(c["frame_hex"].str());
    if (frame.size() < kRequestFixedBase) continue;  // a control frame
    SCOPED_TRACE(c["what"].str());
    ++replies;

    const ReplyFixed r = xch_parsereplyfixed(frame.data());
    EXPECT_EQ(r.frame_length, frame.size());
    const std::size_t a = r.name_length, b = r.file_name_length;
    ASSERT_LT(53 + a + b, frame.size());

    // The checksum, summed in pieces as a reader does: fixed part, texts.
    uint8_t sum = xch_checksum(frame.data(), 53, 0);
    sum = xch_checksumadd(frame.data() + 53, a + b, sum);
    EXPECT_EQ(sum, frame[53 + a + b]);
    EXPECT_EQ(sum, xch_checksum(frame.data(), 53 + a + b, 0));

    const std::string text(frame.begin() + 53, frame.begin() + 53 + static_cast<long>(a));
    const std::string file(frame.begin() + 53 + static_cast<long>(a), frame.begin() + 53 + static_cast<long>(a + b));
    std::vector<uint8_t> payload(frame.begin() + 54 + static_cast<long>(a + b), frame.end());
    EXPECT_EQ(payload.size(), r.frame_length - (54 + a + b));

    if (c.has("reply_text")) {
      EXPECT_EQ(text, c["reply_text"].str());
    }
    if (c.has("file_name")) {
      EXPECT_EQ(file, c["file_name"].str());
    }
    if (c.has("reply_kind")) {
      EXPECT_EQ(r.reply_kind & 0xFF, c["reply_kind"].u64());
    }
    if (c.has("reply_option")) {
      EXPECT_EQ(r.reply_option, c["reply_option"].u64());
    }
    if (c.has("reference_number")) {
      Reply reply{};
      std::memcpy(reply.reference, r.reference, 8);
      EXPECT_EQ(reply_reference(&reply), static_cast<uint32_t>(c["reference_number"].u64()));
    }
    if (c.has("notice_flag")) {
      EXPECT_EQ((r.reply_flags & kReplyNotice) != 0, c["notice_flag"].boolean);
    }
    if (c.has("update_flag")) {
      EXPECT_EQ((r.reply_flags & kReplyUpdate) != 0, c["update_flag"].boolean);
    }

    if (c.has("error_class")) {
      EXPECT_EQ(-static_cast<int>(r.status), c["error_class"].i64());
      EXPECT_EQ(std::string(payload.begin(), payload.end()), c["remote_error_text"].str());
      continue;
    }
    EXPECT_EQ(r.status, 0);

    // Deciphered from the low 16 bits of key_seed, then inflated.
    if (r.reply_flags & kReplyEnciphered) {
      ASSERT_EQ(r.cipher_variant, 0);
      CipherKey key = 0;
      crypt_setkey(&key, r.cipher_variant, r.key_seed);
      crypt_decipher(&key, 0, payload.data(), static_cast<uint32_t>(payload.size()), payload.data());
    }
    if (r.reply_flags & kReplyCompressed) {
      std::vector<uint8_t> out(r.data_size);
      uLongf n = r.data_size;
      ASSERT_EQ(uncompress(out.data(), &n, payload.data(), static_cast<uLong>(payload.size())), Z_OK);
      out.resize(n);
      payload = out;
    }
    EXPECT_EQ(payload.size(), r.data_size);
    EXPECT_EQ(std::string(payload.begin(), payload.end()), c["payload"].str());
  }
  EXPECT_EQ(replies, 3);
}

TEST_F(FramesTest, RunningSumOfZeroAfterFixedPartIsContinued) {
  // Worked by hand: frame_length 56 (0x38) with a = 2, b = 0. 0xAB + 0x38 + 0x02 =
  // 0xE5; byte 38 (not interpreted) = 0x1B makes the sum over the fixed part 0x100,
  // i.e. 0. The texts "OK" add 0x4F + 0x4B = 0x9A, the checksum byte.
  uint8_t frame[56] = {};
  frame[3] = 0x38;
  frame[38] = 0x1B;
  frame[50] = 2;
  frame[53] = 'O';
  frame[54] = 'K';
  frame[55] = 0x9A;
  const uint8_t fixed_sum = xch_checksum(frame, 53, 0);
  ASSERT_EQ(fixed_sum, 0);
  EXPECT_EQ(xch_checksumadd(frame + 53, 2, fixed_sum), 0x9A);
  EXPECT_EQ(xch_checksum(frame, 55, 0), 0x9A);
}

TEST_F(FramesTest, BigEndianFieldsAtAnyOffset) {
  uint8_t buf[7] = {};
  xch_put32(buf, 1, 0x01020304u);
  xch_put16(buf, 5, 0xA1B2);
  EXPECT_EQ(hex(buf, 7), "0001020304a1b2");
  EXPECT_EQ(xch_get32(buf, 1), 0x01020304u);
  EXPECT_EQ(xch_get16(buf, 5), 0xA1B2);
  EXPECT_EQ(xch_get32(buf, 3), 0x0304A1B2u);
}
