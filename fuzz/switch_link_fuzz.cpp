// Feeds what a client could put on the serial line into the switch's side of
// the link: raw line bytes, well-formed frames with any field values (so the
// engine is reached behind the CRC), the passing of time, and the session's
// output and end. Every frame the engine sends must decode again, and it never
// holds more unacknowledged bytes than its sessions gave it.
//
// Input: byte 0 picks engine options; then commands, each a tag byte and its
// arguments, until the input runs out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "link_codec.h"
#include "link_engine.h"

namespace {

struct Input {
  const uint8_t* p;
  std::size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint32_t word(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
    return v;
  }
};

void check(qvs::LinkEngine& engine, std::vector<std::size_t>& given) {
  for (const auto& line : engine.take_frames()) {
    qvs::LinkDecoder d;
    int frames = 0;
    for (uint8_t b : line)
      if (d.feed(b) == qvs::LinkDecoder::Result::Frame) ++frames;
    if (frames != 1) std::abort();
  }
  for (const auto& ev : engine.take_events())
    if (ev.kind == qvs::LinkEvent::Kind::Opened) given[ev.channel] = 0;
  for (uint16_t c = 0; c < qvs::kLinkChannels; ++c)
    if (engine.unacknowledged(c) > given[c]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Input in{data, size};
  const uint8_t o = in.byte();
  qvs::LinkEngineOptions options;
  options.frames_ahead = 1 + (o & 3);
  if (o & 0x04) options.dead_after_frames = o >> 4;
  if (o & 0x08) options.controls = {{static_cast<uint64_t>(o >> 4), static_cast<uint8_t>(1 + (o & 7) % 5), o}};
  qvs::LinkEngine engine(options);
  std::vector<std::size_t> given(qvs::kLinkChannels, 0);
  int64_t now = 0;
  while (in.n > 0) {
    switch (in.byte() % 6) {
      case 0: {  // raw line bytes
        std::vector<uint8_t> raw(in.byte());
        for (auto& b : raw) b = in.byte();
        engine.receive(raw, now);
        break;
      }
      case 1: {  // a data frame with a right CRC and any fields
        qvs::LinkDataFrame f;
        f.channel = static_cast<uint16_t>(in.byte() % 12);
        f.seq = in.word(4);
        f.ack = in.word(4);
        f.window = static_cast<uint16_t>(in.word(2));
        f.payload.resize(in.byte() % (qvs::kLinkMaxPayload + 1));
        for (auto& b : f.payload) b = in.byte();
        std::vector<uint8_t> line;
        qvs::link_line_encode(qvs::link_frame_bytes(f), line);
        engine.receive(line, now);
        break;
      }
      case 2:  // time passes
        now += in.word(2);
        engine.tick(now);
        if (engine.next_due(now) >= 0 && engine.next_due(now) < now) std::abort();
        break;
      case 3: {  // a session writes
        const uint16_t c = static_cast<uint16_t>(in.byte() % qvs::kLinkChannels);
        std::vector<uint8_t> bytes(in.word(2) % 5000, 0x5A);
        const std::size_t before = engine.unacknowledged(c);
        engine.send(c, bytes, now);
        if (engine.unacknowledged(c) > before) given[c] += bytes.size();
        break;
      }
      case 4:  // a session ends
        engine.finish(static_cast<uint16_t>(in.byte() % qvs::kLinkChannels), now);
        break;
      case 5: {  // a control frame
        qvs::LinkControlFrame f{static_cast<uint16_t>(in.byte()), in.byte(), in.word(4)};
        std::vector<uint8_t> line;
        qvs::link_line_encode(qvs::link_frame_bytes(f), line);
        engine.receive(line, now);
        break;
      }
    }
    check(engine, given);
  }
  return 0;
}
