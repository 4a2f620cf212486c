// Transfer progress as numbers, for a host that asked for it: the bytes of a
// payload done and in all, reported where the progress events are, and the
// host's answer whether the transfer goes on.
#pragma once

#include <cstdint>

enum class TransferDirection : int { Send = 1, Receive = 2 };

// Returns non-zero to stop the transfer.
using ProgressSink = int (*)(int direction, uint64_t done, uint64_t total, void* user);

struct ProgressHook {
  ProgressSink sink = nullptr;
  void* user = nullptr;
  bool operator==(const ProgressHook&) const = default;
};

struct Diagnostics;

// Tells the hook of d (none: nothing happens) how far a transfer is. True when
// the host asks to stop it.
bool err_progress(Diagnostics& d, TransferDirection direction, uint64_t done, uint64_t total);
