// POSIX and Windows versions of host_system.h, side by side: each is a line
// or two.
#include "host_system.h"

#ifdef _WIN32
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>

#  include <vector>
#else
#  include <unistd.h>

#  include <cstdlib>
#endif

namespace qvcli {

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

void environment_set(const char* name, const std::string& value) { SetEnvironmentVariableA(name, value.c_str()); }

#else

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<std::string> environment_get(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void environment_set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

#endif

}  // namespace qvcli
