#include "link_engine.h"

#include <algorithm>
#include <cmath>

namespace qvs {

namespace {

// The silence a strict engine allows before it goes back on its own.
constexpr int kStrictSilenceMs = 30000;
// The resend time allows this much above the round trip however steady it is.
constexpr double kGranularityMs = 10;
// Line bytes of a frame besides its payload.
constexpr double kFrameOverhead = 36;
constexpr std::size_t kLeastPayload = 32;
constexpr std::size_t kPayloadStep = 16;
// Losses and bytes older than about this many line bytes fade out.
constexpr double kMemoryBytes = 16384;

std::size_t line_size(std::span<const uint8_t> bytes) {
  std::size_t n = 0;
  for (uint8_t b : bytes) n += (b >= 0x80 || b < 0x20 || b == 0x7B || b == 0x7D || b == kLinkStart) ? 2 : 1;
  return n;
}

}  // namespace

LinkEngine::LinkEngine(LinkEngineOptions options) : options_(std::move(options)) {
  std::stable_sort(options_.controls.begin(), options_.controls.end(),
                   [](const LinkControlPlan& a, const LinkControlPlan& b) { return a.after_frames < b.after_frames; });
}

void LinkEngine::receive(std::span<const uint8_t> bytes, int64_t now_ms) {
  if (dead_) return;
  carried(bytes.size());
  for (uint8_t b : bytes) {
    last_heard_ms_ = now_ms;
    const bool flag = decoder_.state() != LinkDecoder::State::AfterMarker && (b & 0x7F) == kLinkStart;
    if (flag) frame_start_ms_ = now_ms;
    // After a bad length or checksum the decoder reads on as if a new frame
    // began, so the rest of one spoiled frame comes out as more bad pieces:
    // they are the same loss, counted and answered once.
    const bool already_bad = bad_since_flag_;
    if (flag) bad_since_flag_ = false;
    switch (decoder_.feed(b)) {
      case LinkDecoder::Result::Nothing: break;
      case LinkDecoder::Result::Frame: on_frame(decoder_.frame(), now_ms); break;
      case LinkDecoder::Result::BadLength:
        if (!already_bad) on_bad_frame({});
        bad_since_flag_ = true;
        break;
      case LinkDecoder::Result::BadChecksum:
        if (!already_bad) on_bad_frame(decoder_.dropped());
        bad_since_flag_ = true;
        break;
      case LinkDecoder::Result::Interrupted:
        if (!already_bad) on_bad_frame(decoder_.dropped());
        break;
    }
    if (dead_) return;
  }
  pump(now_ms);
}

void LinkEngine::on_frame(std::span<const uint8_t> frame, int64_t now_ms) {
  // A fault on request: this frame of the client never arrived intact.
  if (frame.size() != kLinkControlLength && spoiled_ < options_.spoil_count &&
      frame.size() == kLinkMinData + static_cast<std::size_t>(options_.spoil_payload)) {
    ++spoiled_;
    on_bad_frame({});
    return;
  }
  ++stats_.frames_received;
  repeated_since_frame_ = false;
  quiet_repeats_ = 0;
  backoff_ = 0;  // the line answers
  // The client never sends control frames; one that comes is ignored.
  if (frame.size() == kLinkControlLength) return;
  LinkDataFrame data;
  if (link_parse_data(frame, data)) on_data(data, now_ms);
}

// The first frame of a channel that the line spoiled: no answer would ever
// come for it (the client goes back after 30 s but waits for a frame of ours
// before it sends again), so when its header still reads as the start of a
// channel, that channel is taken as opened and answered.
void LinkEngine::claim(std::span<const uint8_t> salvage) {
  if (salvage.size() < kLinkHeader) return;
  const uint8_t* p = salvage.data();
  const uint32_t length = static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
  const uint32_t seq = static_cast<uint32_t>(p[4] | p[5] << 8 | p[6] << 16) | static_cast<uint32_t>(p[7]) << 24;
  const uint32_t ack = static_cast<uint32_t>(p[8] | p[9] << 8 | p[10] << 16) | static_cast<uint32_t>(p[11]) << 24;
  const auto index = static_cast<uint16_t>(p[14] | p[15] << 8);
  if (length <= kLinkMinData || length > kLinkMaxData || seq != 0 || ack != 0 || index >= kLinkChannels) return;
  if (channels_[index].phase != Channel::Phase::Unused) return;
  open(index);
  channels_[index].client_sending = true;
}

void LinkEngine::on_bad_frame(std::span<const uint8_t> salvage) {
  ++stats_.bad_frames;
  spoiled_since_repeat_ = true;
  if (options_.strict) return;  // dropped without a word
  // One lost frame may show up as several bad pieces: one repeat for them
  // all, unless this frame began after our repeat was on the line (the client
  // sent it again and lost it again).
  if (repeated_since_frame_ && (repeat_done_ms_ < 0 || frame_start_ms_ <= repeat_done_ms_)) return;
  lost_frame();
  claim(salvage);
  // A client that is sending waits for our answer; the lost frame was most
  // likely its own, so our last frame goes again and it repeats what we lack.
  bool any = false;
  for (auto& ch : channels_) {
    if ((ch.phase == Channel::Phase::Open || ch.phase == Channel::Phase::Finishing) && ch.client_sending) {
      go_back(ch);
      ch.answer_due = true;
      any = true;
    }
  }
  if (any) {
    repeated_since_frame_ = true;
    repeat_frame_ = frames_made_ + 1;  // the next frame made is the repeat
    repeat_done_ms_ = -1;
    ++stats_.repeats;
  }
}

void LinkEngine::open(uint16_t index) {
  channels_[index] = Channel{};
  channels_[index].phase = Channel::Phase::Open;
  events_.push_back(LinkEvent{LinkEvent::Kind::Opened, index, {}});
}

void LinkEngine::close(uint16_t index) {
  Channel& ch = channels_[index];
  if (ch.phase == Channel::Phase::Open) events_.push_back(LinkEvent{LinkEvent::Kind::Closed, index, {}});
  ch = Channel{};
  ch.phase = Channel::Phase::Ended;
}

void LinkEngine::go_back(Channel& ch) {
  ch.stale = ch.outstanding;
  ch.stale_until = -1;
  ch.in_flight = 0;
  ch.outstanding = 0;
  // The timed frame goes again: its answer could be either sending's.
  if (timing_ && &channels_[timed_channel_] == &ch) timing_ = false;
}

void LinkEngine::on_data(const LinkDataFrame& f, int64_t now_ms) {
  if (f.channel >= kLinkChannels) return;
  Channel& ch = channels_[f.channel];
  // A channel starts with position 0 both ways. Positions never go back
  // within one channel, so 0/0 after bytes were acknowledged is the client's
  // next channel on the same number.
  const bool fresh = f.seq == 0 && f.ack == 0;
  switch (ch.phase) {
    case Channel::Phase::Unused: open(f.channel); break;
    case Channel::Phase::Ended:
      if (!fresh) return;  // a channel told it is dead gets nothing more
      open(f.channel);
      break;
    case Channel::Phase::Open:
    case Channel::Phase::Finishing:
      if (fresh && ch.acked > 0) {
        close(f.channel);
        open(f.channel);
      }
      break;
  }
  if (ch.outstanding > 0) --ch.outstanding;
  // Answers to frames sent before a go-back repeat the old acknowledgement;
  // going back again on each would multiply the frames on the line.
  const bool stale = ch.stale > 0 && (ch.stale_until < 0 || now_ms < ch.stale_until);
  if (stale) --ch.stale;

  // Acknowledgement: a valid one lies between what the client held and the
  // farthest byte we ever sent.
  bool moved = false;
  const uint32_t d = f.ack - ch.acked;
  if (d != 0 && d <= ch.sent_end - ch.acked) {
    ch.tx.erase(ch.tx.begin(), ch.tx.begin() + d);
    ch.in_flight = d < ch.in_flight ? ch.in_flight - d : 0;
    ch.acked = f.ack;
    ch.peer_window = f.window;
    moved = true;
    if (timing_ && timed_channel_ == f.channel && static_cast<int32_t>(f.ack - timed_end_) >= 0) {
      sample_round_trip(now_ms - timed_sent_ms_);
      timing_ = false;
    }
  } else if (d == 0) {
    if (f.window > ch.peer_window) moved = true;  // a shut window opened
    ch.peer_window = f.window;
    if (ch.in_flight > 0 && !stale) {
      // The client did not get what followed its acknowledgement.
      go_back(ch);
      ++stats_.go_backs;
      lost_frame();
      moved = true;
    }
  }

  // Payload: in order, or the new tail of a frame that overlaps what we hold.
  const std::size_t n = f.payload.size();
  if (n > 0) {
    const uint32_t behind = ch.rx_expected - f.seq;
    std::size_t skip = n;
    if (behind == 0) {
      skip = 0;
    } else if (static_cast<int32_t>(behind) > 0 && behind < n) {
      skip = behind;
    }
    if (skip < n) {
      ch.rx_expected += static_cast<uint32_t>(n - skip);
      if (ch.phase == Channel::Phase::Open)
        events_.push_back(LinkEvent{LinkEvent::Kind::Data, f.channel,
                                    std::vector<uint8_t>(f.payload.begin() + static_cast<std::ptrdiff_t>(skip),
                                                         f.payload.end())});
    }
    ch.answer_due = true;  // new or repeated, the client waits for our acknowledgement
  }
  ch.client_sending = n > 0;
  if (moved && sendable(ch) > 0) ch.answer_due = true;
  turn_ = true;  // a data frame from the client gives the turn
}

std::size_t LinkEngine::sendable(const Channel& ch) const {
  const std::size_t unsent = ch.tx.size() - ch.in_flight;
  const std::size_t room = ch.peer_window > ch.in_flight ? ch.peer_window - ch.in_flight : 0;
  return std::min({unsent, payload_, room});
}

bool LinkEngine::awaiting_answer(const Channel& ch) const {
  if (ch.phase != Channel::Phase::Open && ch.phase != Channel::Phase::Finishing) return false;
  return ch.in_flight > 0 || ch.client_sending;
}

// Bytes of a frame have come and its end has not: a start flag alone (as
// the client puts behind each frame) is no frame on its way.
bool LinkEngine::receiving_frame() const {
  return decoder_.state() != LinkDecoder::State::Outside &&
         (!decoder_.partial().empty() || decoder_.state() != LinkDecoder::State::Inside);
}

bool LinkEngine::may_speak_first(int64_t now_ms) const {
  // A frame of the client may be on its way: wait until the line has been
  // quiet for a moment (a frame cut short counts as quiet after a second).
  const bool in_frame = receiving_frame() && now_ms - last_heard_ms_ < resend_ms();
  return !in_frame && now_ms - std::max(last_heard_ms_, last_sent_ms_) >= options_.grace_ms;
}

void LinkEngine::pump(int64_t now_ms) {
  if (options_.strict) {
    // One frame in the turn, for the first channel in rotation with something
    // to say; the turn passes whether it said anything or not.
    for (std::size_t k = 0; k < kLinkChannels && !dead_ && turn_; ++k) {
      const auto index = static_cast<uint16_t>((rr_ + k) % kLinkChannels);
      Channel& ch = channels_[index];
      if (ch.phase != Channel::Phase::Open && ch.phase != Channel::Phase::Finishing) continue;
      const std::size_t n = sendable(ch);
      if (n == 0 && !ch.answer_due) continue;
      send_data(index, n, now_ms);
      turn_ = false;
    }
    turn_ = false;
    for (std::size_t index = 0; index < kLinkChannels && !dead_; ++index) {
      Channel& ch = channels_[index];
      if (ch.phase == Channel::Phase::Finishing && ch.tx.empty()) {
        send_control(static_cast<uint16_t>(index), static_cast<uint8_t>(LinkCommand::SwitchDead), 0, now_ms);
        close(static_cast<uint16_t>(index));
      }
    }
    rr_ = (rr_ + 1) % kLinkChannels;
    return;
  }
  fit_payload();  // a line that got cleaner lets frames grow again
  for (std::size_t k = 0; k < kLinkChannels && !dead_; ++k) {
    const auto index = static_cast<uint16_t>((rr_ + k) % kLinkChannels);
    Channel& ch = channels_[index];
    if (ch.phase != Channel::Phase::Open && ch.phase != Channel::Phase::Finishing) continue;
    while (!dead_ && ch.phase != Channel::Phase::Ended) {
      const std::size_t n = sendable(ch);
      if (ch.answer_due) {
        send_data(index, n, now_ms);
        continue;
      }
      // A second frame in flight only while the client sends nothing (a frame
      // crossing one of its own would make it go back).
      const bool more = n > 0 && (ch.outstanding > 0 ? !ch.client_sending && ch.outstanding < options_.frames_ahead
                                                     : may_speak_first(now_ms));
      if (!more) break;
      send_data(index, n, now_ms);
    }
    if (!dead_ && ch.phase == Channel::Phase::Finishing && ch.tx.empty()) {
      send_control(index, static_cast<uint8_t>(LinkCommand::SwitchDead), 0, now_ms);
      close(index);
    }
  }
  rr_ = (rr_ + 1) % kLinkChannels;
}

void LinkEngine::send_data(uint16_t index, std::size_t n, int64_t now_ms) {
  Channel& ch = channels_[index];
  LinkDataFrame f;
  f.seq = ch.acked + ch.in_flight;
  // Only a frame of bytes never sent before is timed (the answer to one sent
  // again may be the first sending's), one at a time.
  const bool fresh = n > 0 && ch.in_flight >= ch.sent_end - ch.acked;
  ++frames_made_;
  if (fresh && !timing_) {
    timing_ = true;
    timed_channel_ = index;
    timed_end_ = f.seq + static_cast<uint32_t>(n);
    timed_frame_ = frames_made_;
    timed_sent_ms_ = now_ms;  // until the line says when it finished carrying it
  }
  f.ack = ch.rx_expected;
  f.window = static_cast<uint16_t>(kLinkWindow);  // what arrives is kept: the session drains it
  f.channel = index;
  const auto from = ch.tx.begin() + ch.in_flight;
  f.payload.assign(from, from + static_cast<std::ptrdiff_t>(n));
  ch.in_flight += static_cast<uint32_t>(n);
  if (ch.in_flight > ch.sent_end - ch.acked) {
    ch.sent_end = ch.acked + ch.in_flight;
    quiet_repeats_ = 0;  // new bytes: repeats count afresh
  }
  ch.answer_due = false;
  if (n > 0) ++ch.outstanding;  // the client answers every frame that carries bytes
  ch.last_sent_ms = now_ms;
  std::vector<uint8_t> line;
  link_line_encode(link_frame_bytes(f), line);
  // A start flag behind the frame: a receiver that lost bytes of it sees it
  // cut off at once instead of at our next frame.
  if (!options_.strict) line.push_back(kLinkStart);
  if (n >= kLeastPayload)
    expansion_ += (static_cast<double>(line_size(f.payload)) / static_cast<double>(n) - expansion_) / 8;
  carried(line.size());
  stats_.line_bytes_sent += line.size();
  frames_.push_back(std::move(line));
  after_frame_sent(index, now_ms);
}

void LinkEngine::send_control(uint16_t index, uint8_t command, uint32_t parameter, int64_t now_ms) {
  LinkControlFrame f{index, command, parameter};
  std::vector<uint8_t> line;
  link_line_encode(link_frame_bytes(f), line);
  if (!options_.strict) line.push_back(kLinkStart);
  ++frames_made_;
  stats_.line_bytes_sent += line.size();
  frames_.push_back(std::move(line));
  ++stats_.frames_sent;
  last_sent_ms_ = now_ms;
}

void LinkEngine::after_frame_sent(uint16_t index, int64_t now_ms) {
  ++stats_.frames_sent;
  ++data_frames_;
  last_sent_ms_ = now_ms;
  if (options_.dead_after_frames >= 0 && data_frames_ >= static_cast<uint64_t>(options_.dead_after_frames)) {
    dead_ = true;
    return;
  }
  while (next_plan_ < options_.controls.size() && options_.controls[next_plan_].after_frames <= data_frames_) {
    const LinkControlPlan plan = options_.controls[next_plan_++];
    send_control(index, plan.command, plan.parameter, now_ms);
    if (plan.command == static_cast<uint8_t>(LinkCommand::SwitchDead)) {
      close(index);
      return;
    }
  }
}

// Repeats beyond the first few go only to a client that was sending: one that
// only acknowledged may be a host that took its reply and paused, and a pile of
// repeats waiting on its line would make it go back once each when it sends
// its next request.
bool LinkEngine::may_repeat(const Channel& ch) const {
  return awaiting_answer(ch) && (quiet_repeats_ < options_.quiet_resends || ch.client_sending);
}

int64_t LinkEngine::repeat_due() const {
  const int64_t quiet_since = std::max(last_heard_ms_, last_sent_ms_);
  return quiet_since + (quiet_repeats_ < options_.quiet_resends ? repeat_wait_ms() : options_.slow_ms);
}

// While the client sends, the silence after our answer is its own turn: it
// reads the answer and writes its next frame, which on a busy host takes
// longer than the round trip of our frames says. Repeating too early would make
// it go back on a frame that was on its way.
int LinkEngine::repeat_wait_ms() const {
  const int t = resend_ms();
  if (options_.strict) return t;
  for (const auto& ch : channels_) {
    const bool open = ch.phase == Channel::Phase::Open || ch.phase == Channel::Phase::Finishing;
    if (open && ch.client_sending && ch.in_flight == 0) return std::max(t, std::min(options_.client_floor_ms, options_.quiet_ms));
  }
  return t;
}

int LinkEngine::resend_ms() const {
  if (options_.strict) return kStrictSilenceMs;
  const double most = options_.quiet_ms;
  double t = most;
  if (measured_) t = std::min(most, std::max<double>(options_.floor_ms, srtt_ms_ + std::max(kGranularityMs, 4 * rttvar_ms_)));
  return static_cast<int>(std::min(most, std::ldexp(t, backoff_)));
}

void LinkEngine::line_sent(int64_t now_ms) {
  last_sent_ms_ = std::max(last_sent_ms_, now_ms);
  ++frames_carried_;
  if (timing_ && frames_carried_ == timed_frame_) timed_sent_ms_ = now_ms;
  if (frames_carried_ == repeat_frame_) repeat_done_ms_ = now_ms;
}

// RFC 6298's smoothing: the first sample sets the time and half of it as the
// variation; each further one moves them by an eighth and a quarter.
void LinkEngine::sample_round_trip(int64_t rtt_ms) {
  const double r = static_cast<double>(std::max<int64_t>(0, rtt_ms));
  if (!measured_) {
    srtt_ms_ = r;
    rttvar_ms_ = r / 2;
    measured_ = true;
  } else {
    rttvar_ms_ += (std::fabs(srtt_ms_ - r) - rttvar_ms_) / 4;
    srtt_ms_ += (r - srtt_ms_) / 8;
  }
  backoff_ = 0;
  stats_.round_trip_ms = static_cast<uint32_t>(srtt_ms_ + 0.5);
}

void LinkEngine::carried(std::size_t line_bytes) {
  const double keep = std::max(0.0, 1.0 - static_cast<double>(line_bytes) / kMemoryBytes);
  losses_ *= keep;
  exposed_ = exposed_ * keep + static_cast<double>(line_bytes);
}

void LinkEngine::lost_frame() {
  losses_ += 1;
  fit_payload();
}

// The payload with the least line time per delivered byte at the loss rate
// seen. Our frames follow each other on the line (the client's answers come
// the other way meanwhile), so a frame of L bytes takes F = x L + h line
// bytes and is lost with f = 1 - (1 - p)^F. A loss costs the frame, the one
// already sent behind it, and the one the line is carrying when the client's
// answer about the loss arrives (a frame being put on the line is not cut
// off): a byte costs F (1 + 2 f) / ((1 - f) L). On a clean line that is least
// at 230; at one byte in a thousand near 64, at three near 32 (random bytes).
// A frame that waited for its answer would be cheapest larger (144 at one in
// a thousand), but measured on the way down such frames took half as long
// again at three in a thousand.
void LinkEngine::fit_payload() {
  if (options_.strict) return;
  const double p = std::min(0.5, losses_ / exposed_);
  if (!(p > 0)) {
    payload_ = kLinkMaxPayload;
    return;
  }
  const double keep = std::log1p(-p);
  auto cost = [&](double l) {
    const double frame = expansion_ * l + kFrameOverhead;
    const double q = std::exp(frame * keep);
    return frame * (1 + 2 * (1 - q)) / (q * l);
  };
  std::size_t best = kLinkMaxPayload;
  double best_cost = cost(static_cast<double>(best));
  for (std::size_t l = kLeastPayload; l < kLinkMaxPayload; l += kPayloadStep) {
    const double c = cost(static_cast<double>(l));
    if (c < best_cost) {
      best_cost = c;
      best = l;
    }
  }
  payload_ = best;
}

void LinkEngine::tick(int64_t now_ms) {
  if (dead_) return;
  if (options_.strict) {
    // After a long silence, bytes in flight are taken as lost; they go again
    // in the next turn.
    if (now_ms - std::max(last_heard_ms_, last_sent_ms_) >= kStrictSilenceMs) {
      for (auto& ch : channels_) {
        if (ch.in_flight > 0 && (ch.phase == Channel::Phase::Open || ch.phase == Channel::Phase::Finishing)) {
          go_back(ch);
          ch.stale = 0;
        }
      }
    }
    pump(now_ms);
    return;
  }
  // A frame that stopped part-way (bytes lost) may be a channel's first.
  if (receiving_frame() && now_ms - last_heard_ms_ >= resend_ms())
    claim(decoder_.partial());
  if (now_ms >= repeat_due()) {
    bool any = false;
    for (auto& ch : channels_) {
      if (!may_repeat(ch)) continue;
      go_back(ch);
      // Answers to the frames sent before may still be on their way, late:
      // for one more resend time they do not make us go back again.
      ch.stale_until = now_ms + resend_ms();
      ch.answer_due = true;
      any = true;
    }
    if (any) {
      ++quiet_repeats_;
      ++stats_.repeats;
      // The next silence waits twice as long, unless a spoiled frame came
      // since the last repeat: a noisy line is not a slow one, and a longer
      // wait would only leave it idle.
      if (backoff_ < 16 && !spoiled_since_repeat_) ++backoff_;
      spoiled_since_repeat_ = false;
      lost_frame();
    }
  }
  for (auto& ch : channels_) {
    // The client's window is shut and nothing is in flight to reopen it: an
    // empty frame gives it the turn to announce a fresh one.
    const bool open = ch.phase == Channel::Phase::Open || ch.phase == Channel::Phase::Finishing;
    if (open && ch.in_flight == 0 && ch.tx.size() > 0 && sendable(ch) == 0 && now_ms - ch.last_sent_ms >= options_.probe_ms)
      ch.answer_due = true;
  }
  pump(now_ms);
}

int64_t LinkEngine::next_due(int64_t now_ms) const {
  if (dead_) return -1;
  int64_t due = -1;
  auto consider = [&](int64_t t) {
    if (due < 0 || t < due) due = t;
  };
  const int64_t quiet_since = std::max(last_heard_ms_, last_sent_ms_);
  if (options_.strict) {
    for (const auto& ch : channels_) {
      if (ch.phase != Channel::Phase::Open && ch.phase != Channel::Phase::Finishing) continue;
      if (ch.in_flight > 0) consider(quiet_since + kStrictSilenceMs);
      if (ch.phase == Channel::Phase::Finishing && ch.tx.empty()) consider(now_ms);
    }
    return due < 0 ? -1 : std::max(due, now_ms);
  }
  for (const auto& ch : channels_) {
    if (ch.phase != Channel::Phase::Open && ch.phase != Channel::Phase::Finishing) continue;
    if (ch.answer_due) consider(now_ms);
    if (may_repeat(ch)) consider(repeat_due());
    const std::size_t n = sendable(ch);
    if (n > 0 && ch.outstanding == 0) {
      const bool in_frame = receiving_frame();
      consider(in_frame ? last_heard_ms_ + resend_ms() : quiet_since + options_.grace_ms);
    }
    if (ch.in_flight == 0 && ch.tx.size() > 0 && n == 0) consider(ch.last_sent_ms + options_.probe_ms);
  }
  return due < 0 ? -1 : std::max(due, now_ms);
}

void LinkEngine::send(uint16_t channel, std::span<const uint8_t> bytes, int64_t now_ms) {
  if (channel >= kLinkChannels || channels_[channel].phase != Channel::Phase::Open) return;
  channels_[channel].tx.insert(channels_[channel].tx.end(), bytes.begin(), bytes.end());
  if (!dead_) pump(now_ms);
}

void LinkEngine::finish(uint16_t channel, int64_t now_ms) {
  if (channel >= kLinkChannels || channels_[channel].phase != Channel::Phase::Open) return;
  channels_[channel].phase = Channel::Phase::Finishing;
  if (!dead_) pump(now_ms);
}

std::vector<std::vector<uint8_t>> LinkEngine::take_frames() {
  std::vector<std::vector<uint8_t>> out;
  out.swap(frames_);
  return out;
}

std::vector<LinkEvent> LinkEngine::take_events() {
  std::vector<LinkEvent> out;
  out.swap(events_);
  return out;
}

std::size_t LinkEngine::unacknowledged(uint16_t channel) const {
  return channel < kLinkChannels ? channels_[channel].tx.size() : 0;
}

}  // namespace qvs
