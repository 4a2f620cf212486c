// The bytes of the frames exchanged with the switch: request, reply and
// control frames, their big-endian fields and the additive checksum.
#pragma once

#include <cstddef>
#include <cstdint>

#include "diag/diagnostics.h"
#include "platform/memory.h"

inline constexpr uint8_t kChecksumStart = 0xAB;
inline constexpr uint32_t kRequestFixedBase = 67;

// Request flag word.
inline constexpr uint16_t kFlagOption0 = 0x8000;
inline constexpr uint16_t kFlagEncrypted = 0x4000;
inline constexpr uint16_t kFlagCompressed = 0x2000;
inline constexpr uint16_t kFlagAnnounce = 0x1000;
inline constexpr uint16_t kFlagManyItems = 0x0800;
inline constexpr uint16_t kFlagOption3 = 0x0400;
inline constexpr uint16_t kFlagReplySeen = 0x0100;

// Reply flags (byte 37).
inline constexpr uint8_t kReplyEnciphered = 0x80;
inline constexpr uint8_t kReplyCompressed = 0x40;
inline constexpr uint8_t kReplyNotice = 0x20;
inline constexpr uint8_t kReplyUpdate = 0x10;
inline constexpr uint8_t kReplyResult = 0x04;

struct RequestItem {
  char name[9];
  uint16_t value;
};

struct RequestHeader {
  uint32_t wire_length;      // payload bytes on the wire (after compression)
  uint32_t data_size;        // payload size before compression
  const char* source_id;
  const char* password;
  uint8_t cipher_variant;
  uint16_t flags;
  uint16_t request_kind;
  uint8_t request_option;
  const char* subject;       // may be null
  const char* alt_id;        // may be null
  uint8_t item_count;
  const RequestItem* items;
  const char* file_name;     // base name; may be null
  uint32_t sent_time;
  uint8_t dial_mode;
  const char* package_code;
  uint8_t frame_number;
  // The library's own code and version; while none is loaded (empty or
  // null), the built-in ones, so the identification bytes never vary.
  const char* client_code;
  const uint8_t* client_version;
};

// Builds the fixed part of a request frame into a new buffer, with room_after
// spare bytes behind it for a payload that goes out in the same write;
// *length counts the fixed part only. Returns 0, or -6 (class -6, code 6
// recorded) without memory, leaving *frame as it was.
int16_t xch_buildheader(Diagnostics& diag, PlatformSeams& seams, const RequestHeader& h, HeapBytes* frame,
                        uint32_t* length, uint32_t* transfer_key, uint32_t room_after = 0);

uint8_t xch_checksum(const uint8_t* bytes, std::size_t count, uint8_t seed);
// Continues a running sum over further bytes of the same frame. Unlike a seed
// of xch_checksum, a running sum of 0 is kept as it is, so a frame checked in
// pieces gets the same sum as in one piece whatever the intermediate values.
uint8_t xch_checksumadd(const uint8_t* bytes, std::size_t count, uint8_t running);
void xch_put32(uint8_t* frame, std::size_t offset, uint32_t value);
void xch_put16(uint8_t* frame, std::size_t offset, uint16_t value);
uint32_t xch_get32(const uint8_t* frame, std::size_t offset);
uint16_t xch_get16(const uint8_t* frame, std::size_t offset);
std::size_t xch_copyfixed(uint8_t* dst, const char* text, std::size_t width);

// The two 7-byte control frames.
inline constexpr uint8_t kAckFrameType[2] = {0xFB, 0x5C};
inline constexpr uint8_t kRejectFrameType[2] = {0x7E, 0xAC};
void xch_controlframe(const uint8_t type[2], uint8_t out[7]);

// The fixed part of a reply frame, read without I/O.
struct ReplyFixed {
  uint32_t frame_length;
  uint8_t cipher_variant;
  uint32_t data_size;
  uint32_t key_seed;
  uint8_t reply_flags;
  uint16_t reply_kind;
  uint8_t reply_option;
  uint8_t reference[8];
  uint8_t name_length;
  uint8_t file_name_length;
  uint8_t status;
};
ReplyFixed xch_parsereplyfixed(const uint8_t fixed[53]);
