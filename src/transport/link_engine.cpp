// The link engine of one port: its channel table, the receive and send
// steps, acknowledgements, go-backs, the timers and the switch's control frames.
#include "transport/link_engine.h"

#include <algorithm>

#include "diag/diagnostics.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/event_report.h"

void LinkEngine::set_frame_payload(LinkChannel& ch, uint32_t payload) {
  const auto n = static_cast<uint16_t>(std::clamp<uint32_t>(payload, kLinkLeastFramePayload, kLinkMaxPayload));
  if (n == ch.frame_payload) return;
  ch.frame_payload = n;
  err_report<Event::LinkFrameSize>(diag_, static_cast<int>(ch.index), static_cast<int>(n));
}

namespace {

const char* go_back_reason(LinkGoBack why) {
  switch (why) {
    case LinkGoBack::RepeatedAck: return "a repeated acknowledgement";
    case LinkGoBack::NoAnswer: return "no answer";
    case LinkGoBack::LostAnswer: return "a spoiled answer";
  }
  return "";
}

// Line bytes of a frame: the start flag, each byte (two when escaped or
// marked), the return and the start flag that follows it.
uint32_t line_size(std::span<const uint8_t> bytes) {
  uint32_t n = 3;
  uint8_t out[2];
  for (uint8_t b : bytes) n += static_cast<uint32_t>(lnk_encodebyte(b, out));
  return n;
}

// Signed, so a clock that went back reads as no time at all.
int64_t since(uint64_t now_ms, uint64_t then) { return static_cast<int64_t>(now_ms - then); }

// Line time in ms of n bytes at the rate (ten bits a byte).
uint32_t line_ms(uint64_t n, uint32_t baud) {
  const uint64_t rate = baud > 0 ? baud : kLinkAssumedBaud;
  return static_cast<uint32_t>((n * 10 * 1000 + rate - 1) / rate);
}

// The longest answer to a frame of ours that the timer waits for in full:
// an empty data frame (a longer one has begun to arrive by then).
constexpr uint64_t kLinkAnswerBytes = 2 * kLinkMinDataLength + 3;

}  // namespace

void LinkEngine::go_back(LinkChannel& ch, LinkGoBack why, uint64_t now_ms) {
  ring_unget(ch.tx, ch.in_flight);
  ch.send_seq -= ch.in_flight;
  ch.in_flight = 0;
  ++ch.retries;
  err_report<Event::LinkGoBack>(diag_, static_cast<int>(ch.index), static_cast<int>(ch.send_seq), go_back_reason(why));
  // Answers to the other frames sent before this point still come and repeat
  // the old acknowledgement; each must not send everything again. They come
  // within a round trip: one that repeats the acknowledgement later says the
  // switch lacks the bytes again.
  ch.stale_answers = ch.unanswered;
  ch.stale_until_ms = now_ms + resend_ms();
  ch.resent_from = ch.send_seq;
  ch.resent_answer_ms = UINT64_MAX;
  ch.unanswered = 0;
  // The timed frame goes again: its answer could be either sending's.
  ch.timing = false;
  // A frame of ours that did not get through counts as a loss of the line; a
  // lost answer was counted when it came spoiled.
  if (why != LinkGoBack::LostAnswer) losses_.lost();
}

// The acknowledgement of a data frame. Only an advancing one moves the stream
// and brings the switch's window; a repeated one with bytes in flight goes back.
void LinkEngine::take_ack(LinkChannel& ch, const LinkDataFrame& f, uint64_t now_ms) {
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
    if (ch.timing && static_cast<int32_t>(f.ack - ch.timed_end) >= 0) {
      rtt_.sample(static_cast<uint32_t>(std::max<int64_t>(0, since(now_ms, ch.timed_sent_ms))));
      ch.timing = false;
    }
    rtt_.answered();
  } else if (f.ack == ch.acked && ch.in_flight > 0 && ch.state == LinkChannelState::Open) {
    if (f.ack == ch.resent_from && now_ms < ch.resent_answer_ms) {
      // We went back to this very position, and the frame sent again from it
      // cannot have reached the switch and been answered yet: this answers a
      // frame sent before, and going back again would only start a chain of
      // duplicates, each answered with the same acknowledgement.
      if (ch.stale_answers > 0) --ch.stale_answers;
    } else if (ch.stale_answers > 0 && since(now_ms, ch.stale_until_ms) < 0) {
      --ch.stale_answers;  // sent before the last go-back: already acted on
    } else {
      go_back(ch, LinkGoBack::RepeatedAck, now_ms);
    }
  }
}

