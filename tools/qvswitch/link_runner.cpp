#include "link_runner.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <thread>

#include "link_channel_stream.h"
#include "link_fd_line.h"
#include "switch_state.h"

namespace qvs {

namespace {

// The engine's options with the least resend time the line's speed allows:
// the line time of an empty answer and a margin for the two ends' scheduling.
// The silence counts from the moment the paced line finished carrying our
// frame, or from the last byte heard, so our own frame's line time is behind
// it already.
LinkEngineOptions engine_options(const LinkOptions& options) {
  LinkEngineOptions e = options.engine;
  if (options.baud > 0) {
    constexpr long kBytes = 2 * static_cast<long>(kLinkMinData) + 3;
    constexpr long kMarginMs = 10;
    e.floor_ms = static_cast<int>((kBytes * 10 * 1000 + options.baud - 1) / options.baud + kMarginMs);
    // While the client sends: the longest frame, the flag behind it and an
    // empty answer, as long as the client may take to turn round.
    constexpr long kTurnBytes = (2 * static_cast<long>(kLinkMaxData) + 2) + 1 + kBytes;
    e.client_floor_ms = static_cast<int>((kTurnBytes * 10 * 1000 + options.baud - 1) / options.baud);
  }
  return e;
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What a session's thread needs; the runner keeps it until the thread is joined.
struct ChannelSession {
  std::shared_ptr<LinkChannelStream> stream;
  bool finished = false;  // the engine was told the session ended
};

class LinkRunner {
 public:
  LinkRunner(LinkLine& line, const LinkOptions& options, SwitchState& state, const std::atomic<bool>& stop)
      : line_(line),
        options_(options),
        state_(state),
        stop_(stop),
        engine_(engine_options(options)),
        noise_out_(options.noise, 1),
        noise_in_(options.noise, 2),
        byte_us_(options.baud > 0 ? 10'000'000.0 / static_cast<double>(options.baud) : 0) {}

  LinkReport run() {
    LinkReport report;
    bool gone = false;
    while (!state_.stopping && !stop_ && !gone) {
      const int64_t now = now_us();
      feed_due(now);
      collect_sessions(now);
      engine_.tick(now / 1000);
      handle_events();
      for (auto& frame : engine_.take_frames()) {
        if (!put(frame)) {
          gone = true;
          break;
        }
        engine_.line_sent(now_us() / 1000);
      }
      handle_events();  // a frame may have ended a channel
      if (!gone) gone = !wait_for_line();
    }
    report.end = gone ? LinkReport::End::LineGone : LinkReport::End::Stopped;
    for (auto& [index, session] : sessions_) session.stream->close_input();
    for (auto& t : threads_) t.join();
    report.stats = engine_.stats();
    report.noise_sent = noise_out_.counts();
    report.noise_received = noise_in_.counts();
    report.line_bytes_received = bytes_received_;
    return report;
  }

 private:
  // Bytes the line has delivered by now go to the engine.
  void feed_due(int64_t now) {
    std::vector<uint8_t> due;
    while (!incoming_.empty() && incoming_.front().first <= now) {
      due.push_back(incoming_.front().second);
      incoming_.pop_front();
    }
    if (!due.empty()) engine_.receive(due, now / 1000);
  }

  void collect_sessions(int64_t now) {
    for (auto& [index, session] : sessions_) {
      const auto out = session.stream->take_output();
      if (!out.empty()) engine_.send(index, out, now / 1000);
      if (!session.finished && session.stream->ended()) {
        session.finished = true;
        engine_.finish(index, now / 1000);
      }
    }
  }

  void handle_events() {
    for (auto& ev : engine_.take_events()) {
      switch (ev.kind) {
        case LinkEvent::Kind::Opened: open(ev.channel); break;
        case LinkEvent::Kind::Data:
          if (auto it = sessions_.find(ev.channel); it != sessions_.end()) it->second.stream->deliver(ev.bytes);
          break;
        case LinkEvent::Kind::Closed:
          if (auto it = sessions_.find(ev.channel); it != sessions_.end()) {
            it->second.stream->close_input();
            sessions_.erase(it);
          }
          break;
      }
    }
  }

  void open(uint16_t index) {
    if (auto it = sessions_.find(index); it != sessions_.end()) it->second.stream->close_input();
    auto stream = std::make_shared<LinkChannelStream>([this] { line_.wake(); });
    sessions_[index] = ChannelSession{stream, false};
    state_.note([&] { ++state_.accepted; });
    SwitchState* st = &state_;
    threads_.emplace_back([st, stream] {
      run_session_on(*st, *stream);
      stream->mark_ended();
      st->note([&] { ++st->closed; });
    });
  }

  // One frame out, noisy and paced when asked; false when the line is gone.
  bool put(const std::vector<uint8_t>& frame) {
    const std::vector<uint8_t> bytes = options_.noise.any() ? noise_out_.apply(frame, true) : frame;
    if (byte_us_ <= 0) return line_.write(bytes);
    // The far end gets each piece when the line has carried it.
    const std::size_t piece = std::max<std::size_t>(1, static_cast<std::size_t>(2000.0 / byte_us_));
    double at = static_cast<double>(std::max(now_us(), send_free_us_));
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
      const std::size_t n = std::min(piece, bytes.size() - i);
      at += byte_us_ * static_cast<double>(n);
      if (!wait_until(static_cast<int64_t>(at))) return false;
      if (!line_.write(std::span<const uint8_t>(bytes).subspan(i, n))) return false;
    }
    send_free_us_ = static_cast<int64_t>(at);
    return true;
  }

  // Reads what comes while waiting for `until`; false when the line is gone.
  bool wait_until(int64_t until) {
    for (int64_t now = now_us(); now < until; now = now_us()) {
      const int64_t left = until - now;
      if (left < 1000) {
        std::this_thread::sleep_for(std::chrono::microseconds(left));
        break;
      }
      if (!read_line(static_cast<int>(left / 1000))) return false;
    }
    return true;
  }

  // Waits for line bytes, session output or the engine's next timer.
  bool wait_for_line() {
    const int64_t now = now_us();
    int64_t wait = 100'000;  // looks at `stopping` this often
    const int64_t due = engine_.next_due(now / 1000);
    if (due >= 0) wait = std::min(wait, due * 1000 + 1000 - now);
    if (!incoming_.empty()) wait = std::min(wait, incoming_.front().first - now);
    if (wait >= 1000) return read_line(static_cast<int>(wait / 1000));
    // Less than a millisecond (the next paced byte): take what is there, then sleep.
    if (!read_line(0)) return false;
    if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
    return true;
  }

  bool read_line(int timeout_ms) {
    uint8_t buf[4096];
    const long got = line_.read(buf, timeout_ms);
    if (got < 0) return false;
    if (got == 0) return true;
    bytes_received_ += static_cast<uint64_t>(got);
    const auto chunk = std::span<const uint8_t>(buf, static_cast<std::size_t>(got));
    const std::vector<uint8_t> bytes =
        options_.noise.any() ? noise_in_.apply(chunk, false) : std::vector<uint8_t>(chunk.begin(), chunk.end());
    // Paced, each byte is there when the line has carried it after the one before.
    const int64_t now = now_us();
    for (uint8_t b : bytes) {
      if (byte_us_ > 0) receive_free_us_ = std::max(receive_free_us_, static_cast<double>(now)) + byte_us_;
      incoming_.emplace_back(byte_us_ > 0 ? static_cast<int64_t>(receive_free_us_) : now, b);
    }
    return true;
  }

  LinkLine& line_;
  const LinkOptions& options_;
  SwitchState& state_;
  const std::atomic<bool>& stop_;
  LinkEngine engine_;
  LinkNoise noise_out_;
  LinkNoise noise_in_;
  double byte_us_;
  int64_t send_free_us_ = 0;
  double receive_free_us_ = 0;
  std::deque<std::pair<int64_t, uint8_t>> incoming_;
  std::map<uint16_t, ChannelSession> sessions_;
  std::vector<std::thread> threads_;
  uint64_t bytes_received_ = 0;
};

}  // namespace

LinkReport run_link(LinkLine& line, const LinkOptions& options, SwitchState& state, const std::atomic<bool>& stop) {
  return LinkRunner(line, options, state, stop).run();
}

LinkReport run_serial_link(int fd, const LinkOptions& options, SwitchState& state, const std::atomic<bool>& stop) {
  FdLine line(fd);
  return run_link(line, options, state, stop);
}

}  // namespace qvs
