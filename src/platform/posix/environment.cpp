/*
 * POSIX answers for the process environment: getenv copied out with truncation, a data directory
 * fixed at build time, and getpid.
 */
#include "platform/environment.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

bool plat_getenv(const char* name, char* out, std::size_t size) {
  const char* v = std::getenv(name);
  if (!v) return false;
  if (out && size > 0) {
    std::size_t n = std::strlen(v);
    // A 10-character value with size 8 keeps 7 characters and the terminator.
    if (n >= size) n = size - 1;
    std::memcpy(out, v, n);
    out[n] = '\0';
  }
  return true;
}

bool plat_installeddir(char* out, std::size_t size) {
#ifdef QV_INSTALLED_DATADIR
  const char* dir = QV_INSTALLED_DATADIR;
  const std::size_t n = std::strlen(dir);
  // An empty or too-long build-time path counts as none.
  if (!out || n == 0 || n >= size) return false;
  std::memcpy(out, dir, n + 1);
  return true;
#else
  (void)out;
  (void)size;
  return false;
#endif
}

unsigned long plat_processid() { return static_cast<unsigned long>(::getpid()); }
