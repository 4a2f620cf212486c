// Setting and clearing environment variables from tests, on both systems.
// On Windows the library reads the process's own environment block, which
// is what SetEnvironmentVariable changes (the C runtime's _putenv would
// drop a variable set to the empty text).
#pragma once

#include <optional>
#include <string>

#ifdef _WIN32
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#  include <vector>
#else
#  include <cstdlib>
#endif

namespace test_env {

inline void set(const char* name, const std::string& value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset(const char* name) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, nullptr);
#else
  ::unsetenv(name);
#endif
}

inline std::optional<std::string> get(const char* name) {
#ifdef _WIN32
  const DWORD need = GetEnvironmentVariableA(name, nullptr, 0);
  if (need == 0) return std::nullopt;
  std::vector<char> value(need + 1, '\0');
  GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
  return std::string(value.data());
#else
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
#endif
}

}  // namespace test_env
