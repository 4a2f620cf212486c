// The link engine of one port: its channel table, the receive and send
// steps, acknowledgements, go-backs, the timers and the switch's control frames.
#include "transport/link_engine.h"

#include <algorithm>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/event_report.h"

namespace {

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
void take_ack(LinkChannel& ch, const LinkDataFrame& f, uint64_t now_ms) {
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
    ch.progress_ms = now_ms;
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

// Signed, so a clock that went back reads as no time at all.
int64_t since(uint64_t now_ms, uint64_t then) { return static_cast<int64_t>(now_ms - then); }

}  // namespace

int16_t LinkEngine::line_failed() {
  // The line failed under a step: the link to the switch is lost, and every
  // channel on the port with it, so their readers and writers fail at once
  // instead of waiting out their time-outs.
  for (auto& entry : channels_) {
    if (entry && entry->state == LinkChannelState::Open) entry->state = LinkChannelState::LineLost;
  }
  return err_fail(QV_ERR_COMM, kErrReceive);
}

// A frame on the port was spoiled. Its channel cannot be known, so every open
// channel on the port answers at once with its unchanged acknowledgement, so
// that a switch which sent it goes back now instead of at its own timer; once
// for the positions as they stand, so one loss never makes the switch go
// back twice.
void LinkEngine::frame_lost() {
  bool answered = false;
  for (auto& entry : channels_) {
    LinkChannel* ch = entry.get();
    if (!ch || ch->state != LinkChannelState::Open) continue;
    ch->lost_frame = true;
    if (ch->lost_answered) continue;
    ch->lost_answered = true;
    ch->answer_due = true;
    answered = true;
    err_report(0, 1025, {static_cast<int>(ch->index), static_cast<int>(ch->rx_expected)});
  }
  if (answered) turn_ = LinkTurn::Send;
}

int16_t LinkEngine::handle_control(std::span<const uint8_t> bytes) {
  err_report(0, 1018);
  const LinkControlFrame f = lnk_parsecontrol(bytes);
  // A frame for a channel that is not open on this port, or with an unknown
  // command, is reported above and otherwise ignored.
  LinkChannel* ch = channel(f.channel);
  const char* name = lnk_commandname(f.command);
  if (!ch || !name) return 0;
  err_report(5, 1017, {name, static_cast<unsigned>(f.parameter), static_cast<int>(ch->index)});
  if (static_cast<LinkCommand>(f.command) == LinkCommand::SwitchDead) ch->state = LinkChannelState::Dead;
  return 0;
}

int16_t LinkEngine::handle_data(std::span<const uint8_t> bytes, uint64_t now_ms) {
  const LinkDataFrame f = lnk_parsedata(bytes);
  if (f.channel >= kLinkChannels) return 0;
  LinkChannel* ch = channel(f.channel);
  if (!ch) {
    err_report(0, 1016, {static_cast<int>(f.channel)});
    return err_fail(QV_ERR_COMM, kErrLinkNotOpen);
  }
  ch->lost_frame = false;
  if (ch->unanswered > 0) --ch->unanswered;
  take_ack(*ch, f, now_ms);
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

LinkIntake LinkEngine::receive(std::span<const uint8_t> bytes, uint64_t now_ms) {
  LinkIntake intake;
  for (uint8_t c : bytes) {
    ++intake.taken;
    last_byte_ms_ = now_ms;
    // A start flag in the middle of a frame cuts that frame off.
    const bool cut_short = decoder_.state != LinkDecodeState::OutsideFrame && decoder_.count > 0;
    switch (lnk_decodebyte(decoder_, c)) {
      case LinkDecodeEvent::None:
        break;
      case LinkDecodeEvent::Started:
        intake.started = true;
        if (cut_short) frame_lost();
        break;
      case LinkDecodeEvent::Dropped:
        frame_lost();
        intake.ended = true;
        return intake;
      case LinkDecodeEvent::Complete: {
        const uint32_t length = lnk_framelength(decoder_);
        const std::span<const uint8_t> frame(decoder_.frame, length);
        intake.result = length == kLinkControlLength ? handle_control(frame) : handle_data(frame, now_ms);
        intake.ended = true;
        return intake;
      }
    }
  }
  return intake;
}

int16_t LinkEngine::tick(LinkChannel& ch, uint64_t now_ms) {
  if (ch.state != LinkChannelState::Open) return 0;
  // Bytes sent and none acknowledged for too long: the switch no longer takes
  // them, however much it still says.
  if (ch.sent_end != ch.acked && since(now_ms, ch.progress_ms) >= static_cast<int64_t>(kLinkGiveUpMs)) {
    err_report(5, 1019);
    ch.state = LinkChannelState::Dead;
    return err_fail(QV_ERR_COMM, kErrLinkRetries);
  }
  const uint64_t quiet_from = std::max(ch.last_sent_ms, last_byte_ms_);
  if (since(now_ms, quiet_from) < static_cast<int64_t>(resend_ms())) return 0;
  // A frame cut off for good (bytes of it were lost) is a lost frame.
  if (decoder_.state != LinkDecodeState::OutsideFrame && decoder_.count > 0) {
    decoder_.count = 0;
    decoder_.state = LinkDecodeState::OutsideFrame;
    ch.lost_frame = true;
  }
  if (ch.in_flight > 0) {
    // Our frame or its answer was lost: the switch may be waiting as we are,
    // so take the turn and send the bytes again.
    go_back(ch, GoBack::NoAnswer);
    turn_ = LinkTurn::Send;
  } else if (ch.lost_frame || ch.reader_waiting) {
    // A frame of the switch was lost and nothing came since (its repeats, if
    // any, were lost too; a frame whose start flag was lost leaves no trace
    // at all, so a reader waiting in silence counts the same): ask again, or
    // neither side would ever speak.
    ch.answer_due = true;
    err_report(0, 1025, {static_cast<int>(ch.index), static_cast<int>(ch.rx_expected)});
    turn_ = LinkTurn::Send;
  } else if (ch.queued > 0) {
    // Bytes waiting while both sides wait for the other (the frame that would
    // have handed us the turn was lost): ours to send.
    turn_ = LinkTurn::Send;
  }
  return 0;
}

uint32_t LinkEngine::take_frame(LinkChannel& ch, uint64_t now_ms, std::span<uint8_t, kLinkMaxDataLength> out) {
  // A channel that ended has nothing more to say to the switch.
  if (ch.state != LinkChannelState::Open) return 0;
  // The switch's answer was lost and all our bytes are in flight: they go
  // again, since a frame with bytes is answered by every switch.
  if (ch.answer_due && ch.in_flight > 0 && ch.queued == ch.in_flight) go_back(ch, GoBack::LostAnswer);
  const uint32_t waiting = ch.queued - ch.in_flight;
  const uint32_t n = std::min({waiting, static_cast<uint32_t>(ch.frame_payload), static_cast<uint32_t>(ch.peer_window)});
  if (n == 0 && !ch.ack_due && !ch.answer_due) return 0;

  uint8_t payload[kLinkMaxPayload];
  const uint32_t taken = ring_get(ch.tx, std::span<uint8_t>(payload, n));
  LinkDataFrame f;
  f.seq = ch.send_seq;
  f.ack = ch.rx_expected;
  f.window = static_cast<uint16_t>(kLinkRingSize - ch.rx.count);
  f.channel = ch.index;
  f.payload = std::span<const uint8_t>(payload, taken);
  ch.ack_due = false;
  ch.answer_due = false;
  if (taken > 0) {
    if (ch.sent_end == ch.acked) ch.progress_ms = now_ms;  // the give-up counts from the first unacknowledged byte
    ch.in_flight += taken;
    ch.send_seq += taken;
    if (static_cast<int32_t>(ch.send_seq - ch.sent_end) > 0) ch.sent_end = ch.send_seq;
    ++ch.unanswered;
  }
  return lnk_builddata(f, out);
}

uint32_t LinkEngine::resend_ms() const {
  const uint64_t rate = baud > 0 ? baud : kLinkAssumedBaud;
  // Ten bits a byte on the line, both ways.
  return kLinkResendMs + static_cast<uint32_t>(2 * kLinkMaxLineBytes * 10 * 1000 / rate);
}

void LinkEngine::adopt(LinkOwned<LinkChannel> ch) {
  const uint16_t number = ch->index;
  channels_[number] = std::move(ch);
}

LinkChannel* LinkEngine::rotate() {
  if (rr_cursor_ >= kLinkChannels) rr_cursor_ = 0;
  LinkChannel* found = nullptr;
  uint16_t i = rr_cursor_;
  for (; i < kLinkChannels && !found; ++i) found = channels_[i].get();
  rr_cursor_ = i;
  return found;
}
