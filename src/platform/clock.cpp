/*
 * Answers both clocks from the seams' test functions when set, else from the system steady clock
 * or std::time.
 */
#include "platform/clock.h"

#include <ctime>

#include "platform/seams.h"

uint64_t plat_steady_ms(const PlatformSeams& seams) {
  // A null seam falls through to the system clock, which is how setting null restores the real
  // one.
  if (const SteadyClockFunction clock = seams.clock) return clock();
  return plat_system_steady_ms();
}

uint32_t plat_wall_seconds(const PlatformSeams& seams) {
  if (const WallClockFunction clock = seams.wall_clock) return clock();
  return static_cast<uint32_t>(std::time(nullptr));
}

void plat_setclock(PlatformSeams& seams, SteadyClockFunction clock) { seams.clock = clock; }

void plat_setwallclock(PlatformSeams& seams, WallClockFunction clock) { seams.wall_clock = clock; }
