// The wall clock in whole seconds since 1970, with a seam for tests.
#pragma once

#include <cstdint>

#include "platform/seams.h"

uint32_t plat_now();

// Replaces the clock (null restores the real one). Tests use it to pass a
// time-out of 10 or 60 seconds without waiting.
void plat_setclock(ClockFunction clock);
