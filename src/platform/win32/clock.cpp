#include "platform/clock.h"

#include <windows.h>

// Milliseconds since the system started, in 64 bits (no wrap after 49 days);
// its steps of 10 to 16 ms are fine for time-outs counted in seconds.
uint64_t plat_system_steady_ms() { return GetTickCount64(); }
