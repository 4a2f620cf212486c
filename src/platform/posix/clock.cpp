#include "platform/clock.h"

#include <time.h>

uint64_t plat_system_steady_ms() {
  // CLOCK_MONOTONIC is never set or stepped; only its rate is slewed.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}
