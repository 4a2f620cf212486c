#include "progress.h"

#include <chrono>
#include <cmath>
#include <iterator>
#include <algorithm>

namespace qvcli {

namespace {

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

namespace {
// The library's events that qvcli acts on, by their number in the catalogue.
constexpr int kEventUnconfirmedClose = 1026;  // a link channel closed with bytes the switch did not acknowledge
constexpr int kEventRenamed = 1035;           // a received file's name could not be used: another was
}  // namespace

void Progress::event(int level, int number, const char* text) {
  // What a command acts on is taken whatever is shown.
  if (number == kEventUnconfirmedClose) ++unconfirmed_closes_;
  if (number == kEventRenamed) renamed_.emplace_back(text);
  if (verbosity_ != Verbosity::Verbose) return;
  std::fprintf(out_, "qvcli: [%d] %s\n", level, text);
  std::fflush(out_);
}

void Progress::transfer(bool sending, std::uint64_t done, std::uint64_t total) {
  // -v shows the events instead, -q nothing.
  if (verbosity_ != Verbosity::Normal || total < kProgressThreshold) return;
  const char* what = sending ? "sending" : "receiving";
  // A report that does not go on from the last one starts a transfer of its
  // own (replies fetched one after another), timed from its first report.
  if (!ongoing_ || what_ != what || total != total_ || done < last_done_) {
    finish();
    what_ = what;
    total_ = total;
    first_done_ = done;
    started_ = clock_();
    last_step_ = -1;
  }
  last_done_ = done;
  ongoing_ = done < total;
  show(what, done, total);
}

void Progress::show(const char* what, std::uint64_t done, std::uint64_t total) {
  const int percent = static_cast<int>(done * 100 / total);
  // The bar is redrawn when its percentage moves; each tenth reached is
  // shown once as a line.
  const int step = terminal_ ? percent : percent / 10;
  if (step == last_step_) return;
  last_step_ = step;
  // The pace is that of the bytes since the first report.
  const std::string pace = describe_pace(transfer_pace(done - first_done_, total - first_done_, clock_() - started_));
  if (terminal_) {
    const int filled = percent * kBarWidth / 100;
    // Trailing blanks wipe what a longer line left behind.
    std::fprintf(out_, "\r%-9s [%s%s] %3d%% %llu/%llu bytes  %s   ", what,
                 std::string(static_cast<std::size_t>(filled), '#').c_str(),
                 std::string(static_cast<std::size_t>(kBarWidth - filled), '.').c_str(), percent,
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), pace.c_str());
    bar_open_ = true;
    if (done >= total) finish();
  } else {
    std::fprintf(out_, "qvcli: %s %d%% (%llu of %llu bytes, %s)\n", what, percent, static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total), pace.c_str());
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
