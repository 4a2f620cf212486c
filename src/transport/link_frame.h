// Link frames on a serial line: their layouts, the CRC-32, the byte encoding
// (start flag, escapes, markers, closing carriage return) and the receiving
// decoder. Nothing here does I/O: the encoder gives the line bytes of a frame
// byte, the decoder takes line bytes one at a time and says when a frame is
// complete, so both are tested and fuzzed without a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint8_t kLinkStartFlag = 0x7E;
inline constexpr uint8_t kLinkEscape = 0x7D;
inline constexpr uint8_t kLinkMarker = 0x7B;
inline constexpr uint8_t kLinkEndOfFrame = 0x0D;

inline constexpr uint32_t kLinkFrameBufferSize = 272;
inline constexpr uint32_t kLinkControlLength = 16;
inline constexpr uint32_t kLinkDataHeaderSize = 16;  // length, seq, ack, window, channel
inline constexpr uint32_t kLinkCrcSize = 4;
inline constexpr uint32_t kLinkMinDataLength = kLinkDataHeaderSize + kLinkCrcSize;  // 20
inline constexpr uint32_t kLinkMaxPayload = 230;
inline constexpr uint32_t kLinkMaxDataLength = kLinkMinDataLength + kLinkMaxPayload;  // 250
// One frame on the line at most: every byte doubled, the flag and the return.
inline constexpr std::size_t kLinkMaxLineBytes = 2 * kLinkMaxDataLength + 2;

// The commands of link control frames (only the switch sends them).
enum class LinkCommand : uint8_t {
  Reconnect = 1,
  Check = 2,
  CheckReply = 3,
  ConnectionId = 4,
  SwitchDead = 5,
};

// The name of a command, or null outside 1 to 5.
const char* lnk_commandname(uint8_t command);

struct LinkDataFrame {
  uint32_t seq = 0;     // stream position of the first payload byte
  uint32_t ack = 0;     // bytes of the other side's stream received in order
  uint16_t window = 0;  // free space in the sender's receive ring
  uint16_t channel = 0;
  std::span<const uint8_t> payload;  // at most kLinkMaxPayload bytes
};

struct LinkControlFrame {
  uint16_t channel = 0;
  uint8_t command = 0;
  uint32_t parameter = 0;
};

// Writes the bytes of a link data frame (from `length` to `crc`) into out and
// returns the frame's length; a payload over kLinkMaxPayload bytes is cut.
uint32_t lnk_builddata(const LinkDataFrame& frame, std::span<uint8_t, kLinkMaxDataLength> out);

// The line bytes of one frame byte (1 or 2) into out; returns how many.
std::size_t lnk_encodebyte(uint8_t byte, uint8_t out[2]);

// Whether a received length field is one a sender produces: 16, or 20 to 250.
bool lnk_lengthvalid(uint32_t length);

// Reading a complete, verified frame (`length` bytes from the frame buffer).
LinkDataFrame lnk_parsedata(std::span<const uint8_t> frame);
LinkControlFrame lnk_parsecontrol(std::span<const uint8_t> frame);

// Where the decoder stands in the line bytes of a port.
enum class LinkDecodeState : uint8_t {
  OutsideFrame,  // only a start flag counts
  InFrame,
  AfterEscape,  // the next byte is XOR 0x20
  AfterMarker,  // the next byte gets bit 7 set
};

// What one line byte did to the decoder.
enum class LinkDecodeEvent : uint8_t {
  None,     // taken (or ignored); the frame goes on
  Started,  // a start flag: a new, empty frame
  Dropped,  // a frame with a wrong checksum or an impossible length was thrown away
  Complete, // a frame with a correct checksum is in the frame buffer
};

// The decoder's state of one line. A new decoder is all zero.
struct LinkDecoder {
  uint8_t frame[kLinkFrameBufferSize];  // the frame being received, unescaped
  uint32_t count;                       // bytes in frame
  LinkDecodeState state;
};

// Feeds one line byte. After Complete the frame is the first
// lnk_framelength(decoder) bytes of `frame` until the next byte is fed.
LinkDecodeEvent lnk_decodebyte(LinkDecoder& port, uint8_t c);

// The little-endian length field at the start of the frame buffer.
uint32_t lnk_framelength(const LinkDecoder& port);
