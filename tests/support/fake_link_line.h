// A scripted serial line for tests of the link engine: what the far end sends is
// queued as bytes (with pauses, where a read finds nothing), what the library
// writes is captured, and each operation can be made to fail. Reads never
// wait; the waits asked for are recorded. Frames are built and read with the
// switch's own frame code, apart from the library's, so a test reads what
// went out without trusting the code under test.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "transport/serial_port.h"
#include "qvswitch/link_codec.h"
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

// The frame's bytes, from the length field to the big-endian CRC.
inline std::vector<uint8_t> frame_bytes(const LinkFrame& f) {
  if (f.control) return qvs::link_frame_bytes(qvs::LinkControlFrame{f.channel, f.command, f.parameter});
  return qvs::link_frame_bytes(qvs::LinkDataFrame{f.seq, f.ack, f.window, f.channel, f.payload});
}

// Frame bytes as they go on the line.
inline std::vector<uint8_t> line_bytes(const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> out;
  qvs::link_line_encode(frame, out);
  return out;
}

inline std::vector<uint8_t> line_bytes(const LinkFrame& f) { return line_bytes(frame_bytes(f)); }

// Splits what went out on the line into frames, each a start flag, a frame
// that checks out and its carriage return, a start flag after it allowed
// (the next frame's flag starts afresh); anything else is an error.
inline std::vector<LinkFrame> parse_line(const std::vector<uint8_t>& line, std::string* error = nullptr) {
  std::vector<LinkFrame> frames;
  qvs::LinkDecoder decoder;
  bool return_due = false;  // a frame ended: its carriage return comes next
  for (std::size_t i = 0; i < line.size(); ++i) {
    const uint8_t b = line[i];
    if (return_due) {
      return_due = false;
      if (b == qvs::kLinkEnd) continue;
      if (error) *error = "frame without its carriage return at " + std::to_string(i);
      return frames;
    }
    if (decoder.state() == qvs::LinkDecoder::State::Outside && b != qvs::kLinkStart) {
      if (error) *error = "byte outside a frame at " + std::to_string(i);
      return frames;
    }
    const qvs::LinkDecoder::Result r = decoder.feed(b);
    if (r == qvs::LinkDecoder::Result::Nothing) continue;
    if (r != qvs::LinkDecoder::Result::Frame) {
      if (error) *error = "frame that does not check out at " + std::to_string(i);
      return frames;
    }
    LinkFrame f;
    const std::span<const uint8_t> bytes = decoder.frame();
    if (bytes.size() == qvs::kLinkControlLength) {
      qvs::LinkControlFrame c;
      qvs::link_parse_control(bytes, c);
      f.control = true;
      f.channel = c.channel;
      f.command = c.command;
      f.parameter = c.parameter;
    } else {
      qvs::LinkDataFrame d;
      qvs::link_parse_data(bytes, d);
      f.seq = d.seq;
      f.ack = d.ack;
      f.window = d.window;
      f.channel = d.channel;
      f.payload = std::move(d.payload);
    }
    frames.push_back(std::move(f));
    return_due = true;
  }
  if (!decoder.partial().empty() && error) *error = "frame cut short";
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
    if (l.put_fail_at > 0 && --l.put_fail_at == 0) return kLineFailed;
    l.written.push_back(byte);
    return 0;
  }
  static int16_t s_get(void*, uint8_t* byte, uint32_t timeout_ms) {
    LinkLine& l = *current;
    l.waits.push_back(timeout_ms);
    if (l.get_fails) return kLineFailed;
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
