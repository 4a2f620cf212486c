// The switch's own code for the frames of the serial link: building data and
// control frames, putting them on the line (start flag, escapes, markers,
// carriage return) and taking them off it again. No I/O: bytes in, frames out.
//
// On the line the CRC-32 is most significant byte first; every other
// multi-byte field is least significant byte first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qvs {

inline constexpr uint8_t kLinkStart = 0x7E;
inline constexpr uint8_t kLinkEscape = 0x7D;
inline constexpr uint8_t kLinkMarker = 0x7B;
inline constexpr uint8_t kLinkEnd = 0x0D;

inline constexpr std::size_t kLinkHeader = 16;        // length, seq, ack, window, channel
inline constexpr std::size_t kLinkCrc = 4;
inline constexpr std::size_t kLinkMaxPayload = 230;
inline constexpr std::size_t kLinkMinData = kLinkHeader + kLinkCrc;          // 20
inline constexpr std::size_t kLinkMaxData = kLinkMinData + kLinkMaxPayload;  // 250
inline constexpr std::size_t kLinkControlLength = 16;
inline constexpr std::size_t kLinkChannels = 10;
inline constexpr uint32_t kLinkWindow = 4096;

enum class LinkCommand : uint8_t {
  Reconnect = 1,    // XFER_CMD_RECONNECT
  Check = 2,        // XFER_CMD_CHECK
  CheckReply = 3,   // XFER_CMD_CHECKREPLY
  ConnectionId = 4, // XFER_CMD_CONNECTIONID
  SwitchDead = 5,   // XFER_CMD_SWITCHDEAD
};
const char* link_command_name(uint8_t command);

struct LinkDataFrame {
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint16_t window = 0;
  uint16_t channel = 0;
  std::vector<uint8_t> payload;
};

struct LinkControlFrame {
  uint16_t channel = 0;
  uint8_t command = 0;
  uint32_t parameter = 0;
};

// The frame's bytes from its length field to its CRC.
std::vector<uint8_t> link_frame_bytes(const LinkDataFrame& frame);
std::vector<uint8_t> link_frame_bytes(const LinkControlFrame& frame);

// Appends the frame as it goes on the line: start flag, encoded bytes, CR.
void link_line_encode(std::span<const uint8_t> frame, std::vector<uint8_t>& line);

// Reads a checked frame (as the decoder hands it out). False for a length
// that no sender produces.
bool link_parse_data(std::span<const uint8_t> frame, LinkDataFrame& out);
bool link_parse_control(std::span<const uint8_t> frame, LinkControlFrame& out);

// Line bytes in, frames out, one byte at a time.
class LinkDecoder {
 public:
  enum class State {
    Outside,       // waiting for a start flag; everything else is ignored
    Inside,        // collecting frame bytes
    AfterEscape,   // the next byte is XOR 0x20
    AfterMarker,   // the next byte gets bit 7 set
  };
  enum class Result {
    Nothing,      // byte taken, no frame yet
    Frame,        // a frame with a correct CRC: see frame()
    BadChecksum,  // a complete frame failed its CRC and was dropped
    BadLength,    // the length field names no frame a sender makes; dropped
    Interrupted,  // a start flag cut off a partial frame (it was dropped)
  };

  Result feed(uint8_t byte);
  // Valid after Result::Frame, until the next feed.
  std::span<const uint8_t> frame() const { return {frame_.data(), frame_length_}; }
  State state() const { return state_; }
  // The frame being collected so far.
  std::span<const uint8_t> partial() const { return {frame_.data(), count_}; }
  // After BadChecksum or Interrupted: what was collected of the frame dropped
  // (its header may still tell whose it was). Valid until the next feed.
  std::span<const uint8_t> dropped() const { return {frame_.data(), dropped_}; }

 private:
  Result start();
  Result store(uint8_t byte);

  State state_ = State::Outside;
  std::array<uint8_t, kLinkMaxData> frame_{};
  std::size_t count_ = 0;
  std::size_t frame_length_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace qvs
