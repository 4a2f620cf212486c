/*
 * Keeps one armed file failure in the seams. A counted failure lets calls of its step pass and
 * fails only the last; a byte-counted one passes its budget, then keeps failing.
 */
#include "platform/file_fault.h"

#include "platform/files.h"

void plat_failfile_after(PlatformSeams& seams, FileStep step, unsigned calls, int os_error) {
  seams.file_fault = calls == 0 ? FileFault{} : FileFault{.step = step, .calls = calls, .os_error = os_error};
}

void plat_failfile_afterbytes(PlatformSeams& seams, FileStep step, uint64_t bytes, int os_error) {
  seams.file_fault = FileFault{.step = step, .bytes = bytes, .os_error = os_error};
}

int plat_filefault(PlatformSeams& seams, FileStep step, std::size_t* n) {
  FileFault& fault = seams.file_fault;
  if (fault.step == FileStep::None || fault.step != step) return 0;
  const int os_error = fault.os_error;
  if (fault.calls > 0) {
    if (--fault.calls > 0) return 0;
    fault = FileFault{};  // a counted failure happens once
    if (n) *n = 0;
    return os_error;
  }
  // Counted in bytes: what is left passes, and the failure stays.
  const std::size_t want = n ? *n : 0;
  if (want <= fault.bytes) {
    fault.bytes -= want;
    return 0;
  }
  *n = static_cast<std::size_t>(fault.bytes);
  fault.bytes = 0;
  return os_error;
}
