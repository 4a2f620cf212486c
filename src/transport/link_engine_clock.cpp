#include "transport/link_engine_clock.h"

#include <chrono>

namespace {
LinkClock g_clock = nullptr;
}

uint64_t lnk_nowms() {
  if (g_clock) return g_clock();
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void lnk_setclock(LinkClock clock) { g_clock = clock; }
