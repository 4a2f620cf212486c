// Feeds arbitrary line bytes, as the switch's side of a serial line, to the
// link decoder on its own and to the link engine with channels open, checking
// after every step that no count leaves its bounds.
//
// Input layout: byte 0 (n, at most 31) is followed by n operation bytes that
// the engine runs in turn; the rest is what arrives on the line, handed out in
// pieces whose sizes the operations choose.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "api/client.h"
#include "diag/error_state.h"
#include "platform/clock.h"
#include "settings/setting_items.h"
#include "transport/link_driver.h"
#include "transport/link_engine.h"
#include "transport/serial_port.h"
#include "transport/link_frame.h"
#include "transport/transport_context.h"

namespace {

struct Line {
  const uint8_t* bytes = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  std::size_t available = 0;  // bytes up to here have arrived
} line;

int g_token;
uint64_t g_ms = 1'000'000;  // the link's and the exchange's clock

int16_t line_open(SerialPorts&, const char*, int32_t, void** port, int16_t* fresh) {
  *port = &g_token;
  *fresh = 1;
  return 0;
}
int16_t line_close(SerialPorts&, void*) { return 0; }
int16_t line_put(void*, uint8_t) { return 0; }
int16_t line_get(void*, uint8_t* byte, uint32_t) {
  if (line.pos >= line.available) return 0;
  *byte = line.bytes[line.pos++];
  return 1;
}
const SerialLineOps fuzz_line = {line_open, line_close, line_put, line_get};

int16_t provider(const char*, int item, char* answer) {
  const char* text = item == kItemSerialPort ? "FUZZ" : item == kItemDialMode ? "dialup" : nullptr;
  if (!text) return QV_ERR_CONFIG;
  std::strcpy(answer, text);
  return 0;
}

int16_t dialled(const DialLine&, const char*, const char*, SettingsProvider) { return 0; }

void check(bool ok) {
  if (!ok) std::abort();
}

void check_channel(const LinkChannel* ch) {
  if (!ch) return;
  check(ch->queued <= kLinkSendLimit);
  check(ch->in_flight <= ch->queued);
  check(ch->tx.count + ch->in_flight == ch->queued);
  check(ch->rx.count <= kLinkRingSize);
  check(ch->send_seq - ch->acked == ch->in_flight);
}

void decode_alone(const uint8_t* data, std::size_t size) {
  LinkDecoder port{};
  for (std::size_t i = 0; i < size; ++i) {
    const LinkDecodeEvent e = lnk_decodebyte(port, data[i]);
    check(port.count < kLinkFrameBufferSize);
    if (e == LinkDecodeEvent::Complete) check(lnk_lengthvalid(lnk_framelength(port)));
  }
}

// The engine alone: what has arrived, up to the end of a frame.
void feed_engine(LinkEngine& engine) {
  const LinkIntake intake =
      engine.receive(std::span<const uint8_t>(line.bytes + line.pos, line.available - line.pos), g_ms);
  check(intake.taken <= line.available - line.pos);
  line.pos += intake.taken;
}

void take_frame(LinkChannel& ch) {
  uint8_t frame[kLinkMaxDataLength];
  const uint32_t length = ch.port->engine.take_frame(ch, g_ms, frame);
  check(length == 0 || lnk_lengthvalid(length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t ops = data[0] & 0x1F;
  if (size < 1 + ops) return 0;
  const uint8_t* op = data + 1;
  line = Line{data + 1 + ops, size - 1 - ops, 0, 0};
  decode_alone(line.bytes, line.size);

  // A fresh library for every input.
  const auto client = std::make_unique<Client>();
  TransportContext transports(client->diag, client->seams);
  transports.link.line_ops = &fuzz_line;
  transports.link.dialer = dialled;
  transports.link.clock = [] { return g_ms; };
  g_ms = 1'000'000;
  plat_setclock(client->seams, [] { return g_ms; });

  // Up to three channels on the one line.
  LinkChannel* channels[3] = {};
  const int open = 1 + (data[0] >> 5) % 3;
  for (int i = 0; i < open; ++i) {
    void* handle = nullptr;
    if (lnk_open(transports, "P", &handle, provider) == 0) channels[i] = static_cast<LinkChannel*>(handle);
  }

  uint8_t out[4096];
  for (std::size_t i = 0; i < sizeof out; ++i) out[i] = static_cast<uint8_t>(i * 7);
  uint8_t in[512];
  // Each operation lets some more bytes arrive, then drives the engine once.
  for (std::size_t step = 0; step < 4 * (line.size + 8) && (line.pos < line.size || step < 64); ++step) {
    const uint8_t o = ops ? op[step % ops] : static_cast<uint8_t>(step);
    line.available = std::min(line.size, line.available + 1 + (o >> 4) * 16);
    LinkChannel* ch = channels[(o >> 2) % 3];
    uint32_t count = 0;
    switch (o & 0x07) {
      case 0: if (ch) lnk_write(ch, out, 1 + o * 16u, &count); break;
      case 1: if (ch) lnk_read(ch, in, 1 + (o * 2u) % sizeof in, &count, 0); break;
      case 2: lnk_poll(ch, 0); break;
      case 3: if (ch) lnk_control(ch, DriverControlCode::RequestTurn); break;
      case 4: g_ms += 31'000; break;
      case 5: if (ch) lnk_service(ch); break;
      case 6: if (ch) feed_engine(ch->port->engine); break;
      case 7: if (ch) take_frame(*ch); break;
    }
    for (LinkChannel* c : channels) check_channel(c);
    for (uint16_t p = 0; p < transports.link.count(); ++p)
      check(transports.link.port(p)->engine.decoder().count < kLinkFrameBufferSize);
  }

  for (LinkChannel*& c : channels) {
    if (c) lnk_close(c);
    c = nullptr;
  }
  check(transports.link.count() == 0);
  return 0;
}
