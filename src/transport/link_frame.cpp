// Link frame layouts, the line encoding and the byte-at-a-time decoder.
#include "transport/link_frame.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The checksum is zlib's CRC-32 from 0, written most significant byte first.
uint32_t frame_crc(const uint8_t* p, uint32_t n) {
  return static_cast<uint32_t>(crc32(0L, p, static_cast<uInt>(n)));
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

bool crc_matches(const uint8_t* frame, uint32_t length) {
  const bool matches = frame_crc(frame, length - kLinkCrcSize) == get_be32(frame + length - kLinkCrcSize);
#ifdef QV_FUZZ_NO_CHECKS
  // The fuzz build lets every frame through to reach the engine behind it.
  (void)matches;
  return true;
#else
  return matches;
#endif
}

}  // namespace

const char* lnk_commandname(uint8_t command) {
  switch (static_cast<LinkCommand>(command)) {
    case LinkCommand::Reconnect: return "XFER_CMD_RECONNECT";
    case LinkCommand::Check: return "XFER_CMD_CHECK";
    case LinkCommand::CheckReply: return "XFER_CMD_CHECKREPLY";
    case LinkCommand::ConnectionId: return "XFER_CMD_CONNECTIONID";
    case LinkCommand::SwitchDead: return "XFER_CMD_SWITCHDEAD";
  }
  return nullptr;
}

uint32_t lnk_builddata(const LinkDataFrame& frame, std::span<uint8_t, kLinkMaxDataLength> out) {
  const auto n = static_cast<uint32_t>(std::min<std::size_t>(frame.payload.size(), kLinkMaxPayload));
  const uint32_t length = kLinkMinDataLength + n;
  uint8_t* p = out.data();
  put_le32(p, length);
  put_le32(p + 4, frame.seq);
  put_le32(p + 8, frame.ack);
  put_le16(p + 12, frame.window);
  put_le16(p + 14, frame.channel);
  if (n > 0) std::memcpy(p + kLinkDataHeaderSize, frame.payload.data(), n);
  put_be32(p + kLinkDataHeaderSize + n, frame_crc(p, kLinkDataHeaderSize + n));
  return length;
}

std::size_t lnk_encodebyte(uint8_t byte, uint8_t out[2]) {
  if (byte >= 0x80) {
    out[0] = kLinkMarker;
    out[1] = byte;
    return 2;
  }
  if (byte < 0x20 || byte == kLinkMarker || byte == kLinkEscape || byte == kLinkStartFlag) {
    out[0] = kLinkEscape;
    out[1] = static_cast<uint8_t>(byte ^ 0x20);
    return 2;
  }
  out[0] = byte;
  return 1;
}

bool lnk_lengthvalid(uint32_t length) {
  return length == kLinkControlLength || (length >= kLinkMinDataLength && length <= kLinkMaxDataLength);
}

LinkDataFrame lnk_parsedata(std::span<const uint8_t> frame) {
  LinkDataFrame f;
  if (frame.size() < kLinkMinDataLength) return f;
  const uint8_t* p = frame.data();
  f.seq = get_le32(p + 4);
  f.ack = get_le32(p + 8);
  f.window = get_le16(p + 12);
  f.channel = get_le16(p + 14);
  f.payload = frame.subspan(kLinkDataHeaderSize, frame.size() - kLinkMinDataLength);
  return f;
}

LinkControlFrame lnk_parsecontrol(std::span<const uint8_t> frame) {
  LinkControlFrame f;
  if (frame.size() < kLinkControlLength) return f;
  const uint8_t* p = frame.data();
  f.channel = get_le16(p + 4);
  f.command = p[6];
  f.parameter = get_le32(p + 8);
  return f;
}

uint32_t lnk_framelength(const LinkDecoder& port) { return get_le32(port.frame); }

LinkDecodeEvent lnk_decodebyte(LinkDecoder& port, uint8_t c) {
  // A line that clears bit 7 still carries such bytes: the marker says so.
  if (port.state == LinkDecodeState::AfterMarker) {
    c = static_cast<uint8_t>(c | 0x80);
  } else {
    c = static_cast<uint8_t>(c & 0x7F);
    // The closing carriage return and noise below 0x20 mean nothing anywhere,
    // not even between an escape and the byte it escapes.
    if (c < 0x20) return LinkDecodeEvent::None;
    if (c == kLinkStartFlag) {
      port.count = 0;
      std::memset(port.frame, 0, 4);
      port.state = LinkDecodeState::InFrame;
      return LinkDecodeEvent::Started;
    }
    if (port.state == LinkDecodeState::OutsideFrame) return LinkDecodeEvent::None;
    if (c == kLinkEscape) {
      port.state = LinkDecodeState::AfterEscape;
      return LinkDecodeEvent::None;
    }
    if (c == kLinkMarker) {
      port.state = LinkDecodeState::AfterMarker;
      return LinkDecodeEvent::None;
    }
    if (port.state == LinkDecodeState::AfterEscape) c = static_cast<uint8_t>(c ^ 0x20);
  }
  port.state = LinkDecodeState::InFrame;

  // Every length field is checked before the frame grows past it, so nothing
  // is ever stored beyond the frame buffer.
  port.frame[port.count++] = c;
  if (port.count < 4) return LinkDecodeEvent::None;
  const uint32_t length = lnk_framelength(port);
  if (!lnk_lengthvalid(length)) {
    // Thrown away like a wrong checksum: the bytes up to the next start flag
    // are collected as the beginning of a new frame.
    port.count = 0;
    return LinkDecodeEvent::Dropped;
  }
  if (port.count < length) return LinkDecodeEvent::None;

  port.count = 0;
  if (!crc_matches(port.frame, length)) return LinkDecodeEvent::Dropped;
  port.state = LinkDecodeState::OutsideFrame;
  return LinkDecodeEvent::Complete;
}
