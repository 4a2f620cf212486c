#include "transport/link_engine_clock.h"

#include "platform/serial_line.h"

namespace {
LinkClock g_clock = nullptr;
}

// The same steady clock as the port's hang-up hold and the dial waits.
uint64_t lnk_nowms() { return g_clock ? g_clock() : plat_lineclock_ms(); }

void lnk_setclock(LinkClock clock) { g_clock = clock; }
