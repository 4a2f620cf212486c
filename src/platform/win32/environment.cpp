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

// The folder of the DLL itself: an installed library keeps its data beside it.
bool plat_installeddir(char* out, std::size_t size) {
  if (!out || size == 0) return false;
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&plat_installeddir), &self))
    return false;
  char path[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  path[n] = '\0';
  char* cut = nullptr;
  for (char* p = path; *p != '\0'; ++p)
    if (*p == '\\' || *p == '/') cut = p;
  if (!cut) return false;
  *cut = '\0';
  const std::size_t k = static_cast<std::size_t>(cut - path);
  if (k == 0 || k >= size) return false;
  std::memcpy(out, path, k + 1);
  return true;
}

unsigned long plat_processid() { return static_cast<unsigned long>(GetCurrentProcessId()); }
