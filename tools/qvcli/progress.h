// What qvcli shows while the library works: the chat events turned into a
// progress bar (on a terminal), plain progress lines (elsewhere), every event
// (-v) or nothing (-q). The library tells progress only through event texts,
// so they are read in the wording of the catalogue qvcli ships.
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

  // One chat event.
  void event(int level, const char* text);
  // Ends a bar left open (a transfer that failed part-way).
  void finish();
  // Closes whose last bytes the switch did not acknowledge (the link's
  // event), counted since the start.
  unsigned unconfirmed_closes() const { return unconfirmed_closes_; }
  // Texts of the events that said a received file's name could not be used
  // and which name was used instead; handed over once.
  std::vector<std::string> take_renamed() { return std::exchange(renamed_, {}); }

 private:
  void show(const char* what, unsigned long long done, unsigned long long total);

  std::FILE* out_;
  bool terminal_;
  Verbosity verbosity_;
  SecondsClock clock_;
  bool bar_open_ = false;
  int last_step_ = -1;                  // last percentage drawn, or tenth shown as a line
  unsigned long long send_total_ = 0;   // bytes of the request being sent
  unsigned long long reply_total_ = 0;  // wire bytes of the reply being read
  std::string what_;                    // "sending" or "receiving"
  double started_ = 0;                  // clock reading when the shown transfer began
  std::optional<double> reply_started_;  // when the latest reply began to arrive
  unsigned unconfirmed_closes_ = 0;
  std::vector<std::string> renamed_;
};

// The installed progress display, reached from the library's callback.
void set_progress(Progress* progress);
extern "C" void chat_to_progress(int level, const char* text, int context);

}  // namespace qvcli
