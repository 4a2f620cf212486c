// The link engine: the port and channel tables, the send and receive steps,
// acknowledgements, go-backs and the switch's control frames.
#include "transport/link_engine.h"

#include <algorithm>
#include <array>
#include <memory>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/event_report.h"
#include "platform/memory.h"
#include "transport/serial_port.h"

namespace {

struct PlatFree {
  void operator()(void* p) const { plat_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, PlatFree>;

// The engine's library-wide state.
struct Engine {
  std::array<Owned<LinkPort>, kLinkPorts> ports;  // the first port_count in use, in order of adding
  uint16_t port_count = 0;
  std::array<Owned<LinkChannel>, kLinkChannels> channels;  // by channel number
  uint16_t rr_cursor = 0;  // next channel entry a step looks at
  LinkControlHook hook = nullptr;
  bool registered = false;
};
Engine g;

// The line failed under a step: the link to the switch is lost, and every
// channel on the port with it, so their readers and writers fail at once
// instead of waiting out their time-outs.
int16_t line_failed(LinkPort& port) {
  for (auto& entry : g.channels) {
    if (entry && entry->port == &port && entry->state == LinkChannelState::Open) entry->state = LinkChannelState::LineLost;
  }
  return err_fail(QV_ERR_COMM, kErrReceive);
}

// Signed, so a test clock set back reads as no time at all.
int64_t since(uint64_t then) { return static_cast<int64_t>(lnk_nowms() - then); }

// One frame byte on the line; of two line bytes only the second one's result
// counts.
int16_t send_byte(void* line, uint8_t byte) {
  uint8_t out[2];
  const std::size_t n = lnk_encodebyte(byte, out);
  int16_t result = link_line_ops->put_byte(line, out[0]);
  if (n == 2) result = link_line_ops->put_byte(line, out[1]);
  return result;
}

int16_t send_frame(LinkPort& port, std::span<const uint8_t> frame) {
  if (link_line_ops->put_byte(port.line, kLinkStartFlag) != 0) return line_failed(port);
  for (uint8_t b : frame) {
    if (send_byte(port.line, b) < 0) return line_failed(port);
  }
  link_line_ops->put_byte(port.line, kLinkEndOfFrame);  // a lost return only delays the frame's end
  return 0;
}

void set_frame_payload(LinkChannel& ch, uint32_t payload) {
  const auto n = static_cast<uint16_t>(std::clamp<uint32_t>(payload, kLinkLeastFramePayload, kLinkMaxPayload));
  if (n == ch.frame_payload) return;
  ch.frame_payload = n;
  err_report(0, 1024, {static_cast<int>(ch.index), static_cast<int>(n)});
}

// Why a channel goes back, as the event names it.
enum class GoBack : uint8_t {
  RepeatedAck,  // the switch lacks what followed its acknowledgement
  NoAnswer,     // nothing came back within the resend time
  LostAnswer,   // the switch's answer was spoiled and nothing new is left to send
};

const char* go_back_reason(GoBack why) {
  switch (why) {
    case GoBack::RepeatedAck: return "a repeated acknowledgement";
    case GoBack::NoAnswer: return "no answer";
    case GoBack::LostAnswer: return "a spoiled answer";
  }
  return "";
}

void go_back(LinkChannel& ch, GoBack why) {
  ring_unget(ch.tx, ch.in_flight);
  ch.send_seq -= ch.in_flight;
  ch.in_flight = 0;
  ++ch.retries;
  err_report(0, 1023, {static_cast<int>(ch.index), static_cast<int>(ch.send_seq), go_back_reason(why)});
  // Answers to the other frames sent before this point still come and repeat
  // the old acknowledgement; each must not send everything again. After
  // silence none is on its way.
  ch.stale_answers = why == GoBack::RepeatedAck ? ch.unanswered : 0;
  ch.unanswered = 0;
  // A frame of ours that did not get through is better sent smaller; a lost
  // answer says nothing of our frames' size.
  if (why != GoBack::LostAnswer) set_frame_payload(ch, ch.frame_payload / 2u);
}

// The acknowledgement of a data frame. Only an advancing one moves the stream
// and brings the switch's window; a repeated one with bytes in flight goes back.
void take_ack(LinkChannel& ch, const LinkDataFrame& f) {
  if (f.ack > ch.acked) {
    const uint32_t d = f.ack - ch.acked;
    // More than was ever queued cannot be ours: such an acknowledgement is
    // ignored rather than let the counts wrap.
    if (d > ch.queued) return;
    ch.peer_window = f.window;
    ch.acked = f.ack;
    ch.queued -= d;
    if (d <= ch.in_flight) {
      ch.in_flight -= d;
    } else {
      // A go-back moved these bytes back to be sent again, and the switch had
      // them after all: they leave the ring instead.
      const uint32_t resent = d - ch.in_flight;
      ring_skip(ch.tx, resent);
      ch.send_seq += resent;
      ch.in_flight = 0;
    }
    ch.retries = 0;
    ch.progress_ms = lnk_nowms();
    ch.lost_answered = false;
    set_frame_payload(ch, ch.frame_payload + kLinkFrameGrowth);
  } else if (f.ack == ch.acked && ch.in_flight > 0 && ch.state == LinkChannelState::Open) {
    if (ch.stale_answers > 0) {
      --ch.stale_answers;  // sent before the last go-back: already acted on
    } else {
      go_back(ch, GoBack::RepeatedAck);
    }
  }
}

// A frame on the port was spoiled. Its channel cannot be known, so every open
// channel on the port answers at once with its unchanged acknowledgement, so
// that a switch which sent it goes back now instead of at its own timer; once
// for the positions as they stand, so one loss never makes the switch go
// back twice.
void frame_lost(LinkPort& port) {
  bool answered = false;
  for (auto& entry : g.channels) {
    LinkChannel* ch = entry.get();
    if (!ch || ch->port != &port || ch->state != LinkChannelState::Open) continue;
    ch->lost_frame = true;
    if (ch->lost_answered) continue;
    ch->lost_answered = true;
    ch->answer_due = true;
    answered = true;
    err_report(0, 1025, {static_cast<int>(ch->index), static_cast<int>(ch->rx_expected)});
  }
  if (answered) lnk_setturn(LinkTurn::Send);
}

int16_t handle_control(const LinkPort& port, std::span<const uint8_t> bytes) {
  err_report(0, 1018);
  const LinkControlFrame f = lnk_parsecontrol(bytes);
  // A frame for a channel that is not open here, or with an unknown command,
  // is reported above and otherwise ignored.
  LinkChannel* ch = lnk_channel(f.channel);
  if (!ch || ch->port != &port || !lnk_commandname(f.command) || !g.hook) return 0;
  return g.hook(ch, f.command, f.parameter);
}

int16_t handle_data(const LinkPort& port, std::span<const uint8_t> bytes) {
  const LinkDataFrame f = lnk_parsedata(bytes);
  if (f.channel >= kLinkChannels) return 0;
  LinkChannel* ch = lnk_channel(f.channel);
  if (!ch || ch->port != &port) {
    err_report(0, 1016, {static_cast<int>(f.channel)});
    return err_fail(QV_ERR_COMM, kErrLinkNotOpen);
  }
  ch->lost_frame = false;
  if (ch->unanswered > 0) --ch->unanswered;
  take_ack(*ch, f);
  if (f.seq == ch->rx_expected) {
    // Only what fits is acknowledged, so the switch sends the rest again.
    const uint32_t stored = ring_put(ch->rx, f.payload);
    ch->rx_expected += stored;
    if (stored > 0) {
      ch->lost_answered = false;
      ch->reader_waiting = false;
    }
  }
  // Out of order, repeated or after a gap: dropped, and the next frame
  // repeats the unchanged acknowledgement.
  if (!f.payload.empty()) ch->ack_due = true;
  return 1;
}

// Runs the decoder on one port until a frame is complete, nothing more has
// arrived, or the line fails. Before a start flag only bytes that have arrived
// are taken (the first one waited for up to first_wait_ms); inside a frame
// each further byte is waited for up to three seconds.
int16_t receive_on(LinkPort& port, uint32_t first_wait_ms) {
  bool first = true;
  bool started = false;  // a start flag came in this call
  for (;;) {
    const uint32_t wait = started ? kLinkInFrameWaitMs : first ? first_wait_ms : 0;
    first = false;
    uint8_t c = 0;
    const int16_t got = link_line_ops->get_byte(port.line, &c, wait);
    if (got == 0) return 0;
    if (got < 0) return line_failed(port);
    port.last_byte_ms = lnk_nowms();
    // A start flag in the middle of a frame cuts that frame off.
    const bool cut_short = port.state != LinkDecodeState::OutsideFrame && port.count > 0;
    switch (lnk_decodebyte(port, c)) {
      case LinkDecodeEvent::None:
        break;
      case LinkDecodeEvent::Started:
        started = true;
        if (cut_short) frame_lost(port);
        break;
      case LinkDecodeEvent::Dropped:
        frame_lost(port);
        return 0;
      case LinkDecodeEvent::Complete: {
        const uint32_t length = lnk_framelength(port);
        const std::span<const uint8_t> bytes(port.frame, length);
        return length == kLinkControlLength ? handle_control(port, bytes) : handle_data(port, bytes);
      }
    }
  }
}

// The channel's timers, run at each step that serves it.
int16_t run_timers(LinkChannel& ch) {
  if (ch.state != LinkChannelState::Open) return 0;
  // Bytes sent and none acknowledged for too long: the switch no longer takes
  // them, however much it still says.
  if (ch.sent_end != ch.acked && since(ch.progress_ms) >= static_cast<int64_t>(kLinkGiveUpMs)) {
    err_report(5, 1019);
    ch.state = LinkChannelState::Dead;
    return err_fail(QV_ERR_COMM, kErrLinkRetries);
  }
  LinkPort& port = *ch.port;
  const uint64_t quiet_from = std::max(ch.last_sent_ms, port.last_byte_ms);
  if (since(quiet_from) < static_cast<int64_t>(lnk_resendms(port))) return 0;
  // A frame cut off for good (bytes of it were lost) is a lost frame.
  if (port.state != LinkDecodeState::OutsideFrame && port.count > 0) {
    port.count = 0;
    port.state = LinkDecodeState::OutsideFrame;
    ch.lost_frame = true;
  }
  if (ch.in_flight > 0) {
    // Our frame or its answer was lost: the switch may be waiting as we are,
    // so take the turn and send the bytes again.
    go_back(ch, GoBack::NoAnswer);
    lnk_setturn(LinkTurn::Send);
  } else if (ch.lost_frame || ch.reader_waiting) {
    // A frame of the switch was lost and nothing came since (its repeats, if
    // any, were lost too; a frame whose start flag was lost leaves no trace
    // at all, so a reader waiting in silence counts the same): ask again, or
    // neither side would ever speak.
    ch.answer_due = true;
    err_report(0, 1025, {static_cast<int>(ch.index), static_cast<int>(ch.rx_expected)});
    lnk_setturn(LinkTurn::Send);
  } else if (ch.queued > 0) {
    // Bytes waiting while both sides wait for the other (the frame that would
    // have handed us the turn was lost): ours to send.
    lnk_setturn(LinkTurn::Send);
  }
  return 0;
}

}  // namespace

void lnk_register(LinkControlHook hook) {
  g.hook = hook;
  for (auto& entry : g.channels) entry.reset();
  g.registered = true;
}

bool lnk_registered() { return g.registered; }

LinkPort* lnk_addport(void* line) {
  for (uint16_t i = 0; i < g.port_count; ++i) {
    if (g.ports[i]->line == line) {
      ++g.ports[i]->refs;
      return g.ports[i].get();
    }
  }
  if (g.port_count >= kLinkPorts) {
    err_fail(QV_ERR_RESOURCE, kErrLinkPort);
    return nullptr;
  }
  Owned<LinkPort> port(static_cast<LinkPort*>(plat_alloc(sizeof(LinkPort))));
  if (!port) {
    err_fail(QV_ERR_RESOURCE, kErrLinkPort);
    return nullptr;
  }
  port->line = line;
  port->refs = 1;
  g.ports[g.port_count] = std::move(port);
  return g.ports[g.port_count++].get();
}

void lnk_releaseport(LinkPort* port) {
  if (!port || --port->refs > 0) return;
  for (uint16_t i = 0; i < g.port_count; ++i) {
    if (g.ports[i].get() != port) continue;
    Owned<LinkPort> gone = std::move(g.ports[i]);
    for (uint16_t j = i; j + 1 < g.port_count; ++j) g.ports[j] = std::move(g.ports[j + 1]);
    --g.port_count;
    link_line_ops->close(gone->line);
    return;
  }
}

LinkChannel* lnk_openchannel(void* line, int16_t* result) {
  *result = 0;
  const auto free_entry = std::find(g.channels.begin(), g.channels.end(), nullptr);
  if (free_entry == g.channels.end()) {
    *result = err_fail(QV_ERR_RESOURCE, kErrNoLinkChannel);
    return nullptr;
  }
  Owned<LinkChannel> ch(static_cast<LinkChannel*>(plat_alloc(sizeof(LinkChannel))));
  if (!ch) {
    *result = err_fail(QV_ERR_RESOURCE, kErrLinkChannelMemory);
    return nullptr;
  }
  LinkPort* port = lnk_addport(line);
  if (!port) {
    *result = QV_ERR_RESOURCE;
    return nullptr;
  }
  ch->peer_window = kLinkRingSize;
  ch->frame_payload = kLinkMaxPayload;
  ch->port = port;
  ch->index = static_cast<uint16_t>(free_entry - g.channels.begin());
  ch->state = LinkChannelState::Open;
  *free_entry = std::move(ch);
  return free_entry->get();
}

int16_t lnk_closechannel(LinkChannel* channel) {
  // What is queued (the acknowledgement of the last reply, above all) must
  // reach the switch before the line goes: released at once, one spoiled frame
  // would make the switch deliver the reply again. Nothing announces the close.
  const uint64_t start = lnk_nowms();
  uint32_t steps = 0;
  do {
    lnk_service(channel, kLinkCloseStepWaitMs);  // its failures stay in the error state
  } while (channel->state == LinkChannelState::Open && channel->queued > 0 && ++steps < kLinkCloseMaxSteps &&
           since(start) < static_cast<int64_t>(kLinkCloseDrainMs));
  if (channel->queued > 0) err_report(5, 1026, {static_cast<int>(channel->index), static_cast<int>(channel->queued)});
  LinkPort* port = channel->port;
  g.channels[channel->index].reset();
  lnk_releaseport(port);
  return 0;
}

int16_t lnk_service(LinkChannel* channel, uint32_t wait_ms) {
  if (g.rr_cursor >= kLinkChannels) g.rr_cursor = 0;
  LinkChannel* found = nullptr;
  uint16_t i = g.rr_cursor;
  for (; i < kLinkChannels && !found; ++i) found = g.channels[i].get();
  g.rr_cursor = i;

  int16_t received = 0;
  if (lnk_turn() == LinkTurn::Receive) {
    received = lnk_receiveframe(wait_ms);
    if (received < 0) return received;
    if (received == 1) lnk_setturn(LinkTurn::Send);
  }

  LinkChannel* ch = channel ? channel : found;
  if (!ch) return 0;

  // A timer that expired takes the send turn, so what it asks for goes out in
  // this very step.
  if (const int16_t r = run_timers(*ch); r < 0) return r;

  int16_t result = received;
  if (lnk_turn() == LinkTurn::Send) {
    result = lnk_sendframe(ch);
    if (result < 0) return result;
    if (result == 1) lnk_setturn(LinkTurn::Receive);
  }
  return result;
}

int16_t lnk_sendframe(LinkChannel* ch) {
  // A channel that ended has nothing more to say to the switch.
  if (ch->state != LinkChannelState::Open) return 1;
  // The switch's answer was lost and all our bytes are in flight: they go
  // again, since a frame with bytes is answered by every switch.
  if (ch->answer_due && ch->in_flight > 0 && ch->queued == ch->in_flight) go_back(*ch, GoBack::LostAnswer);
  const uint32_t waiting = ch->queued - ch->in_flight;
  const uint32_t n = std::min({waiting, static_cast<uint32_t>(ch->frame_payload), static_cast<uint32_t>(ch->peer_window)});
  if (n == 0 && !ch->ack_due && !ch->answer_due) return 1;

  uint8_t payload[kLinkMaxPayload];
  const uint32_t taken = ring_get(ch->tx, std::span<uint8_t>(payload, n));
  LinkDataFrame f;
  f.seq = ch->send_seq;
  f.ack = ch->rx_expected;
  f.window = static_cast<uint16_t>(kLinkRingSize - ch->rx.count);
  f.channel = ch->index;
  f.payload = std::span<const uint8_t>(payload, taken);
  ch->ack_due = false;
  ch->answer_due = false;
  const uint64_t now = lnk_nowms();
  if (taken > 0) {
    if (ch->sent_end == ch->acked) ch->progress_ms = now;  // the give-up counts from the first unacknowledged byte
    ch->in_flight += taken;
    ch->send_seq += taken;
    if (static_cast<int32_t>(ch->send_seq - ch->sent_end) > 0) ch->sent_end = ch->send_seq;
    ++ch->unanswered;
  }

  uint8_t frame[kLinkMaxDataLength];
  const uint32_t length = lnk_builddata(f, frame);
  const int16_t sent = send_frame(*ch->port, std::span<const uint8_t>(frame, length));
  if (sent < 0) return sent;
  ch->last_sent_ms = now;
  return 1;
}

int16_t lnk_receiveframe(uint32_t wait_ms) {
  // Every port is read in turn; the first one that gives a frame ends the step.
  for (uint16_t i = 0; i < g.port_count; ++i) {
    const int16_t result = receive_on(*g.ports[i], i == 0 ? wait_ms : 0);
    if (result != 0) return result;
  }
  return 0;
}

int16_t lnk_rewind(LinkChannel* ch) {
  go_back(*ch, GoBack::RepeatedAck);
  return 0;
}

uint32_t lnk_resendms(const LinkPort& port) {
  const uint64_t baud = port.baud > 0 ? port.baud : kLinkAssumedBaud;
  // Ten bits a byte on the line, both ways.
  return kLinkResendMs + static_cast<uint32_t>(2 * kLinkMaxLineBytes * 10 * 1000 / baud);
}

int16_t lnk_controlhook(LinkChannel* channel, uint8_t command, uint32_t parameter) {
  const char* name = lnk_commandname(command);
  if (!channel || !name) return 0;
  err_report(5, 1017, {name, static_cast<unsigned>(parameter), static_cast<int>(channel->index)});
  if (static_cast<LinkCommand>(command) == LinkCommand::SwitchDead) channel->state = LinkChannelState::Dead;
  return 0;
}

uint16_t lnk_portcount() { return g.port_count; }
LinkPort* lnk_port(uint16_t i) { return i < g.port_count ? g.ports[i].get() : nullptr; }
LinkChannel* lnk_channel(uint16_t number) { return number < kLinkChannels ? g.channels[number].get() : nullptr; }

void lnk_reset_for_tests() {
  for (auto& entry : g.channels) entry.reset();
  for (auto& entry : g.ports) entry.reset();
  g.port_count = 0;
  g.rr_cursor = 0;
  g.hook = nullptr;
  g.registered = false;
  lnk_setturn(LinkTurn::Send);
}
