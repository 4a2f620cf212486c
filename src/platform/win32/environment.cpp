// Win32 back end of the environment: the process's own block, which a host
// may have changed with SetEnvironmentVariable after the C runtime started.
#include "platform/environment.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <new>

bool plat_getenv(const char* name, char* out, std::size_t size) {
  if (!name) return false;
  // Asked with no room, the call tells the length with its NUL; 0 when unset.
  const DWORD need = GetEnvironmentVariableA(name, nullptr, 0);
  if (need == 0) return false;
  if (!out || size == 0) return true;
  std::unique_ptr<char[]> value(new (std::nothrow) char[need + 1]);
  if (!value) return false;
  const DWORD n = GetEnvironmentVariableA(name, value.get(), need + 1);
  if (n > need) return false;  // it grew between the two calls
  const std::size_t k = n < size ? n : size - 1;
  std::memcpy(out, value.get(), k);
  out[k] = '\0';
  return true;
}
