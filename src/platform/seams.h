// The platform's replaceable parts: the clocks, the allocator's failure
// countdown and whether writes are flushed to the disk. The library keeps one
// set, held by its owner (the Client in api/); tests and benchmarks replace
// parts of it through the functions of clock.h, memory.h and files.h.
#pragma once

#include <cstdint>

using SteadyClockFunction = uint64_t (*)();  // milliseconds, never going back
using WallClockFunction = uint32_t (*)();    // seconds since 1970

struct PlatformSeams {
  SteadyClockFunction clock = nullptr;  // null: the real steady clock
  WallClockFunction wall_clock = nullptr;  // null: the real wall clock
  unsigned fail_countdown = 0;    // allocations to go before the one that fails; 0: none
  bool durable_writes = true;     // received files are flushed to the disk
  bool operator==(const PlatformSeams&) const = default;
};
