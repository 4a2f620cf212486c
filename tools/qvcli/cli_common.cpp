#include "cli_common.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "host_system.h"
#include "qvapi.h"

namespace qvcli {

namespace fs = std::filesystem;

Context g_context;

int usage_error(const std::string& message) {
  std::fprintf(stderr, "qvcli: %s\n", message.c_str());
  std::fprintf(stderr, "Try 'qvcli %s--help'.\n", g_context.command.empty() ? "" : (g_context.command + " ").c_str());
  return kExitUsage;
}

int failed(const std::string& message) {
  std::fprintf(stderr, "qvcli: %s: %s\n", g_context.command.c_str(), message.c_str());
  return kExitFailed;
}

// A failure the library reported: its own error text.
int library_failed(int result) {
  std::fprintf(stderr, "qvcli: %s: %s (result %d)\n", g_context.command.c_str(), qv_errormsg(), result);
  return kExitFailed;
}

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

Session::Session() : progress_(stderr, stderr_is_terminal(), g_context.verbosity) {
  set_progress(&progress_);
  qv_setchat(chat_to_progress);
}

Session::~Session() {
  qv_end();
  progress_.finish();
  qv_setchat(nullptr);
  set_progress(nullptr);
}

int Session::start() {
  const int result = init_library();
  return result == 0 ? kExitOk : start_failed(result);
}

int Session::init_library() { return qv_init(); }

int Session::start_failed(int result) {
  progress_.finish();
  std::fprintf(stderr,
               "qvcli: %s: %s (result %d)\nqvcli: the settings file %s cannot be opened; 'qvcli init' writes one\n",
               g_context.command.c_str(), qv_errormsg(), result, settings_path().c_str());
  return kExitFailed;
}

void Session::pause() { progress_.finish(); }

}  // namespace qvcli
