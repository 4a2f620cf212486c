// The switch's own view of the frames on the wire: request frames it reads,
// reply frames it writes, and the two 7-byte control frames. Built here on
// purpose, apart from the library, so that a fault in one is not hidden by the
// same fault in the other. All integers are big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvs {

uint32_t get32(const uint8_t* p);
uint16_t get16(const uint8_t* p);
void put32(uint8_t* p, uint32_t v);
void put16(uint8_t* p, uint16_t v);

// 8-bit additive frame checksum; a fresh sum starts at 0xAB.
inline constexpr uint8_t kSumStart = 0xAB;
uint8_t frame_sum(const uint8_t* p, std::size_t n, uint8_t start = kSumStart);

enum class FrameType { Request, Ack, Reject, Unknown };
FrameType frame_type(uint8_t b4, uint8_t b5);

// Request flag word bits.
inline constexpr uint16_t kFlagOption0 = 0x8000;
inline constexpr uint16_t kFlagEnciphered = 0x4000;
inline constexpr uint16_t kFlagCompressed = 0x2000;
inline constexpr uint16_t kFlagAnnouncement = 0x1000;
inline constexpr uint16_t kFlagReplySeen = 0x0100;

// Reply flag bits.
inline constexpr uint8_t kReplyEnciphered = 0x80;
inline constexpr uint8_t kReplyCompressed = 0x40;
inline constexpr uint8_t kReplyNotice = 0x20;
inline constexpr uint8_t kReplyUpdate = 0x10;
inline constexpr uint8_t kReplyResult = 0x04;

// The first 66 bytes of a request tell the length of its fixed part.
inline constexpr std::size_t kRequestPrefix = 66;
inline constexpr std::size_t kReplyFixed = 53;
inline constexpr std::size_t kControlLength = 7;

struct RequestItem {
  std::string name;  // trailing zero bytes dropped
  uint16_t value = 0;
};

struct RequestHeader {
  uint32_t frame_length = 0;
  uint8_t header_version = 0;
  uint8_t cipher_variant = 0;
  uint32_t sent_time = 0;
  uint32_t data_size = 0;
  uint8_t dial_mode = 0;
  std::string source_id;
  uint32_t transfer_key = 0;
  std::string package_code;
  std::string alt_id;
  uint16_t flags = 0;
  uint8_t frame_number = 0;
  uint16_t request_kind = 0;
  uint8_t request_option = 0;
  std::array<uint8_t, 8> client_bytes{};  // bytes 56..63 as sent
  std::vector<RequestItem> items;
  std::string subject;
  std::string file_name;
  uint8_t checksum = 0;
  bool checksum_ok = false;
  std::size_t header_length = 0;  // H, checksum included
};

// H = 67 + 10 n + s + f, from the first kRequestPrefix bytes.
std::size_t request_header_length(const uint8_t* prefix);

// Reads a complete fixed part of n bytes (n must equal request_header_length).
bool parse_request_header(const uint8_t* p, std::size_t n, RequestHeader& out);

// What a request builder needs; used by tests and tools that talk to the switch.
struct RequestFields {
  std::string source_id;
  uint32_t transfer_key = 0;
  std::string package_code;
  std::string alt_id;
  uint8_t cipher_variant = 0;
  uint32_t sent_time = 0;
  uint32_t data_size = 0;
  uint8_t dial_mode = 0;
  uint16_t flags = 0;
  uint8_t frame_number = 1;
  uint16_t request_kind = 0;
  uint8_t request_option = 0;
  std::vector<RequestItem> items;
  std::string subject;
  std::string file_name;
};
// The fixed part; frame_length = H + wire_payload (H alone for an announcement).
std::vector<uint8_t> build_request_header(const RequestFields& fields, std::size_t wire_payload);

struct ReplyFields {
  uint8_t cipher_variant = 0;
  uint32_t data_size = 0;
  uint32_t key_seed = 0;
  uint8_t flags = 0;
  uint16_t kind = 0;
  uint8_t option = 0;
  uint32_t reference = 0;  // goes to bytes 46..49
  uint8_t status = 0;
  std::string text;
  std::string file_name;
  std::vector<uint8_t> payload;  // bytes on the wire, already packed
};
// Texts longer than 255 bytes are cut to 255: a length byte cannot say more.
std::vector<uint8_t> build_reply(const ReplyFields& fields);

struct ParsedReply {
  uint32_t frame_length = 0;
  uint8_t cipher_variant = 0;
  uint32_t data_size = 0;
  uint32_t key_seed = 0;
  uint8_t flags = 0;
  uint16_t kind = 0;
  uint8_t option = 0;
  uint32_t reference = 0;
  uint8_t status = 0;
  std::string text;
  std::string file_name;
  bool checksum_ok = false;
  std::vector<uint8_t> payload;  // as on the wire
};
// Parses a whole reply frame; false when it is short or inconsistent.
bool parse_reply(const uint8_t* p, std::size_t n, ParsedReply& out);

std::array<uint8_t, kControlLength> control_frame(bool ack);

}  // namespace qvs
