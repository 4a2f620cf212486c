// The line under the switch's side of the serial link: a pseudo-terminal in
// the program, a fake in the tests.
#pragma once

#include <cstdint>
#include <span>

namespace qvs {

class LinkLine {
 public:
  virtual ~LinkLine() = default;
  // Writes every byte; false when the line is gone.
  virtual bool write(std::span<const uint8_t> bytes) = 0;
  // Waits up to timeout_ms for bytes (0: only what is there). The count read,
  // 0 when none came in time, -1 when the line is gone (hung up).
  virtual long read(std::span<uint8_t> buffer, int timeout_ms) = 0;
  // Ends a read that is waiting, from another thread (sessions have bytes to send).
  virtual void wake() {}
};

}  // namespace qvs
