// The switch's own frame code and cipher against the known-answer vectors.
#include <gtest/gtest.h>

#include "payload_codec.h"
#include "support/json_lite.h"
#include "switch_cipher.h"
#include "wire_frames.h"

namespace {

using json_lite::from_hex;

// Builds the path from the compile-time QV_VECTORS_DIR directory and the file name, then loads and
// parses that JSON file.
json_lite::Value vectors(const char* name) {
  return json_lite::load_file(std::string(QV_VECTORS_DIR) + "/" + name);
}

// Copies the string's characters byte for byte, so text fields from the vectors can be compared
// with byte payloads.
std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Each case runs one buffer through encipher and then decipher in place, starting both runs from
// the same key, and checks the bytes and the final key after each run.
TEST(SwitchCipher, KnownAnswersBothWays) {
  const auto file = vectors("cipher.json");
  for (const auto& c : file["cases"].items) {
    const auto plain = from_hex(c["plain_hex"].str());
    const auto start = static_cast<uint16_t>(c["start_key"].u64());
    auto data = plain;
    uint16_t key = start;
    qvs::cipher_encipher(data.data(), data.size(), key);
    EXPECT_EQ(data, from_hex(c["cipher_hex"].str())) << "start " << start;
    EXPECT_EQ(key, c["end_key"].u64());
    // The key is passed by reference and advanced by encipher, so it must be reset to the starting
    // value before deciphering, or decipher would start from the end key.
    key = start;
    qvs::cipher_decipher(data.data(), data.size(), key);
    EXPECT_EQ(data, plain);
    EXPECT_EQ(key, c["end_key"].u64()) << "the key advances from the cipher byte both ways";
  }
}

// Because the key carries all cipher state between calls, enciphering in uneven pieces must give
// the same bytes as one whole call.
TEST(SwitchCipher, ChunkedEqualsWholeForLongPayloads) {
  std::vector<uint8_t> plain(65536);
  // Fills a varied byte pattern that wraps modulo 256, for example index 40 gives 283, stored as
  // 27.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
  auto whole = plain;
  uint16_t k1 = 0xBEEF;
  qvs::cipher_encipher(whole.data(), whole.size(), k1);
  auto pieces = plain;
  uint16_t k2 = 0xBEEF;
  // Chunk sizes follow step = step*3 % 4097 + 1, giving 1, 4, 13, 40, 121 and so on, and never
  // more than 4097; min() cuts the last chunk so it stops at the buffer end.
  for (std::size_t at = 0, step = 1; at < pieces.size(); at += step, step = step * 3 % 4097 + 1)
    qvs::cipher_encipher(pieces.data() + at, std::min(step, pieces.size() - at), k2);
  EXPECT_EQ(whole, pieces);
  // A fresh key with the same start value shows the piecewise output deciphers as one whole
  // buffer.
  uint16_t k3 = 0xBEEF;
  qvs::cipher_decipher(whole.data(), whole.size(), k3);
  EXPECT_EQ(whole, plain);
}

// The transfer key is derived only from the source id and the password, and each case pins the
// expected number.
TEST(SwitchCipher, TransferKeys) {
  const auto file = vectors("transfer_key.json");
  for (const auto& c : file["cases"].items)
    EXPECT_EQ(qvs::cipher_transferkey(c["source_id"].str(), c["password"].str()), c["transfer_key"].u64())
        << c["source_id"].str();
  EXPECT_EQ(qvs::cipher_transferkey("SHORT", "secret"), 0u) << "an id below 8 characters has no key";
}

TEST(SwitchFrames, RequestVectorsParseAndRebuild) {
  const auto file = vectors("request_frames.json");
  for (const auto& c : file["cases"].items) {
    SCOPED_TRACE(c["what"].str());
    const auto header = from_hex(c["header_hex"].str());
    // The header length can be read from the header bytes alone, and it must cover exactly the
    // header given in the vector.
    ASSERT_EQ(qvs::request_header_length(header.data()), header.size());
    qvs::RequestHeader hd;
    ASSERT_TRUE(qvs::parse_request_header(header.data(), header.size(), hd));
    EXPECT_TRUE(hd.checksum_ok);
    EXPECT_EQ(hd.source_id, c["source_id"].str());
    EXPECT_EQ(hd.package_code, c["package_code"].str());
    EXPECT_EQ(hd.request_kind, c["request_kind"].u64());
    EXPECT_EQ(hd.request_option, c["request_option"].u64());
    EXPECT_EQ(hd.flags, c["flags"].u64());
    EXPECT_EQ(hd.frame_number, c["frame_number"].u64());
    EXPECT_EQ(hd.sent_time, c["sent_time"].u64());
    EXPECT_EQ(hd.dial_mode, c["dial_mode"].u64());
    EXPECT_EQ(hd.subject, c.has("subject") ? c["subject"].str() : "");
    EXPECT_EQ(hd.file_name, c.has("file_name") ? c["file_name"].str() : "");
    ASSERT_EQ(hd.items.size(), 1u);
    EXPECT_EQ(hd.items[0].name, c["item_name"].str());
    // The parsed header holds the key already derived from the id and password, so the password
    // never has to be on the wire.
    EXPECT_EQ(hd.transfer_key, qvs::cipher_transferkey(c["source_id"].str(), c["password"].str()));

    // The wire payload turns back into the plain payload.
    const bool packed = c.has("wire_payload_hex");
    // Cases with a wire payload hold separate wire and plain bytes; the other cases send the plain
    // payload unchanged, so both buffers come from payload_hex.
    auto wire = from_hex(packed ? c["wire_payload_hex"].str() : c["payload_hex"].str());
    const auto plain = from_hex(packed ? c["plain_payload_hex"].str() : c["payload_hex"].str());
    // frame_length counts the header plus the wire payload, while data_size is the size after
    // decoding.
    EXPECT_EQ(hd.frame_length, header.size() + wire.size());
    EXPECT_EQ(hd.data_size, plain.size());
    // Decoding runs in a fixed order: decipher first with the low 16 bits of the transfer key,
    // giving the compressed bytes, then inflate.
    if (hd.flags & qvs::kFlagEnciphered) {
      auto key = static_cast<uint16_t>(hd.transfer_key);
      qvs::cipher_decipher(wire.data(), wire.size(), key);
      EXPECT_EQ(wire, from_hex(c["compressed_payload_hex"].str()));
    }
    // out starts as the wire bytes, so a frame that is not compressed compares directly with the
    // plain payload.
    std::vector<uint8_t> out = wire;
    if (hd.flags & qvs::kFlagCompressed) {
      ASSERT_TRUE(qvs::payload_inflate(wire.data(), wire.size(), hd.data_size, out));
    }
    EXPECT_EQ(out, plain);

    qvs::RequestFields fields;
    fields.source_id = hd.source_id;
    fields.transfer_key = hd.transfer_key;
    fields.package_code = hd.package_code;
    fields.sent_time = hd.sent_time;
    fields.data_size = hd.data_size;
    fields.dial_mode = hd.dial_mode;
    fields.flags = hd.flags;
    fields.frame_number = hd.frame_number;
    fields.request_kind = hd.request_kind;
    fields.request_option = hd.request_option;
    fields.items = hd.items;
    fields.subject = hd.subject;
    fields.file_name = hd.file_name;
    // The builder is given the wire payload length, taken back out of frame_length, and must
    // reproduce the parsed header byte for byte.
    EXPECT_EQ(qvs::build_request_header(fields, hd.frame_length - header.size()), header);
  }
}

TEST(SwitchFrames, ReplyVectorsParse) {
  const auto file = vectors("reply_and_control_frames.json");
  for (const auto& c : file["cases"].items) {
    SCOPED_TRACE(c["what"].str());
    const auto frame = from_hex(c["frame_hex"].str());
    // Frames of control length are checked only as control frames: bytes 4 and 5 give the type,
    // and any known type other than Ack is rebuilt as the non-ack form.
    if (frame.size() == qvs::kControlLength) {
      const bool ack = qvs::frame_type(frame[4], frame[5]) == qvs::FrameType::Ack;
      EXPECT_NE(qvs::frame_type(frame[4], frame[5]), qvs::FrameType::Unknown);
      const auto built = qvs::control_frame(ack);
      EXPECT_EQ(std::vector<uint8_t>(built.begin(), built.end()), frame);
      continue;
    }
    qvs::ParsedReply r;
    ASSERT_TRUE(qvs::parse_reply(frame.data(), frame.size(), r));
    EXPECT_TRUE(r.checksum_ok);
    EXPECT_EQ(r.frame_length, frame.size());
    if (c.has("reference_number")) {
      EXPECT_EQ(r.reference, c["reference_number"].u64());
    }
    if (c.has("reply_kind")) {
      EXPECT_EQ(r.kind, c["reply_kind"].u64());
    }
    if (c.has("reply_text")) {
      EXPECT_EQ(r.text, c["reply_text"].str());
    }
    if (c.has("file_name")) {
      EXPECT_EQ(r.file_name, c["file_name"].str());
    }
    if (c.has("update_flag")) {
      EXPECT_TRUE(r.flags & qvs::kReplyUpdate);
    }
    if (c.has("notice_flag")) {
      EXPECT_TRUE(r.flags & qvs::kReplyNotice);
    }
    // Error replies store the error class as a negative status and carry the remote error text
    // raw, so the decode and rebuild steps are skipped for them.
    if (c.has("error_class")) {
      EXPECT_EQ(-static_cast<int>(r.status), c["error_class"].i64());
      EXPECT_EQ(r.payload, bytes_of(c["remote_error_text"].str()));
      continue;
    }
    auto payload = r.payload;
    if (r.flags & qvs::kReplyEnciphered) {
      // Reply payloads are deciphered with the low 16 bits of key_seed, and the key starts anew
      // for each frame.
      auto key = static_cast<uint16_t>(r.key_seed);
      qvs::cipher_decipher(payload.data(), payload.size(), key);
    }
    std::vector<uint8_t> plain = payload;
    if (r.flags & qvs::kReplyCompressed) {
      ASSERT_TRUE(qvs::payload_inflate(payload.data(), payload.size(), r.data_size, plain));
    }
    EXPECT_EQ(plain, bytes_of(c["payload"].str()));

    // The builder writes the same bytes back.
    qvs::ReplyFields fields;
    fields.data_size = r.data_size;
    fields.key_seed = r.key_seed;
    fields.flags = r.flags;
    fields.kind = r.kind;
    fields.option = r.option;
    fields.reference = r.reference;
    fields.status = r.status;
    fields.text = r.text;
    fields.file_name = r.file_name;
    // The builder gets the payload still in wire form, enciphered and compressed, so its output
    // can equal the received frame.
    fields.payload = r.payload;
    EXPECT_EQ(qvs::build_reply(fields), frame);
  }
}

// Inflate succeeds only when the stream is complete, is followed by no extra bytes, and expands to
// exactly the announced size.
TEST(SwitchFrames, InflateHoldsToAnnouncedSize) {
  const auto plain = bytes_of(std::string(1000, 'x'));
  const auto z = qvs::payload_deflate(plain);
  std::vector<uint8_t> out;
  EXPECT_TRUE(qvs::payload_inflate(z.data(), z.size(), 1000, out));
  EXPECT_EQ(out, plain);
  EXPECT_FALSE(qvs::payload_inflate(z.data(), z.size(), 999, out)) << "more than announced";
  EXPECT_FALSE(qvs::payload_inflate(z.data(), z.size(), 1001, out)) << "less than announced";
  EXPECT_FALSE(qvs::payload_inflate(z.data(), z.size() - 1, 1000, out)) << "truncated stream";
  // A single trailing zero byte after a valid stream must be enough to make inflate fail.
  auto tail = z;
  tail.push_back(0);
  EXPECT_FALSE(qvs::payload_inflate(tail.data(), tail.size(), 1000, out)) << "bytes after the stream";
}

}  // namespace
