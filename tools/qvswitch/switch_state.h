// What the switch's threads share. Counters and records are guarded by
// `mutex`; `changed` is signalled whenever one of them changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "switch_server.h"

namespace qvs {

struct SwitchState {
  explicit SwitchState(SwitchConfig c)
      : config(std::move(c)), store(config.mailbox_dir, config.create_mailboxes) {}

  SwitchConfig config;
  MailStore store;
  Users users;
  FaultPlan faults;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::atomic<bool> stopping{false};
  std::set<int> open_sockets;
  std::vector<std::thread> sessions;
  int acks = 0;
  int rejects = 0;
  int bad_controls = 0;
  int accepted = 0;
  int closed = 0;
  std::vector<RequestRecord> requests;

  void note(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

// Serves one connection until it ends or the switch stops.
void run_session(SwitchState& state, int fd);
// The same over any byte stream (a channel of the serial link); the caller
// owns the stream and its bookkeeping.
class ByteStream;
void run_session_on(SwitchState& state, ByteStream& stream);

}  // namespace qvs
