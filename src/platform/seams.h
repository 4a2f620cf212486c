// The platform's replaceable parts: the clocks, the allocator's failure
// countdown, a file operation made to fail and whether writes are flushed to
// the disk. The library keeps one set, held by its owner (the Client in api/);
// tests and benchmarks replace parts of it through the functions of clock.h,
// memory.h and files.h.
#pragma once

#include <cstdint>

using SteadyClockFunction = uint64_t (*)();  // milliseconds, never going back
using WallClockFunction = uint32_t (*)();    // seconds since 1970

// The file operations a test can make fail, as a full or failing disk does:
// the writes and reads of the data, the flush of a file to the disk
// (plat_syncfile), and the rename that gives a received file its name.
enum class FileStep : uint8_t { None, Write, Read, Sync, Rename };

// One failure armed for a file operation; it happens once (files.h).
struct FileFault {
  FileStep step = FileStep::None;  // None: nothing armed
  unsigned calls = 0;              // calls of step to go before the one that fails (1: the next); 0: bytes count
  uint64_t bytes = 0;              // with calls 0: bytes of step that still pass, the rest failing
  int os_error = 0;                // the system's error number the operation fails with
  bool operator==(const FileFault&) const = default;
};

struct PlatformSeams {
  SteadyClockFunction clock = nullptr;  // null: the real steady clock
  WallClockFunction wall_clock = nullptr;  // null: the real wall clock
  unsigned fail_countdown = 0;    // allocations to go before the one that fails; 0: none
  FileFault file_fault;           // a file operation made to fail; none by default
  bool durable_writes = true;     // received files are flushed to the disk
  bool operator==(const PlatformSeams&) const = default;
};
