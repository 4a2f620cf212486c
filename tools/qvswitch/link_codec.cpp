/*
 * Builds data and control frames as little-endian fields closed by a CRC-32, puts their bytes on
 * the line with escapes and markers, and reads them back. LinkDecoder::feed undoes the line
 * encoding one byte at a time and passes each frame byte to store, which checks the length field
 * once four bytes are in and the CRC once the frame is complete. The decoder's state, count and
 * buffer persist between feed calls, and a start flag always restarts collection through start.
 * The parse functions then read the fields of a frame the decoder accepted.
 */
#include "link_codec.h"

#include <zlib.h>

namespace qvs {

namespace {

void le16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t read_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint16_t read_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t crc_of(const uint8_t* p, std::size_t n) {
  return static_cast<uint32_t>(::crc32(0L, p, static_cast<uInt>(n)));
}

// Closes a frame: its CRC, most significant byte first.
void seal(std::vector<uint8_t>& out) {
  const uint32_t crc = crc_of(out.data(), out.size());
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
}

bool acceptable_length(std::size_t length) {
  return length == kLinkControlLength || (length >= kLinkMinData && length <= kLinkMaxData);
}

}  // namespace

const char* link_command_name(uint8_t command) {
  switch (command) {
    case 1: return "XFER_CMD_RECONNECT";
    case 2: return "XFER_CMD_CHECK";
    case 3: return "XFER_CMD_CHECKREPLY";
    case 4: return "XFER_CMD_CONNECTIONID";
    case 5: return "XFER_CMD_SWITCHDEAD";
    default: return "unknown";
  }
}

std::vector<uint8_t> link_frame_bytes(const LinkDataFrame& frame) {
  // Longer payloads are cut without notice: a 300-byte payload is sent as 230 bytes with length
  // field 250.
  const std::size_t n = frame.payload.size() < kLinkMaxPayload ? frame.payload.size() : kLinkMaxPayload;
  std::vector<uint8_t> out;
  out.reserve(kLinkMinData + n);
  le32(out, static_cast<uint32_t>(kLinkMinData + n));
  le32(out, frame.seq);
  le32(out, frame.ack);
  le16(out, frame.window);
  le16(out, frame.channel);
  out.insert(out.end(), frame.payload.begin(), frame.payload.begin() + static_cast<std::ptrdiff_t>(n));
  seal(out);
  return out;
}

std::vector<uint8_t> link_frame_bytes(const LinkControlFrame& frame) {
  std::vector<uint8_t> out;
  out.reserve(kLinkControlLength);
  le32(out, static_cast<uint32_t>(kLinkControlLength));
  le16(out, frame.channel);
  out.push_back(frame.command);
  out.push_back(0);
  le32(out, frame.parameter);
  seal(out);
  return out;
}

// A byte of 0x80 or more goes as marker plus itself, so a line that strips bit 7 loses nothing.
// Control bytes and the special bytes go as escape plus the byte XOR 0x20: 0x7E becomes 0x7D 0x5E.
// The CR at the end is covered by the control-byte rule.
void link_line_encode(std::span<const uint8_t> frame, std::vector<uint8_t>& line) {
  line.push_back(kLinkStart);
  for (uint8_t b : frame) {
    if (b >= 0x80) {
      line.push_back(kLinkMarker);
      line.push_back(b);
    } else if (b < 0x20 || b == kLinkMarker || b == kLinkEscape || b == kLinkStart) {
      line.push_back(kLinkEscape);
      line.push_back(static_cast<uint8_t>(b ^ 0x20));
    } else {
      line.push_back(b);
    }
  }
  line.push_back(kLinkEnd);
}

bool link_parse_data(std::span<const uint8_t> frame, LinkDataFrame& out) {
  if (frame.size() < kLinkMinData || frame.size() > kLinkMaxData) return false;
  // The length field must equal the span's size, so a frame that is cut short or padded is
  // refused.
  if (read_le32(frame.data()) != frame.size()) return false;
  out.seq = read_le32(frame.data() + 4);
  out.ack = read_le32(frame.data() + 8);
  out.window = read_le16(frame.data() + 12);
  out.channel = read_le16(frame.data() + 14);
  // The payload lies between the 16-byte header and the 4-byte CRC. The CRC is not checked again
  // here.
  out.payload.assign(frame.begin() + kLinkHeader, frame.end() - kLinkCrc);
  return true;
}

bool link_parse_control(std::span<const uint8_t> frame, LinkControlFrame& out) {
  // 16 bytes: length 4, channel 2, command 1, one zero byte, parameter 4, CRC 4.
  if (frame.size() != kLinkControlLength || read_le32(frame.data()) != kLinkControlLength) return false;
  out.channel = read_le16(frame.data() + 4);
  out.command = frame[6];
  out.parameter = read_le32(frame.data() + 8);
  return true;
}

LinkDecoder::Result LinkDecoder::start() {
  // A partial frame is cut off if bytes were stored or an escape or marker was pending. A second
  // flag straight after a flag is not an interruption.
  const bool cut = state_ != State::Outside && (count_ > 0 || state_ != State::Inside);
  // frame_ is not cleared, so dropped() still shows the abandoned bytes until they are
  // overwritten.
  dropped_ = count_;
  state_ = State::Inside;
  count_ = 0;
  return cut ? Result::Interrupted : Result::Nothing;
}

LinkDecoder::Result LinkDecoder::feed(uint8_t byte) {
  // A marker gives the next byte bit 7, whatever the line did to it; every
  // other byte loses bit 7, so a 7-bit line carries the same frames.
  uint8_t c = byte;
  const bool marked = state_ == State::AfterMarker;
  if (marked) {
    c = static_cast<uint8_t>(c | 0x80);
    state_ = State::Inside;
  } else {
    c = static_cast<uint8_t>(c & 0x7F);
  }
  if (c < 0x20) return Result::Nothing;  // CR, LF and line noise; an escape stays pending
  // A marked 0x7E arrives as 0xFE here, so only an unmarked one starts a frame.
  if (c == kLinkStart) return start();
  if (state_ == State::Outside) return Result::Nothing;
  if (c == kLinkEscape) {
    state_ = State::AfterEscape;
    return Result::Nothing;
  }
  if (c == kLinkMarker) {
    state_ = State::AfterMarker;
    return Result::Nothing;
  }
  if (state_ == State::AfterEscape) {
    c = static_cast<uint8_t>(c ^ 0x20);
    state_ = State::Inside;
  }
  return store(c);
}

LinkDecoder::Result LinkDecoder::store(uint8_t c) {
  // count_ stays at or below kLinkMaxData: the length is capped at 250 when the fourth byte
  // arrives, and count_ is reset when the frame completes.
  frame_[count_++] = c;
  if (count_ < 4) return Result::Nothing;
  const std::size_t length = read_le32(frame_.data());
  if (count_ == 4) {
    // A length no sender produces is dropped before anything else is stored.
    if (!acceptable_length(length)) {
      count_ = 0;
      return Result::BadLength;
    }
    return Result::Nothing;
  }
  if (count_ < length) return Result::Nothing;
  const uint8_t* end = frame_.data() + length - kLinkCrc;
  // Big-endian, matching seal.
  const uint32_t sent = static_cast<uint32_t>(end[0]) << 24 | static_cast<uint32_t>(end[1]) << 16 |
                        static_cast<uint32_t>(end[2]) << 8 | end[3];
  // The count is reset even on a bad CRC, and the state stays Inside. The bytes that follow are
  // read as a new frame's length.
  count_ = 0;
  if (crc_of(frame_.data(), length - kLinkCrc) != sent) {
    dropped_ = length;
    return Result::BadChecksum;  // stays inside a frame
  }
  // After a good frame, bytes up to the next start flag are ignored.
  state_ = State::Outside;
  frame_length_ = length;
  return Result::Frame;
}

}  // namespace qvs
