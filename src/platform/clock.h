// Time for the library. Every deadline and time-out runs on one steady clock
// in milliseconds, which setting the wall clock neither moves nor stops. The
// wall clock is read only for what the switch is told (a request's time).
// Tests replace either clock through the seams.
#pragma once

#include <cstdint>

#include "platform/seams.h"

// Milliseconds from an arbitrary start, never going back.
uint64_t plat_steady_ms(const PlatformSeams& seams);
// The wall clock in whole seconds since 1970.
uint32_t plat_wall_seconds(const PlatformSeams& seams);

// The system's own steady clock, never replaced (the link's and the dial's
// clocks default to it; they have seams of their own).
uint64_t plat_system_steady_ms();

// Replace a clock; null restores the real one. Tests use them to pass a
// time-out of 10 or 60 seconds without waiting.
void plat_setclock(PlatformSeams& seams, SteadyClockFunction clock);
void plat_setwallclock(PlatformSeams& seams, WallClockFunction clock);