void LinkEngine::fit_frame_payload(LinkChannel& ch) {
  set_frame_payload(ch, losses_.best_payload(kLinkLeastFramePayload, static_cast<uint16_t>(kLinkMaxPayload)));
}

void LinkEngine::frame_sent(LinkChannel& ch, uint64_t now_ms) {
  ch.last_sent_ms = now_ms;
  if (ch.frame_new && !ch.timing) {
    ch.timing = true;
    ch.timed_end = ch.send_seq;
    ch.timed_sent_ms = now_ms;
  }
  ch.frame_new = false;
}

int16_t LinkEngine::line_failed() {
  // The line failed under a step: the link to the switch is lost, and every
  // channel on the port with it, so their readers and writers fail at once
  // instead of waiting out their time-outs.
  for (auto& entry : channels_) {
    if (entry && entry->state == LinkChannelState::Open) entry->state = LinkChannelState::LineLost;
  }
  return err_fail(diag_, QV_ERR_COMM, kErrReceive);
}

// A frame on the port was spoiled. Its channel cannot be known, so every open
// channel on the port answers at once with its unchanged acknowledgement, so
// that a switch which sent it goes back now instead of at its own timer; once
// for the positions as they stand, so one loss never makes the switch go
// back twice.
void LinkEngine::frame_lost() {
  losses_.lost();
  spoiled_since_timer_ = true;
  bool answered = false;
  for (auto& entry : channels_) {
    LinkChannel* ch = entry.get();
    if (!ch || ch->state != LinkChannelState::Open) continue;
    ch->lost_frame = true;
    if (ch->lost_answered) continue;
    ch->lost_answered = true;
    // Most likely the answer to our last frame (the pieces of one frame
    // count once): no other is coming for it.
    if (ch->unanswered > 0) --ch->unanswered;
    ch->answer_due = true;
    answered = true;
    err_report<Event::LinkFrameLost>(diag_, static_cast<int>(ch->index), static_cast<int>(ch->rx_expected));
  }
  if (answered) turn_ = LinkTurn::Send;
}

int16_t LinkEngine::handle_control(std::span<const uint8_t> bytes) {
  err_report<Event::LinkControlFrame>(diag_);
  const LinkControlFrame f = lnk_parsecontrol(bytes);
  // A frame for a channel that is not open on this port, or with an unknown
  // command, is reported above and otherwise ignored.
  LinkChannel* ch = channel(f.channel);
  const char* name = lnk_commandname(f.command);
  if (!ch || !name) return 0;
  err_report<Event::LinkCommand>(diag_, name, static_cast<unsigned>(f.parameter), static_cast<int>(ch->index));
  if (static_cast<LinkCommand>(f.command) == LinkCommand::SwitchDead) ch->state = LinkChannelState::Dead;
  return 0;
}

int16_t LinkEngine::handle_data(std::span<const uint8_t> bytes, uint64_t now_ms) {
  const LinkDataFrame f = lnk_parsedata(bytes);
  if (f.channel >= kLinkChannels) return 0;
  LinkChannel* ch = channel(f.channel);
  if (!ch) {
    err_report<Event::LinkFrameForClosedChannel>(diag_, static_cast<int>(f.channel));
    return err_fail(diag_, QV_ERR_COMM, kErrLinkNotOpen);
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
      rtt_.answered();  // the switch's bytes flow again: no more doubling
    }
  }
  // Out of order, repeated or after a gap: dropped, and the next frame
  // repeats the unchanged acknowledgement.
  if (!f.payload.empty()) ch->ack_due = true;
  return 1;
}

