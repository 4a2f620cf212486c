#include "platform/clock.h"

#include <ctime>

namespace {
ClockFunction g_clock = nullptr;
}

uint32_t plat_now() {
  if (g_clock) return g_clock();
  return static_cast<uint32_t>(std::time(nullptr));
}

void plat_setclock(ClockFunction clock) { g_clock = clock; }
