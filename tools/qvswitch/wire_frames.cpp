/*
 * Encodes and decodes the switch's frames byte by byte, using big-endian helpers. A request is
 * read by first taking its 66-byte prefix to learn its length through request_header_length and
 * then parsing the whole fixed part; build_request_header writes the same layout. A reply is a
 * 53-byte fixed part, two texts, a checksum byte and then the payload; build_reply and parse_reply
 * mirror each other. Each checksum is frame_sum over the bytes before it.
 */
#include "wire_frames.h"

#include <algorithm>
#include <cstring>

namespace qvs {

uint32_t get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Sums in an unsigned and keeps the low 8 bits: 0xAB + 0x60 = 0x10B gives 0x0B.
uint8_t frame_sum(const uint8_t* p, std::size_t n, uint8_t start) {
  unsigned sum = start;
  for (std::size_t i = 0; i < n; ++i) sum += p[i];
  return static_cast<uint8_t>(sum);
}

// Bytes 4 and 5 of a frame give its type; control_frame writes the ack and reject pairs tested
// here.
FrameType frame_type(uint8_t b4, uint8_t b5) {
  if (b4 == 0xAF && b5 == 0xD3) return FrameType::Request;
  if (b4 == 0xFB && b5 == 0x5C) return FrameType::Ack;
  if (b4 == 0x7E && b5 == 0xAC) return FrameType::Reject;
  return FrameType::Unknown;
}

namespace {

// A fixed text field: its bytes up to the first zero.
std::string fixed_text(const uint8_t* p, std::size_t width) {
  std::size_t n = 0;
  while (n < width && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

void put_fixed(uint8_t* p, const std::string& s, std::size_t width) {
  // Writes at most width bytes and no terminator; the buffer is zeroed beforehand, so a shorter
  // text ends up zero-padded.
  std::memcpy(p, s.data(), std::min(s.size(), width));
}

std::string cut255(const std::string& s) {
  // Each text's length goes into a single byte on the wire.
  return s.size() > 255 ? s.substr(0, 255) : s;
}

}  // namespace

std::size_t request_header_length(const uint8_t* prefix) {
  // The layout is a 66-byte prefix, 2 value bytes and 8 name bytes per item, the subject, the file
  // name and 1 checksum byte. For example, 2 items with s = 5 and f = 8 give 67 + 20 + 5 + 8 =
  // 100.
  return 67 + 10 * static_cast<std::size_t>(prefix[49]) + prefix[64] + prefix[65];
}

bool parse_request_header(const uint8_t* p, std::size_t n, RequestHeader& out) {
  // Rejects a buffer shorter than prefix plus checksum, or one whose length disagrees with its
  // counts. A bad checksum still parses and shows only in checksum_ok.
  if (n < kRequestPrefix + 1 || request_header_length(p) != n) return false;
  out = RequestHeader{};
  out.frame_length = get32(p);
  out.header_version = p[6];
  out.cipher_variant = p[7];
  out.sent_time = get32(p + 8);
  out.data_size = get32(p + 13);
  out.dial_mode = p[17];
  out.source_id = fixed_text(p + 21, 8);
  out.transfer_key = get32(p + 29);
  out.package_code = fixed_text(p + 33, 8);
  out.alt_id = fixed_text(p + 41, 8);
  const std::size_t items = p[49];
  out.flags = get16(p + 50);
  out.frame_number = p[52];
  out.request_kind = get16(p + 53);
  out.request_option = p[55];
  std::memcpy(out.client_bytes.data(), p + 56, 8);
  const std::size_t s = p[64];
  const std::size_t f = p[65];
  const uint8_t* values = p + 66;
  // All item values come first, then all names.
  const uint8_t* names = values + 2 * items;
  for (std::size_t i = 0; i < items; ++i)
    out.items.push_back(RequestItem{fixed_text(names + 8 * i, 8), get16(values + 2 * i)});
  const uint8_t* texts = p + 66 + 10 * items;
  out.subject.assign(reinterpret_cast<const char*>(texts), s);
  out.file_name.assign(reinterpret_cast<const char*>(texts + s), f);
  out.checksum = p[n - 1];
  out.checksum_ok = frame_sum(p, n - 1) == out.checksum;
  out.header_length = n;
  return true;
}

std::vector<uint8_t> build_request_header(const RequestFields& fields, std::size_t wire_payload) {
  const std::string subject = cut255(fields.subject);
  const std::string file = cut255(fields.file_name);
  // The item count is a single byte, so items beyond 255 are dropped.
  const std::size_t items = std::min<std::size_t>(fields.items.size(), 255);
  const std::size_t h = 67 + 10 * items + subject.size() + file.size();
  std::vector<uint8_t> f(h, 0);
  const bool announce = (fields.flags & kFlagAnnouncement) != 0;
  // For an announcement the frame length is H alone, even when wire_payload is nonzero.
  put32(f.data(), static_cast<uint32_t>(h + (announce ? 0 : wire_payload)));
  f[4] = 0xAF;
  f[5] = 0xD3;
  f[6] = 2;
  f[7] = fields.cipher_variant;
  put32(f.data() + 8, fields.sent_time);
  put32(f.data() + 13, fields.data_size);
  f[17] = fields.dial_mode;
  put_fixed(f.data() + 21, fields.source_id, 8);
  put32(f.data() + 29, fields.transfer_key);
  put_fixed(f.data() + 33, fields.package_code, 8);
  put_fixed(f.data() + 41, fields.alt_id, 8);
  f[49] = static_cast<uint8_t>(items);
  put16(f.data() + 50, fields.flags);
  f[52] = fields.frame_number;
  put16(f.data() + 53, fields.request_kind);
  f[55] = fields.request_option;
  static constexpr uint8_t kClient[8] = {0x6F, 0x63, 0x33, 0x77, 0x0B, 0x02, 0x00, 0x72};
  // Bytes 56..63 always carry this constant, whatever the fields hold.
  std::memcpy(f.data() + 56, kClient, 8);
  f[64] = static_cast<uint8_t>(subject.size());
  f[65] = static_cast<uint8_t>(file.size());
  uint8_t* at = f.data() + 66;
  for (std::size_t i = 0; i < items; ++i) put16(at + 2 * i, fields.items[i].value);
  at += 2 * items;
  for (std::size_t i = 0; i < items; ++i) put_fixed(at + 8 * i, fields.items[i].name, 8);
  at += 8 * items;
  std::memcpy(at, subject.data(), subject.size());
  at += subject.size();
  std::memcpy(at, file.data(), file.size());
  f[h - 1] = frame_sum(f.data(), h - 1);
  return f;
}

std::vector<uint8_t> build_reply(const ReplyFields& fields) {
  const std::string text = cut255(fields.text);
  const std::string file = cut255(fields.file_name);
  // For example, a 3-byte text and a 4-byte file name give 53 + 3 + 4 + 1 = 61 bytes before the
  // payload.
  const std::size_t fixed = kReplyFixed + text.size() + file.size() + 1;
  std::vector<uint8_t> f(fixed + fields.payload.size(), 0);
  // The length counts the payload too; bytes that are never set stay zero.
  put32(f.data(), static_cast<uint32_t>(f.size()));
  f[7] = fields.cipher_variant;
  put32(f.data() + 12, fields.data_size);
  put32(f.data() + 25, fields.key_seed);
  f[37] = fields.flags;
  put16(f.data() + 39, fields.kind);
  f[41] = fields.option;
  put32(f.data() + 46, fields.reference);
  f[50] = static_cast<uint8_t>(text.size());
  f[51] = static_cast<uint8_t>(file.size());
  f[52] = fields.status;
  std::memcpy(f.data() + kReplyFixed, text.data(), text.size());
  std::memcpy(f.data() + kReplyFixed + text.size(), file.data(), file.size());
  // The checksum covers the fixed part and the texts, not the payload.
  f[fixed - 1] = frame_sum(f.data(), fixed - 1);
  if (!fields.payload.empty()) std::memcpy(f.data() + fixed, fields.payload.data(), fields.payload.size());
  return f;
}

bool parse_reply(const uint8_t* p, std::size_t n, ParsedReply& out) {
  if (n < kReplyFixed + 1) return false;
  out = ParsedReply{};
  out.frame_length = get32(p);
  const std::size_t a = p[50];
  const std::size_t b = p[51];
  const std::size_t fixed = kReplyFixed + a + b + 1;
  // frame_length must cover the fixed part and fit within n; bytes past frame_length are ignored.
  if (n < fixed || out.frame_length < fixed || out.frame_length > n) return false;
  out.cipher_variant = p[7];
  out.data_size = get32(p + 12);
  out.key_seed = get32(p + 25);
  out.flags = p[37];
  out.kind = get16(p + 39);
  out.option = p[41];
  out.reference = get32(p + 46);
  out.status = p[52];
  out.text.assign(reinterpret_cast<const char*>(p + kReplyFixed), a);
  out.file_name.assign(reinterpret_cast<const char*>(p + kReplyFixed + a), b);
  out.checksum_ok = frame_sum(p, fixed - 1) == p[fixed - 1];
  out.payload.assign(p + fixed, p + out.frame_length);
  return true;
}

std::array<uint8_t, kControlLength> control_frame(bool ack) {
  // The first four bytes hold the length 7, then come the type pair and a checksum over the first
  // six bytes.
  std::array<uint8_t, kControlLength> f{0, 0, 0, 7, 0, 0, 0};
  f[4] = ack ? 0xFB : 0x7E;
  f[5] = ack ? 0x5C : 0xAC;
  f[6] = frame_sum(f.data(), 6);
  return f;
}

}  // namespace qvs
