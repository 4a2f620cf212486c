// What every qvcli command shares: the settings directory, what is shown,
// exit statuses, argument parsing and the library session.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "number_text.h"
#include "progress.h"
#include "qvclient.h"

namespace qvcli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct Context {
  std::string dir;  // from --dir; empty: QVDIR or the current directory
  Verbosity verbosity = Verbosity::Normal;
  std::string command;
};
extern Context g_context;

// Each prints its message on standard error and returns the exit status.
int usage_error(const std::string& message);
int failed(const std::string& message);

std::string settings_dir();
std::string settings_path();
bool verbose();

// A working directory of qvcli's own (empty: none), removed with all it
// holds when an interrupt ends qvcli: the library may have a partial file
// open there.
void set_scratch_dir(const std::string& dir);
// Runs on the interrupt's own thread, just before qvcli ends.
void clean_up_on_interrupt();

// Walks a command's arguments: options with and without a value, and
// positional arguments. An unknown option is a usage error.
class Args {
 public:
  explicit Args(const std::vector<std::string>& args) : args_(args) {}
  // Calls take(name, "") for the flags, take(name, value) for options that
  // take a value; collects the rest in positional.
  bool parse(const std::vector<std::string>& flags, const std::vector<std::string>& with_value,
             std::vector<std::string>* positional,
             const std::function<void(const std::string&, const std::string&)>& take);
  const std::string& error() const { return error_; }

 private:
  const std::vector<std::string>& args_;
  std::string error_;
};

// qvcli's client of the library, opened on the settings file, with the
// events and the progress going to the display. The destructor closes it.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // 0, or the exit status of a failed start (explained on standard error).
  int start();
  // qvc_open's own result; start_failed explains a failure and gives the
  // exit status.
  int open();
  int start_failed();
  qvc_client* client() const { return client_; }
  // Reads the reply to the last request whole: its reference (reference may
  // be null) and its payload. False on a failure (the client's error tells
  // it).
  bool read_reply(unsigned* reference, std::string* payload);
  // The error of the client's last call.
  qvc_errorinfo error() const;
  // Explains the last call's failure on standard error and gives the exit
  // status.
  int failed();
  // Ends a progress bar before the command prints.
  void pause();
  // What the library's events told so far.
  Progress& progress() { return progress_; }

 private:
  Progress progress_;
  qvc_client* client_ = nullptr;
};

}  // namespace qvcli
