// POSIX and Windows versions of host_system.h, side by side.
#include "host_system.h"

#ifdef _WIN32
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>

#  include <fstream>
#  include <vector>
#else
#  include <fcntl.h>
#  include <pthread.h>
#  include <signal.h>
#  include <sys/stat.h>
#  include <unistd.h>

#  include <cerrno>
#  include <cstdlib>
#  include <thread>
#endif

#include <filesystem>

namespace qvcli {

namespace {
void (*g_interrupt_cleanup)() = nullptr;
}  // namespace

#ifdef _WIN32

// A console answers GetConsoleMode; a pipe, a file or NUL does not (the C
// runtime's _isatty counts NUL as a terminal).
bool stderr_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::optional<std::string> environment_get(const char* name) {
  const DWORD need = GetEnvironmentVariableA(name, nullptr, 0);
  if (need == 0) return std::nullopt;
  std::vector<char> value(need, '\0');
  const DWORD got = GetEnvironmentVariableA(name, value.data(), need);
  if (got == 0 || got >= need) return std::nullopt;
  return std::string(value.data(), got);
}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool process_running(long pid) {
  const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(h, &code) != 0 && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

std::string installed_data_dir() {
  std::vector<char> path(MAX_PATH * 4, '\0');
  const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return "";
  return std::filesystem::path(std::string(path.data(), n)).parent_path().string();
}

WriteOutcome write_private_file(const std::string& path, const std::string& text, bool replace) {
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, replace ? CREATE_ALWAYS : CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_EXISTS ? WriteOutcome::Exists : WriteOutcome::Failed;
  DWORD written = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
                  written == text.size() && FlushFileBuffers(h) != 0;
  CloseHandle(h);
  return ok ? WriteOutcome::Written : WriteOutcome::Failed;
}

MoveOutcome move_without_replacing(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail.
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0) return MoveOutcome::Moved;
  const DWORD e = GetLastError();
  return e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS ? MoveOutcome::Exists : MoveOutcome::Failed;
}

// MOVEFILE_WRITE_THROUGH has made the move itself durable.
bool flush_directory(const std::string&) { return true; }

namespace {
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  // Windows runs this on a thread of its own.
  if (g_interrupt_cleanup != nullptr) g_interrupt_cleanup();
  ExitProcess(130);
  return TRUE;
}
}  // namespace

void handle_interrupts(void (*cleanup)()) {
  g_interrupt_cleanup = cleanup;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

#else

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<std::string> environment_get(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

long process_id() { return static_cast<long>(::getpid()); }

bool process_running(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string installed_data_dir() {
#  ifdef QV_CLI_INSTALLED_DATADIR
  return QV_CLI_INSTALLED_DATADIR;
#  else
  return "";
#  endif
}

WriteOutcome write_private_file(const std::string& path, const std::string& text, bool replace) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return errno == EEXIST ? WriteOutcome::Exists : WriteOutcome::Failed;
  // A file that existed keeps its old mode through open: narrow it too.
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::size_t at = 0; ok && at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok ? WriteOutcome::Written : WriteOutcome::Failed;
}

MoveOutcome move_without_replacing(const std::string& from, const std::string& to) {
  // A hard link fails on an existing name where rename would replace it.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return MoveOutcome::Moved;
  }
  if (errno == EEXIST) return MoveOutcome::Exists;
  if (errno != EPERM && errno != ENOTSUP) return MoveOutcome::Failed;
  // A file system without hard links: a rename after a look, which only a
  // file created in between could defeat.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return MoveOutcome::Exists;
  return ::rename(from.c_str(), to.c_str()) == 0 ? MoveOutcome::Moved : MoveOutcome::Failed;
}

bool flush_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // A file system that has no flush of a directory (EINVAL, ENOTSUP) writes
  // its entries with the data or not at all: nothing more can be done, and the
  // move counts as done, as the library counts its own.
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
  ::close(fd);
  return ok;
}

void handle_interrupts(void (*cleanup)()) {
  g_interrupt_cleanup = cleanup;
  // The signals wait for a thread of their own, so that the clean-up runs as
  // ordinary code rather than in a signal handler, while the library keeps
  // the main thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([set] {
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    if (g_interrupt_cleanup != nullptr) g_interrupt_cleanup();
    ::_exit(128 + signal_number);
  }).detach();
}

#endif

}  // namespace qvcli
