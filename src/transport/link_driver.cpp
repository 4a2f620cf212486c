// The "ASYNC" driver slots, the table of ports carrying the link, and the
// loop that runs a port's engine over its line.
#include "transport/link_driver.h"

#include <algorithm>
#include <new>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/event_report.h"
#include "diag/text_number.h"
#include "transport/transport_context.h"

const TransportDriver async_driver = {
    "ASYNC",
    lnk_read,
    lnk_write,
    lnk_open,
    lnk_close,
    lnk_poll,
    lnk_control,
};

namespace {

constexpr std::size_t kPortNameSize = 128;
constexpr std::size_t kDialModeSize = 128;
constexpr int32_t kDefaultBaud = 9600;

// The failure of a channel that can no longer read or write.
ErrorPair ended(const LinkChannel& ch) {
  return err_failpair(ch.port->owner->diag, QV_ERR_COMM,
                      ch.state == LinkChannelState::LineLost ? kErrReceive : kErrLinkDead);
}

// A failed engine step as a value. The step raises its failures deep in the
// engine (the line, the frames, the timers) and returns their class: the code
// is taken from the diagnostics it was raised in, at this one place.
ErrorPair step_failure(const LinkPort& port, int16_t result) {
  if (result >= 0) return {};
  return {result, port.owner->diag.errors.error_code};
}

uint64_t now_ms(const LinkPort& port) { return port.owner->clock(); }

// Signed, so a clock that went back reads as no time at all.
int64_t since(const LinkPort& port, uint64_t then) { return static_cast<int64_t>(now_ms(port) - then); }

// Reads the line until the engine has a frame complete, nothing more has
// arrived, or the line fails. Before a start flag only bytes that have arrived
// are taken (the first one waited for up to first_wait_ms); inside a frame
// each further byte is waited for up to kLinkInFrameWaitMs, but no longer than
// the resend time: a frame whose bytes stop coming for that long was cut short
// on the line, and the engine's timer must get its turn to ask again. A start
// flag alone is not yet a frame: the switch puts one behind each frame, and
// nothing may follow it until we speak.
int16_t receive_frame(LinkPort& port, uint32_t first_wait_ms) {
  bool first = true;
  bool started = false;  // a start flag came in this call
  const uint32_t in_frame_wait = std::min(kLinkInFrameWaitMs, port.engine.resend_ms());
  const LinkDecoder& decoder = port.engine.decoder();
  for (;;) {
    const bool inside = started && (decoder.count > 0 || decoder.state == LinkDecodeState::AfterEscape ||
                                    decoder.state == LinkDecodeState::AfterMarker);
    const uint32_t wait = inside ? in_frame_wait : first ? first_wait_ms : 0;
    first = false;
    uint8_t c = 0;
    const int16_t got = port.ops->get_byte(port.line, &c, wait);
    if (got == 0) return 0;
    if (got < 0) return port.engine.line_failed();
    const LinkIntake intake = port.engine.receive(std::span<const uint8_t>(&c, 1), now_ms(port));
    if (intake.started) started = true;
    if (intake.ended) return intake.result;
  }
}

// One frame byte on the line; of two line bytes only the second one's result
// counts.
int16_t send_byte(const LinkPort& port, uint8_t byte) {
  uint8_t out[2];
  const std::size_t n = lnk_encodebyte(byte, out);
  int16_t result = port.ops->put_byte(port.line, out[0]);
  if (n == 2) result = port.ops->put_byte(port.line, out[1]);
  return result;
}

int16_t send_frame(LinkPort& port, std::span<const uint8_t> frame) {
  if (port.ops->put_byte(port.line, kLinkStartFlag) != 0) return port.engine.line_failed();
  for (uint8_t b : frame) {
    if (send_byte(port, b) < 0) return port.engine.line_failed();
  }
  port.ops->put_byte(port.line, kLinkEndOfFrame);  // a lost return only delays the frame's end
  // A start flag right behind the frame: a switch that lost bytes of it sees
  // the frame cut off now, not at our next frame, and can answer at once. To a
  // receiver it is the start of a frame that the next flag starts again.
  port.ops->put_byte(port.line, kLinkStartFlag);
  return 0;
}

// The send turn of the channel: 1 whether a frame went out or the channel had
// nothing to say, or the line's failure.
int16_t send_turn(LinkPort& port, LinkChannel& ch) {
  const uint64_t now = now_ms(port);
  uint8_t frame[kLinkMaxDataLength];
  const uint32_t length = port.engine.take_frame(ch, now, frame);
  if (length == 0) return 1;
  const int16_t sent = send_frame(port, std::span<const uint8_t>(frame, length));
  if (sent < 0) return sent;
  port.engine.frame_sent(ch, now_ms(port));  // the round trip counts from the frame's last byte
  return 1;
}

}  // namespace

void LinkPorts::Delete::operator()(LinkPort* p) const {
  p->~LinkPort();
  plat_free(p);
}

