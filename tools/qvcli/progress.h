// What qvcli shows while the library works: the library's progress numbers
// as a progress bar (on a terminal) or plain progress lines (elsewhere), every
// event (-v) or nothing (-q).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvcli {

enum class Verbosity { Quiet, Normal, Verbose };

// Transfers smaller than this pass without a progress display: a short
// message is quiet.
inline constexpr unsigned long long kProgressThreshold = 64 * 1024;

// The pace of a transfer from what it has done so far: its mean rate, and
// the time left at that rate (none while nothing has moved to judge by).
struct Pace {
  double bytes_per_second = 0;
  std::optional<double> seconds_left;
};
Pace transfer_pace(std::uint64_t done, std::uint64_t total, double elapsed_seconds);

// "1.5 MiB/s, 0:12 left", "--- B/s, --:-- left" before there is a pace.
std::string describe_pace(const Pace& pace);

// Seconds on some steady clock; a test passes its own.
using SecondsClock = std::function<double()>;
double steady_seconds();

class Progress {
 public:
  Progress(std::FILE* out, bool terminal, Verbosity verbosity, SecondsClock clock = steady_seconds)
      : out_(out), terminal_(terminal), verbosity_(verbosity), clock_(std::move(clock)) {}

  // One event of the library: its level, its number in the catalogue and
  // its text.
  void event(int level, int number, const char* text);
  // How far a payload is: sending (true) or receiving, its bytes done and in
  // all.
  void transfer(bool sending, std::uint64_t done, std::uint64_t total);
  // Ends a bar left open (a transfer that failed part-way).
  void finish();
  // Closes whose last bytes the switch did not acknowledge (the link's
  // event 1026), counted since the start.
  unsigned unconfirmed_closes() const { return unconfirmed_closes_; }
  // Texts of the events that said a received file's name could not be used
  // and which name was used instead; handed over once.
  std::vector<std::string> take_renamed() { return std::exchange(renamed_, {}); }

 private:
  void show(const char* what, std::uint64_t done, std::uint64_t total);

  std::FILE* out_;
  bool terminal_;
  Verbosity verbosity_;
  SecondsClock clock_;
  bool bar_open_ = false;
  int last_step_ = -1;        // last percentage drawn, or tenth shown as a line
  bool ongoing_ = false;      // a transfer has been shown and has not reached its end
  std::string what_;          // "sending" or "receiving"
  std::uint64_t last_done_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t first_done_ = 0;  // bytes done at the transfer's first report
  double started_ = 0;            // clock reading at that report
  unsigned unconfirmed_closes_ = 0;
  std::vector<std::string> renamed_;
};

}  // namespace qvcli
