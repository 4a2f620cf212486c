// The link engine's clock: milliseconds on a steady clock, since its timers
// (a resend after about a second, the give-up without progress, the close's
// wait for the last acknowledgement) are finer than the wall clock's seconds
// and must not jump when the wall clock is set.
#pragma once

#include <cstdint>

uint64_t lnk_nowms();

// Test seam: replaces the clock (null restores the steady clock).
using LinkClock = uint64_t (*)();
void lnk_setclock(LinkClock clock);