LinkChannel* LinkPorts::channel(uint16_t number) const {
  for (uint16_t i = 0; i < count_; ++i) {
    if (LinkChannel* ch = ports_[i]->engine.channel(number)) return ch;
  }
  return nullptr;
}

LinkPort* LinkPorts::add(SerialPorts& serial, void* line) {
  for (uint16_t i = 0; i < count_; ++i) {
    if (ports_[i]->line == line) {
      ++ports_[i]->refs;
      return ports_[i].get();
    }
  }
  if (count_ >= kLinkPorts) {
    err_fail(diag, QV_ERR_RESOURCE, kErrLinkPort);
    return nullptr;
  }
  void* memory = plat_alloc(seams, sizeof(LinkPort));
  if (!memory) {
    err_fail(diag, QV_ERR_RESOURCE, kErrLinkPort);
    return nullptr;
  }
  auto* port = new (memory) LinkPort{this, &serial, line, line_ops, 1, LinkEngine(diag)};
  ports_[count_].reset(port);
  ++count_;
  return port;
}

void LinkPorts::release(LinkPort* port) {
  if (!port || --port->refs > 0) return;
  for (uint16_t i = 0; i < count_; ++i) {
    if (ports_[i].get() != port) continue;
    auto gone = std::move(ports_[i]);
    for (uint16_t j = i; j + 1 < count_; ++j) ports_[j] = std::move(ports_[j + 1]);
    --count_;
    gone->ops->close(*gone->serial, gone->line);
    return;
  }
}

LinkChannel* LinkPorts::open_channel(SerialPorts& serial, void* line, int16_t* result) {
  *result = 0;
  uint16_t number = 0;
  while (number < kLinkChannels && channel(number)) ++number;
  if (number == kLinkChannels) {
    *result = err_fail(diag, QV_ERR_RESOURCE, kErrNoLinkChannel);
    return nullptr;
  }
  LinkOwned<LinkChannel> ch(static_cast<LinkChannel*>(plat_alloc(seams, sizeof(LinkChannel))));
  if (!ch) {
    *result = err_fail(diag, QV_ERR_RESOURCE, kErrLinkChannelMemory);
    return nullptr;
  }
  LinkPort* port = add(serial, line);
  if (!port) {
    *result = QV_ERR_RESOURCE;
    return nullptr;
  }
  ch->peer_window = kLinkRingSize;
  ch->frame_payload = kLinkMaxPayload;
  ch->port = port;
  ch->index = number;
  ch->state = LinkChannelState::Open;
  LinkChannel* opened = ch.get();
  port->engine.adopt(std::move(ch));
  return opened;
}

int16_t lnk_open(TransportContext& context, const char* profile, void** handle, SettingsProvider provider) {
  if (handle) *handle = nullptr;

  char port_name[kPortNameSize] = "";
  Diagnostics& diag = context.diag;
  if (!cfg_ask(provider, profile, kItemSerialPort, port_name, sizeof port_name))
    return err_fail(diag, QV_ERR_CONFIG, kErrNoSerialPort);
  char dial_mode[kDialModeSize] = "";
  if (!cfg_ask(provider, profile, kItemDialMode, dial_mode, sizeof dial_mode))
    return err_fail(diag, QV_ERR_CONFIG, kErrConnectionType);
  char baud[kSettingAnswerSize] = "";
  const int32_t rate = cfg_ask(provider, profile, kItemBaud, baud, sizeof baud) ? txt_decimal(baud) : kDefaultBaud;

  if (!handle) return err_fail(diag, QV_ERR_COMM, kErrTransport);
  LinkPorts& ports = context.link;
  const SerialLineOps* ops = ports.line_ops;
  void* line = nullptr;
  int16_t fresh = 0;
  const int16_t opened = ops->open(context.serial, port_name, rate, &line, &fresh);
  // A refusal of the line settings comes back unraised; it is a port that
  // cannot be opened all the same.
  if (opened == kLineSettingsRefused) return err_fail(diag, QV_ERR_COMM, kErrSerialPortOpen);
  if (opened != 0) return opened;

  int16_t result = 0;
  LinkChannel* channel = ports.open_channel(context.serial, line, &result);
  if (!channel) {
    // No channel for a line this call opened: nobody else holds it.
    if (fresh == 1) ops->close(context.serial, line);
    return result;
  }
  *handle = channel;
  LinkEngine& engine = channel->port->engine;
  if (engine.baud == 0 && rate > 0) engine.baud = static_cast<uint32_t>(rate);
  if (fresh == 0) return 0;

  // The dial reaches the line as the link does; its waits run on the real
  // clock, as a test's faster link clock would cut a real modem short.
  const int16_t dialled = ports.dialer(DialLine{diag, line, ops}, profile, dial_mode, provider);
  if (dialled != 0) {
    // The channel was the line's only one, so closing it hangs the line up.
    lnk_closechannel(channel);
    *handle = nullptr;
    return dialled;
  }
  return 0;
}

