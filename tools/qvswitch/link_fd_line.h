// A link line on a file descriptor (the master side of a pseudo-terminal).
#pragma once

#include "link_line.h"

namespace qvs {

class FdLine : public LinkLine {
 public:
  // The descriptor stays the caller's.
  explicit FdLine(int fd);
  ~FdLine() override;
  FdLine(const FdLine&) = delete;
  FdLine& operator=(const FdLine&) = delete;

  bool write(std::span<const uint8_t> bytes) override;
  long read(std::span<uint8_t> buffer, int timeout_ms) override;
  void wake() override;

 private:
  int fd_;
  int wake_[2] = {-1, -1};  // a pipe: one byte in it ends a wait
};

}  // namespace qvs
