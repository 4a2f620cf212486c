#include "platform/clock.h"

#include <ctime>

#include "platform/seams.h"

uint64_t plat_steady_ms() {
  if (const SteadyClockFunction clock = plat_seams().clock) return clock();
  return plat_system_steady_ms();
}

uint32_t plat_wall_seconds() {
  if (const WallClockFunction clock = plat_seams().wall_clock) return clock();
  return static_cast<uint32_t>(std::time(nullptr));
}

void plat_setclock(SteadyClockFunction clock) { plat_seams().clock = clock; }

void plat_setwallclock(WallClockFunction clock) { plat_seams().wall_clock = clock; }