int16_t lnk_close(void* handle) {
  if (!handle) return QV_ERR_COMM;  // no channel: no diagnostics to tell either
  return lnk_closechannel(static_cast<LinkChannel*>(handle));
}

ErrorPair lnk_read(void* handle, uint8_t* buffer, uint32_t capacity, uint32_t* count, uint32_t wait_ms) {
  if (count) *count = 0;
  auto* ch = static_cast<LinkChannel*>(handle);
  if (!ch) return {QV_ERR_COMM, kErrTransport};  // no channel: no diagnostics to tell either
  // With nothing held the step may wait for the switch. A failure of this
  // channel's own link (its line, or the link giving up) is passed on once
  // what was received is delivered; others stay in the error state.
  ErrorPair step;
  if (ch->state == LinkChannelState::Open)
    step = step_failure(*ch->port, lnk_service(ch, ch->rx.count > 0 ? 0 : wait_ms));
  uint32_t taken = 0;
  if (buffer && capacity > 0) taken = ring_get(ch->rx, std::span<uint8_t>(buffer, capacity));
  if (count) *count = taken;
  // Bytes received before the channel ended are the host's all the same:
  // the switch often ends a session right behind its last reply.
  if (taken > 0) {
    if (ch->state == LinkChannelState::Open) ch->ack_due = true;  // the window has grown
    return {};
  }
  ch->reader_waiting = true;
  if (ch->state == LinkChannelState::Open) return {};
  return step.failed() ? step : ended(*ch);
}

DriverResult lnk_write(void* handle, const uint8_t* data, uint32_t length, uint32_t* count) {
  if (count) *count = 0;
  auto* ch = static_cast<LinkChannel*>(handle);
  if (!ch) return ErrorPair{QV_ERR_COMM, kErrTransport};  // no channel: no diagnostics to tell either
  if (ch->state != LinkChannelState::Open) return ended(*ch);
  uint32_t taken = 0;
  if (data && length > 0) {
    const uint32_t n = std::min(length, kLinkSendLimit - ch->queued);
    ch->queued += n;
    taken = ring_put(ch->tx, std::span<const uint8_t>(data, n));
  }
  if (count) *count = taken;
  // The step serves the port's channels in rotation, not only the writer.
  return step_failure(*ch->port, lnk_service(*ch->port, nullptr));
}

DriverResult lnk_poll(void* handle, uint32_t wait_ms) {
  auto* ch = static_cast<LinkChannel*>(handle);
  if (!ch) return {};  // no channel, no port to serve
  const int16_t step = lnk_service(ch, wait_ms);
  if (step == 1) return kFrameHandled;
  return step_failure(*ch->port, step);
}

int16_t lnk_control(void* handle, DriverControlCode code) {
  auto* ch = static_cast<LinkChannel*>(handle);
  if (ch && code == DriverControlCode::RequestTurn) ch->port->engine.set_turn(LinkTurn::Send);
  return 0;
}

int16_t lnk_service(LinkPort& port, LinkChannel* channel, uint32_t wait_ms) {
  LinkEngine& engine = port.engine;
  LinkChannel* found = engine.rotate();
  LinkChannel* ch = channel ? channel : found;

  int16_t received = 0;
  if (engine.turn() == LinkTurn::Receive) {
    // The wait for the switch ends when the channel's timer is due, so a lost
    // frame is sent or asked for again after the resend time, not after the
    // caller's whole wait.
    received = receive_frame(port, ch ? engine.wait_before_timer_ms(*ch, now_ms(port), wait_ms) : wait_ms);
    if (received < 0) return received;
    if (received == 1) engine.set_turn(LinkTurn::Send);
  }

  if (!ch) return 0;

  // A timer that expired takes the send turn, so what it asks for goes out in
  // this very step.
  if (const int16_t r = engine.tick(*ch, now_ms(port)); r < 0) return r;

  int16_t result = received;
  if (engine.turn() == LinkTurn::Send) {
    result = send_turn(port, *ch);
    if (result < 0) return result;
    if (result == 1) engine.set_turn(LinkTurn::Receive);
  }
  return result;
}

int16_t lnk_closechannel(LinkChannel* channel) {
  // What is queued (the acknowledgement of the last reply, above all) must
  // reach the switch before the line goes: released at once, one spoiled frame
  // would make the switch deliver the reply again. Nothing announces the close.
  LinkPort& port = *channel->port;
  const uint64_t start = now_ms(port);
  uint32_t steps = 0;
  do {
    lnk_service(port, channel, kLinkCloseStepWaitMs);  // its failures stay in the error state
  } while (channel->state == LinkChannelState::Open && channel->queued > 0 && ++steps < kLinkCloseMaxSteps &&
           since(port, start) < static_cast<int64_t>(kLinkCloseDrainMs));
  if (channel->queued > 0)
    err_report<Event::LinkClosedUnacknowledged>(port.owner->diag, static_cast<int>(channel->index),
                                                static_cast<int>(channel->queued));
  port.engine.forget(channel->index);
  port.owner->release(&port);
  return 0;
}
