/*
 * Shared plumbing for qvcli's commands. g_context holds the command name, the settings directory
 * and the verbosity, which the error messages and path lookups read. usage_error and failed write
 * to stderr and return exit codes. A scratch directory is registered through set_scratch_dir and
 * removed by clean_up_on_interrupt, both under one mutex. Args::parse sorts arguments into flags,
 * options with values and positionals. Session opens a qvc client on the settings file, routes its
 * event and transfer callbacks into a Progress on stderr, and closes the client when it goes.
 */
#include "cli_common.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "host_system.h"
#include "qvclient.h"

namespace qvcli {

namespace fs = std::filesystem;

Context g_context;

int usage_error(const std::string& message) {
  std::fprintf(stderr, "qvcli: %s\n", message.c_str());
  // With a command set the hint reads "Try 'qvcli init --help'."; without one, "Try 'qvcli
  // --help'.".
  std::fprintf(stderr, "Try 'qvcli %s--help'.\n", g_context.command.empty() ? "" : (g_context.command + " ").c_str());
  return kExitUsage;
}

int failed(const std::string& message) {
  std::fprintf(stderr, "qvcli: %s: %s\n", g_context.command.c_str(), message.c_str());
  return kExitFailed;
}

// Order of precedence: the directory set in g_context, then QVDIR if set and not empty, else ".".
std::string settings_dir() {
  if (!g_context.dir.empty()) return g_context.dir;
  const std::optional<std::string> env = environment_get("QVDIR");
  return env && !env->empty() ? *env : ".";
}

std::string settings_path() { return (fs::path(settings_dir()) / "qvbroker.ini").string(); }

namespace {
std::mutex g_scratch_mutex;
std::string g_scratch_dir;
constexpr int kRemoveTries = 100;
}  // namespace

void set_scratch_dir(const std::string& dir) {
  const std::lock_guard<std::mutex> lock(g_scratch_mutex);
  g_scratch_dir = dir;
}

void clean_up_on_interrupt() {
  std::string dir;
  {
    const std::lock_guard<std::mutex> lock(g_scratch_mutex);
    dir = g_scratch_dir;
  }
  if (!dir.empty()) {
    // The library may create a file there meanwhile; once the directory
    // itself is gone it cannot.
    for (int i = 0; i < kRemoveTries; ++i) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (!fs::exists(dir, ec)) break;
    }
  }
  std::fputs(stderr_is_terminal() ? "\nqvcli: interrupted\n" : "qvcli: interrupted\n", stderr);
  std::fflush(stderr);
}

bool verbose() { return g_context.verbosity == Verbosity::Verbose; }

bool Args::parse(const std::vector<std::string>& flags, const std::vector<std::string>& with_value,
                 std::vector<std::string>* positional,
                 const std::function<void(const std::string&, const std::string&)>& take) {
  for (std::size_t i = 0; i < args_.size(); ++i) {
    const std::string& a = args_[i];
    // A lone "-" counts as positional. Options must match exactly, so "--x=v" is reported as
    // unknown. The word after an option that takes a value is used even if it starts with '-'. On
    // an error, take has already been called for the earlier options.
    if (a.size() > 1 && a[0] == '-') {
      if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
        take(a, "");
      } else if (std::find(with_value.begin(), with_value.end(), a) != with_value.end()) {
        if (i + 1 >= args_.size()) {
          error_ = a + " needs a value";
          return false;
        }
        take(a, args_[++i]);
      } else {
        error_ = "unknown option " + a;
        return false;
      }
    } else {
      positional->push_back(a);
    }
  }
  return true;
}

namespace {

void QV_CALL event_to_progress(int level, int number, const char* text, void* user) {
  // A null text reaches Progress as an empty string.
  static_cast<Progress*>(user)->event(level, number, text != nullptr ? text : "");
}

int QV_CALL numbers_to_progress(int direction, unsigned long long done, unsigned long long total, void* user) {
  static_cast<Progress*>(user)->transfer(direction == QVC_SENDING, done, total);
  return 0;
}

}  // namespace

Session::Session() : progress_(stderr, stderr_is_terminal(), g_context.verbosity) {}

Session::~Session() {
  qvc_close(client_);
  progress_.finish();
}

int Session::start() { return open() == 0 ? kExitOk : start_failed(); }

int Session::open() {
  // The result is passed on unchanged. Callbacks are registered whenever a client came back, even
  // from a failed open, and they point at progress_, which lives as long as this Session.
  const int result = qvc_open(settings_path().c_str(), &client_);
  // A client comes back from a failed open too, to tell why.
  if (client_ != nullptr) {
    qvc_setevents(client_, event_to_progress, &progress_);
    qvc_setprogress(client_, numbers_to_progress, &progress_);
  }
  return result;
}

int Session::start_failed() {
  failed();
  std::fprintf(stderr, "qvcli: %s: the settings file %s cannot be opened; 'qvcli init' writes one\n",
               g_context.command.c_str(), settings_path().c_str());
  return kExitFailed;
}

bool Session::read_reply(unsigned* reference, std::string* payload) {
  // The reply's size first, then a buffer that holds it: one reading,
  // whatever the size.
  qvc_reply reply{};
  // A nonzero result from either call gives false. received can be less than the announced size,
  // and resize trims the payload to it.
  if (qvc_replyinfo(client_, &reply) != 0) return false;
  payload->assign(reply.size, '\0');
  unsigned received = 0;
  if (qvc_get(client_, payload->data(), static_cast<unsigned>(payload->size()), &received, reference) != 0)
    return false;
  payload->resize(received);
  return true;
}

qvc_errorinfo Session::error() const {
  // Without a client (an open that found no memory) it says "no client".
  qvc_errorinfo e{};
  qvc_error(client_, &e);
  return e;
}

int Session::failed() {
  // Progress output is ended before the error lines are written.
  progress_.finish();
  const qvc_errorinfo e = error();
  // The switch's own refusal carries its status; the library's error its
  // class and the number of its text.
  if (e.error_class == QVC_ERR_REMOTE)
    std::fprintf(stderr, "qvcli: %s: %s (switch status %d)\n", g_context.command.c_str(), e.text, e.switch_status);
  else
    std::fprintf(stderr, "qvcli: %s: %s (result %d, code %d)\n", g_context.command.c_str(), e.text, e.error_class,
                 e.code);
  return kExitFailed;
}

void Session::pause() { progress_.finish(); }

}  // namespace qvcli
