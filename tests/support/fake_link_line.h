// A scripted serial line for tests of the link engine: what the far end sends is
// queued as bytes (with pauses, where a read finds nothing), what the library
// writes is captured, and each operation can be made to fail. Reads never
// wait; the waits asked for are recorded. The line's own frame codec is
// written here again, apart from the library's, so a test reads what went out
// without trusting the code under test.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "transport/transport.h"

namespace fake {

// A link frame as the far end sees it.
struct LinkFrame {
  bool control = false;
  uint32_t seq = 0, ack = 0;
  uint16_t window = 4096, channel = 0;
  std::vector<uint8_t> payload;
  uint8_t command = 0;
  uint32_t parameter = 0;
};

inline void link_le(std::vector<uint8_t>& out, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint32_t link_rd(const std::vector<uint8_t>& in, std::size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | in[at + static_cast<std::size_t>(i)];
  return v;
}

// The frame's bytes, from the length field to the big-endian CRC.
inline std::vector<uint8_t> frame_bytes(const LinkFrame& f) {
  std::vector<uint8_t> out;
  if (f.control) {
    link_le(out, 16, 4);
    link_le(out, f.channel, 2);
    out.push_back(f.command);
    out.push_back(0);
    link_le(out, f.parameter, 4);
  } else {
    link_le(out, static_cast<uint32_t>(20 + f.payload.size()), 4);
    link_le(out, f.seq, 4);
    link_le(out, f.ack, 4);
    link_le(out, f.window, 2);
    link_le(out, f.channel, 2);
    out.insert(out.end(), f.payload.begin(), f.payload.end());
  }
  const auto crc = static_cast<uint32_t>(crc32(0L, out.data(), static_cast<uInt>(out.size())));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return out;
}

// LinkFrame bytes as they go on the line.
inline std::vector<uint8_t> line_bytes(const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> out{0x7E};
  for (uint8_t b : frame) {
    if (b >= 0x80) {
      out.push_back(0x7B);
      out.push_back(b);
    } else if (b < 0x20 || b == 0x7B || b == 0x7D || b == 0x7E) {
      out.push_back(0x7D);
      out.push_back(static_cast<uint8_t>(b ^ 0x20));
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0x0D);
  return out;
}

inline std::vector<uint8_t> line_bytes(const LinkFrame& f) { return line_bytes(frame_bytes(f)); }

// Splits what went out on the line into frames (flag to carriage return),
// checking each one's CRC; a frame that does not check out is an error.
inline std::vector<LinkFrame> parse_line(const std::vector<uint8_t>& line, std::string* error = nullptr) {
  std::vector<LinkFrame> frames;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != 0x7E) {
      if (error) *error = "byte outside a frame at " + std::to_string(i);
      return frames;
    }
    std::vector<uint8_t> bytes;
    for (++i; i < line.size() && line[i] != 0x0D; ++i) {
      if (line[i] == 0x7B && i + 1 < line.size()) {
        bytes.push_back(line[++i] | 0x80);
      } else if (line[i] == 0x7D && i + 1 < line.size()) {
        bytes.push_back(line[++i] ^ 0x20);
      } else {
        bytes.push_back(line[i]);
      }
    }
    ++i;  // the carriage return
    if (bytes.size() < 8 || link_rd(bytes, 0, 4) != bytes.size()) {
      if (error) *error = "frame of bad length";
      return frames;
    }
    const auto crc = static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size() - 4)));
    const uint32_t sent = static_cast<uint32_t>(bytes[bytes.size() - 4]) << 24 | bytes[bytes.size() - 3] << 16 |
                          bytes[bytes.size() - 2] << 8 | bytes[bytes.size() - 1];
    if (crc != sent) {
      if (error) *error = "frame with a wrong CRC";
      return frames;
    }
    LinkFrame f;
    if (bytes.size() == 16) {
      f.control = true;
      f.channel = static_cast<uint16_t>(link_rd(bytes, 4, 2));
      f.command = bytes[6];
      f.parameter = link_rd(bytes, 8, 4);
    } else {
      f.seq = link_rd(bytes, 4, 4);
      f.ack = link_rd(bytes, 8, 4);
      f.window = static_cast<uint16_t>(link_rd(bytes, 12, 2));
      f.channel = static_cast<uint16_t>(link_rd(bytes, 14, 2));
      f.payload.assign(bytes.begin() + 16, bytes.end() - 4);
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

class LinkLine {
 public:
  static constexpr int kPause = -1;  // in `incoming`: one read finds nothing

  std::deque<int> incoming;       // bytes the far end sent (or kPause)
  std::vector<uint8_t> written;   // everything the library wrote
  std::vector<uint32_t> waits;    // the wait of every get_byte call
  std::function<void()> on_empty; // called when a read finds nothing

  int16_t open_result = 0;  // what open returns
  int put_fail_at = 0;      // > 0: that put_byte call (1 = the next) fails
  bool get_fails = false;   // get_byte fails
  int put_calls = 0;

  std::vector<std::string> opened;  // names, in order
  std::vector<int32_t> rates;
  int closes = 0;

  void send(const std::vector<uint8_t>& bytes) { incoming.insert(incoming.end(), bytes.begin(), bytes.end()); }
  void send(const LinkFrame& f) { send(line_bytes(f)); }
  void pause() { incoming.push_back(kPause); }

  // Frames the library wrote since the last call.
  std::vector<LinkFrame> take_frames() {
    std::string error;
    auto frames = parse_line(written, &error);
    if (!error.empty()) {
      frames.clear();
      last_error = error;
    }
    written.clear();
    return frames;
  }
  std::string last_error;

  // The table handed to the engine; every instance of a port name leads here.
  static inline LinkLine* current = nullptr;
  static const SerialLineOps* ops() {
    static const SerialLineOps table = {s_open, s_close, s_put, s_get};
    return &table;
  }

  // Lines by name: a second open of an open name shares it (fresh 0).
  std::map<std::string, int> open_names;
  int line_tokens[16] = {};

 private:
  static int16_t s_open(SerialPorts&, const char* name, int32_t rate, void** port, int16_t* fresh) {
    LinkLine& l = *current;
    *fresh = 0;
    l.opened.push_back(name);
    l.rates.push_back(rate);
    if (l.open_result != 0) return l.open_result;
    auto it = l.open_names.find(name);
    if (it != l.open_names.end()) {
      *port = &l.line_tokens[it->second];
      return 0;
    }
    const int slot = static_cast<int>(l.opened.size() - 1) % 16;
    l.open_names[name] = slot;
    *port = &l.line_tokens[slot];
    *fresh = 1;
    return 0;
  }
  static int16_t s_close(SerialPorts&, void* port) {
    LinkLine& l = *current;
    ++l.closes;
    for (auto it = l.open_names.begin(); it != l.open_names.end(); ++it) {
      if (&l.line_tokens[it->second] == port) {
        l.open_names.erase(it);
        break;
      }
    }
    return 0;
  }
  static int16_t s_put(void*, uint8_t byte) {
    LinkLine& l = *current;
    ++l.put_calls;
    if (l.put_fail_at > 0 && --l.put_fail_at == 0) return -1;
    l.written.push_back(byte);
    return 0;
  }
  static int16_t s_get(void*, uint8_t* byte, uint32_t timeout_ms) {
    LinkLine& l = *current;
    l.waits.push_back(timeout_ms);
    if (l.get_fails) return -1;
    if (l.incoming.empty() && l.on_empty) l.on_empty();
    if (l.incoming.empty()) return 0;
    const int next = l.incoming.front();
    l.incoming.pop_front();
    if (next == kPause) return 0;
    *byte = static_cast<uint8_t>(next);
    return 1;
  }
};

}  // namespace fake
