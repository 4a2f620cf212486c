#include "progress.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <algorithm>

namespace qvcli {

namespace {

Progress* g_progress = nullptr;
constexpr int kBarWidth = 30;

}  // namespace

Pace transfer_pace(std::uint64_t done, std::uint64_t total, double elapsed_seconds) {
  Pace pace;
  if (done >= total) {
    pace.seconds_left = 0.0;
    if (elapsed_seconds > 0) pace.bytes_per_second = static_cast<double>(done) / elapsed_seconds;
    return pace;
  }
  // Nothing moved yet, or no time to measure it over: no pace to tell.
  if (done == 0 || !(elapsed_seconds > 0)) return pace;
  pace.bytes_per_second = static_cast<double>(done) / elapsed_seconds;
  pace.seconds_left = static_cast<double>(total - done) / pace.bytes_per_second;
  return pace;
}

std::string describe_pace(const Pace& pace) {
  char rate[32];
  if (pace.bytes_per_second > 0) {
    static const char* const kUnits[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
    double value = pace.bytes_per_second;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
      value /= 1024;
      ++unit;
    }
    std::snprintf(rate, sizeof rate, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
  } else {
    std::snprintf(rate, sizeof rate, "--- B/s");
  }
  char left[32];
  if (pace.seconds_left) {
    // Whole seconds, rounded up: "0:00 left" only when done.
    const double capped = std::min(*pace.seconds_left, 359999.0);
    const auto s = static_cast<long>(std::ceil(capped));
    if (s >= 3600)
      std::snprintf(left, sizeof left, "%ld:%02ld:%02ld left", s / 3600, s / 60 % 60, s % 60);
    else
      std::snprintf(left, sizeof left, "%ld:%02ld left", s / 60, s % 60);
  } else {
    std::snprintf(left, sizeof left, "--:-- left");
  }
  return std::string(rate) + ", " + left;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void set_progress(Progress* progress) { g_progress = progress; }

extern "C" void chat_to_progress(int level, const char* text, int /*context*/) {
  if (g_progress != nullptr) g_progress->event(level, text != nullptr ? text : "");
}

void Progress::event(int level, const char* text) {
  // What a command acts on is taken whatever is shown.
  unsigned channel = 0;
  unsigned long long outstanding = 0;
  int matched_to = -1;  // sscanf stops counting at the last conversion: the text after it is checked apart
  if (std::sscanf(text, "Link channel %u closed with %llu bytes the switch did not acknowledge%n", &channel,
                  &outstanding, &matched_to) == 2 &&
      matched_to >= 0 && text[matched_to] == '\0')
    ++unconfirmed_closes_;
  if (std::strstr(text, " cannot be used here: the document is stored as ") != nullptr) renamed_.push_back(text);
  if (verbosity_ == Verbosity::Quiet) return;
  if (verbosity_ == Verbosity::Verbose) {
    std::fprintf(out_, "qvcli: [%d] %s\n", level, text);
    std::fflush(out_);
    return;
  }
  // "Sending: P% (D of T bytes)": a payload going out.
  double percent = 0;
  unsigned long long done = 0, total = 0, read = 0, still = 0, frame = 0, size = 0;
  if (std::sscanf(text, "Sending: %lf%% (%llu of %llu bytes)", &percent, &done, &total) == 3) {
    send_total_ = total;
    show("sending", done, total);
    return;
  }
  // "Reply received: frame length F, data size S": a new reply starts, so
  // the switch has taken the whole request (the last bytes of a payload are
  // handed over without an event of their own).
  if (std::sscanf(text, "Reply received: frame length %llu, data size %llu", &frame, &size) == 2) {
    if (send_total_ != 0) show("sending", send_total_, send_total_);
    send_total_ = 0;
    reply_total_ = 0;
    // Each reply is a transfer of its own, timed from its arrival.
    finish();
    what_.clear();
    reply_started_ = clock_();
    return;
  }
  // "Reply data: N bytes read, R bytes still to come": R counts the N just read.
  if (std::sscanf(text, "Reply data: %llu bytes read, %llu bytes still to come", &read, &still) == 2) {
    if (reply_total_ == 0) reply_total_ = still > read ? still : read;
    const unsigned long long left = still > read ? still - read : 0;
    show("receiving", reply_total_ - (left < reply_total_ ? left : reply_total_), reply_total_);
  }
}

void Progress::show(const char* what, unsigned long long done, unsigned long long total) {
  if (total < kProgressThreshold) return;
  if (what_ != what) {
    finish();
    what_ = what;
    last_step_ = -1;
    started_ = what_ == "receiving" && reply_started_ ? *reply_started_ : clock_();
  }
  const int percent = static_cast<int>(done * 100 / total);
  // The bar is redrawn when its percentage moves; each tenth reached is
  // shown once as a line.
  const int step = terminal_ ? percent : percent / 10;
  if (step == last_step_) return;
  last_step_ = step;
  const std::string pace = describe_pace(transfer_pace(done, total, clock_() - started_));
  if (terminal_) {
    const int filled = percent * kBarWidth / 100;
    // Trailing blanks wipe what a longer line left behind.
    std::fprintf(out_, "\r%-9s [%s%s] %3d%% %llu/%llu bytes  %s   ", what,
                 std::string(static_cast<std::size_t>(filled), '#').c_str(),
                 std::string(static_cast<std::size_t>(kBarWidth - filled), '.').c_str(), percent, done, total,
                 pace.c_str());
    bar_open_ = true;
    if (done >= total) finish();
  } else {
    std::fprintf(out_, "qvcli: %s %d%% (%llu of %llu bytes, %s)\n", what, percent, done, total, pace.c_str());
  }
  std::fflush(out_);
}

void Progress::finish() {
  if (bar_open_) {
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  bar_open_ = false;
}

}  // namespace qvcli
