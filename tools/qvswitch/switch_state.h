// What the switch's threads share. Counters and records are guarded by
// `mutex`; `changed` is signalled whenever one of them changes.
#pragma once

#include <atomic>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "switch_server.h"

namespace qvs {

struct SwitchState {
  explicit SwitchState(SwitchConfig c)
      : config(std::move(c)), store(config.mailbox_dir), guard(config.key_guard) {}

  SwitchConfig config;
  MailStore store;
  Users users;
  FaultPlan faults;
  std::unique_ptr<TlsServer> tls;  // set by start when the config asks for TLS
  KeyGuard guard;
  SwitchLog log;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::atomic<bool> stopping{false};
  std::set<int> open_sockets;
  std::vector<std::thread> sessions;
  // Sessions that have ended and wait to be joined (by the acceptor, so that
  // a long-running switch does not keep a thread per connection it ever had).
  std::vector<std::thread::id> finished;
  // Documents delivered on a connection that is still open and has not
  // confirmed them, by mailbox and reference: no other connection is offered
  // them until the one holding them confirms (the document goes) or ends
  // without (it waits again). A client that acknowledges, closes and at once
  // fetches on a new connection is thus never handed the same document
  // twice, however late the first connection's thread reads the
  // acknowledgement.
  std::set<std::pair<std::string, uint32_t>> held;
  int acks = 0;
  int rejects = 0;
  int bad_controls = 0;
  int accepted = 0;
  int closed = 0;
  int tls_refused = 0;  // connections closed because their TLS handshake failed
  int refused = 0;  // connections answered "too many connections"
  std::vector<RequestRecord> requests;

  // The requests seen, the latest kKeptRequests of them: a switch that runs
  // for long must not grow with every request it ever served.
  static constexpr std::size_t kKeptRequests = 1000;
  void record(const RequestRecord& rec) {
    note([&] {
      requests.push_back(rec);
      if (requests.size() > kKeptRequests) requests.erase(requests.begin());
    });
  }

  void note(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

// The connection's stream: the socket itself, or the TLS session over it once
// its handshake succeeded (null when it failed: the connection is closed).
// `id` and `peer` name the connection in the log.
std::unique_ptr<ByteStream> open_stream(SwitchState& state, int fd, int id, const std::string& peer);

// Serves one connection until it ends or the switch stops; `id` numbers it
// in the log.
void run_session(SwitchState& state, int fd, int id);
// The same over any byte stream (a channel of the serial link); the caller
// owns the stream and its bookkeeping.
void run_session_on(SwitchState& state, ByteStream& stream);

}  // namespace qvs
