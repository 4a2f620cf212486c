#include "platform/clock.h"

#include <ctime>

#include "platform/seams.h"

uint32_t plat_now() {
  if (const ClockFunction clock = plat_seams().clock) return clock();
  return static_cast<uint32_t>(std::time(nullptr));
}

void plat_setclock(ClockFunction clock) { plat_seams().clock = clock; }