LinkIntake LinkEngine::receive(std::span<const uint8_t> bytes, uint64_t now_ms) {
  LinkIntake intake;
  struct Carried {  // every byte read counts for the loss rate, however the step ends
    LinkLossMeter& meter;
    const LinkIntake& in;
    ~Carried() { meter.carried(static_cast<uint32_t>(in.taken)); }
  } carried{losses_, intake};
  for (uint8_t c : bytes) {
    ++intake.taken;
    last_byte_ms_ = now_ms;
    // A start flag in the middle of a frame cuts that frame off. After a
    // dropped frame the decoder reads on as if a new frame began: what it
    // gathers up to the next flag is the rest of the same loss.
    const bool cut_short =
        decoder_.state != LinkDecodeState::OutsideFrame && decoder_.count > 0 && !dropped_since_flag_;
    switch (lnk_decodebyte(decoder_, c)) {
      case LinkDecodeEvent::None:
        break;
      case LinkDecodeEvent::Started:
        intake.started = true;
        dropped_since_flag_ = false;
        if (cut_short) {
          frame_lost();
          // The answer goes now; the frame this flag starts (if any: it may
          // be the flag that follows a frame) is read in the next step.
          if (turn_ == LinkTurn::Send) {
            intake.ended = true;
            return intake;
          }
        }
        break;
      case LinkDecodeEvent::Dropped:
        if (dropped_since_flag_) break;
        dropped_since_flag_ = true;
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

// The timer acted. A line that stays silent gets twice as long each time (the
// switch may be slow or gone); one that brought spoiled frames since is noisy,
// and a longer wait would only leave it idle.
void LinkEngine::back_off() {
  if (!spoiled_since_timer_) rtt_.backed_off();
  spoiled_since_timer_ = false;
}

uint32_t LinkEngine::wait_before_timer_ms(const LinkChannel& ch, uint64_t now_ms, uint32_t wait_ms) const {
  const bool cut_short = decoder_.state != LinkDecodeState::OutsideFrame && decoder_.count > 0;
  const bool timer = ch.state == LinkChannelState::Open &&
                     (ch.in_flight > 0 || ch.lost_frame || ch.reader_waiting || ch.queued > 0 || cut_short);
  if (!timer) return wait_ms;
  const int64_t left = static_cast<int64_t>(std::max(ch.last_sent_ms, last_byte_ms_) + resend_ms()) -
                       static_cast<int64_t>(now_ms);
  // Due already: the step's tick acts or has nothing to do; either way the
  // next look comes a resend time later, not at once.
  const uint32_t until = left > 0 ? static_cast<uint32_t>(left) : resend_ms();
  return std::min(wait_ms, until);
}

int16_t LinkEngine::tick(LinkChannel& ch, uint64_t now_ms) {
  if (ch.state != LinkChannelState::Open) return 0;
  // Bytes sent and none acknowledged for too long: the switch no longer takes
  // them, however much it still says.
  if (ch.sent_end != ch.acked && since(now_ms, ch.progress_ms) >= static_cast<int64_t>(kLinkGiveUpMs)) {
    err_report<Event::LinkGaveUp>(diag_);
    ch.state = LinkChannelState::Dead;
    return err_fail(diag_, QV_ERR_COMM, kErrLinkRetries);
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
    go_back(ch, LinkGoBack::NoAnswer, now_ms);
    back_off();
    turn_ = LinkTurn::Send;
  } else if (ch.lost_frame || ch.reader_waiting) {
    // A frame of the switch was lost and nothing came since (its repeats, if
    // any, were lost too; a frame whose start flag was lost leaves no trace
    // at all, so a reader waiting in silence counts the same): ask again, or
    // neither side would ever speak.
    ch.answer_due = true;
    err_report<Event::LinkFrameLost>(diag_, static_cast<int>(ch.index), static_cast<int>(ch.rx_expected));
    back_off();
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
  if (ch.answer_due && ch.in_flight > 0 && ch.queued == ch.in_flight) go_back(ch, LinkGoBack::LostAnswer, now_ms);
  fit_frame_payload(ch);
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
  // Only a frame of bytes never sent before is timed: the answer to a frame
  // sent again may be the first sending's.
  ch.frame_new = taken > 0 && static_cast<int32_t>(ch.send_seq - ch.sent_end) >= 0;
  if (taken > 0) {
    if (ch.sent_end == ch.acked) ch.progress_ms = now_ms;  // the give-up counts from the first unacknowledged byte
    ch.in_flight += taken;
    ch.send_seq += taken;
    if (static_cast<int32_t>(ch.send_seq - ch.sent_end) > 0) ch.sent_end = ch.send_seq;
    ++ch.unanswered;
  }
  const uint32_t length = lnk_builddata(f, out);
  const uint32_t line_bytes = line_size(std::span<const uint8_t>(out.data(), length));
  // The line carries this frame and then the switch's answer: no answer to it
  // can come before both have had their line time.
  if (taken > 0 && ch.resent_answer_ms == UINT64_MAX && f.seq == ch.resent_from) ch.resent_answer_ms = now_ms + line_ms(line_bytes + kLinkAnswerBytes, baud);
  losses_.carried(line_bytes);
  if (taken > 0) losses_.payload_sent(taken, line_size(f.payload) - 3);
  return length;
}


uint32_t LinkEngine::resend_floor_ms() const { return line_ms(kLinkMaxLineBytes + 1 + kLinkAnswerBytes, baud); }

uint32_t LinkEngine::resend_ceiling_ms() const { return kLinkResendMs + line_ms(2 * kLinkMaxLineBytes, baud); }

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
