/*
 * Runs the switch: start loads users, opens the log, store, optional TLS and listeners, then
 * starts an acceptor thread. accept_loop spawns one thread per connection, refuses connections
 * beyond the cap, waits out descriptor shortages and joins sessions that reported themselves
 * finished. Everything is kept in a SwitchState shared with the session threads; counters and
 * records in it are read under its mutex. stop shuts the listeners first, joins the acceptor, then
 * shuts every open socket and joins the sessions.
 */
#include "switch_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sys/resource.h>

#include "socket_io.h"
#include "switch_state.h"

namespace qvs {

QvSwitch::QvSwitch(SwitchConfig config) : state_(std::make_unique<SwitchState>(std::move(config))) {}

QvSwitch::~QvSwitch() { stop(); }

bool QvSwitch::start(std::string* error) {
  std::string err;
  // Each early return stores its reason only when the caller gave a place for it.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (running_) return fail("already running");
  if (state_->config.mailbox_dir.empty()) return fail("no mailbox directory");
  // File users are loaded first, then the configured ones; a failure in either aborts the start.
  if (!state_->config.users_file.empty() && !state_->users.load(state_->config.users_file, err)) return fail(err);
  for (const auto& u : state_->config.users)
    if (!state_->users.add(u.source_id, u.password, err)) return fail(err);
  // An already open log is kept, so a start after stop does not reopen it.
  if (!state_->log.enabled() && !state_->log.open(state_->config.log, state_->config.log_format, err)) return fail(err);
  if (!state_->store.open(err)) return fail(err);
  if (state_->config.tls.enabled() && !(state_->tls = TlsServer::make(state_->config.tls, err))) return fail(err);
  // When the configured port is 0, port_ receives the port actually bound.
  listeners_ = tcp_listen(state_->config.listen_address, state_->config.port, port_, err);
  if (listeners_.empty()) return fail(err);
  const SwitchConfig& c = state_->config;
  cap_ = connection_cap(c);
  state_->log.event("start", {{"listen", c.listen_address},
                              {"port", port_},
                              {"mailboxes", c.mailbox_dir},
                              {"users", static_cast<long long>(state_->users.size())},
                              {"max_connections", cap_},
                              {"idle_timeout", c.idle_timeout_seconds},
                              {"wrong_key_delay_ms", c.key_guard.delay_ms},
                              {"lockout_after", c.key_guard.source_limit},
                              {"peer_lockout_after", c.key_guard.peer_limit},
                              {"lockout_seconds", c.key_guard.lock_seconds},
                              {"compress", c.compress_replies ? "on" : "off"},
                              {"create_mailboxes", c.create_mailboxes ? "on" : "off"},
                              {"confirm", c.confirm_on_reply_seen    ? "implicit"
                                          : c.confirm_on_update_pass ? "ack-or-update-pass"
                                                                     : "ack-only"},
                              {"max_document", c.max_document_size}});
  // Cleared before the acceptor starts, so a switch stopped earlier accepts again.
  state_->stopping = false;
  running_ = true;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

// Worked example: a soft limit of 1024 gives (1024 - 16) / 3 = 336 connections. A limit of 16
// gives 0, clamped to 1. An unlimited limit, or one of 100000 or more, gives 1000.
int connection_cap(const SwitchConfig& config) {
  if (config.max_connections > 0) return config.max_connections;
  constexpr long kReserve = 16;  // standard streams, listeners, the log, the reference file
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1000;
  const long files = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 100000));
  return static_cast<int>(std::clamp((files - kReserve) / 3, 1L, 1000L));
}

void QvSwitch::accept_loop() {
  int shortages = 0;  // accepts in a row that ran short
  while (!state_->stopping) {
    int shortage = 0;
    const int fd = tcp_accept(listeners_, shortage);
    // A listener was shut down (stop is under way): the loop ends.
    if (fd < 0 && shortage == 0) break;
    // Reaping happens on every pass, so threads of ended sessions are joined even while accepts
    // run short.
    reap_sessions();
    if (fd < 0) {
      // The connection waits in the queue; accepting again at once would
      // spin. One line when the shortage starts, one when it ends.
      if (shortages++ == 0) {
        std::size_t open = 0;
        state_->note([&] { open = state_->open_sockets.size(); });
        state_->log.event("resource-error",
                          {{"call", "accept"}, {"error", std::strerror(shortage)}, {"open", static_cast<long long>(open)}});
      }
      wait_out_shortage();
      continue;
    }
    if (shortages > 0) {
      state_->log.event("resource-recovered", {{"call", "accept"}, {"retries", shortages}});
      shortages = 0;
    }
    // The stopping check and the capacity check run under the same mutex stop takes to shut the
    // open sockets, so a connection accepted while stop is under way is closed here and never
    // served.
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->stopping) {
      tcp_close(fd);
      break;
    }
    if (state_->open_sockets.size() >= static_cast<std::size_t>(cap_)) {
      ++state_->refused;
      // Unlocked before refuse, which writes to the network and must not hold up the session
      // threads.
      lock.unlock();
      refuse(fd);
      continue;
    }
    // Connection ids start at 1 and count every connection served, not those refused.
    const int id = ++state_->accepted;
    state_->open_sockets.insert(fd);
    if (state_->config.idle_timeout_seconds > 0) tcp_set_idle_timeout(fd, state_->config.idle_timeout_seconds);
    // A raw pointer is safe for the session: stop, also run by the destructor, joins every session
    // before state_ goes away.
    SwitchState* st = state_.get();
    state_->sessions.emplace_back([st, fd, id] { run_session(*st, fd, id); });
    // Wakes wait_until and wait_out_shortage callers.
    state_->changed.notify_all();
  }
}

void QvSwitch::wait_out_shortage() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  const int closed = state_->closed;
  // Returns after 200 ms at most, or sooner when a session closes or stop begins.
  state_->changed.wait_for(lock, std::chrono::milliseconds(200),
                           [&] { return state_->stopping.load() || state_->closed != closed; });
}

// The surplus connection is told why before it is closed: a host reads the
// status as the reply to its first request.
void QvSwitch::refuse(int fd) {
  // Read before any close, since the address is gone once the socket is.
  const std::string peer = tcp_peer(fd);
  if (state_->tls) {
    // A TLS client would read plain bytes as a peer that speaks no TLS: the
    // surplus is closed without a word (the log says why).
    tcp_close(fd);
    state_->log.event("refused", {{"peer", peer}, {"reason", "too many connections"}, {"max_connections", cap_}});
    return;
  }
  ReplyFields busy;
  busy.status = kStatusBusy;
  const std::string text = "too many connections";
  busy.payload.assign(text.begin(), text.end());
  busy.data_size = static_cast<uint32_t>(text.size());
  const std::vector<uint8_t> frame = build_reply(busy);
  // The status 18 frame carries "too many connections" as its payload, with data_size matching its
  // 20 bytes.
  tcp_refuse(fd, frame.data(), frame.size());
  state_->log.event("refused", {{"peer", peer}, {"reason", "too many connections"}, {"max_connections", cap_}});
}

void QvSwitch::reap_sessions() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Finished sessions post their thread ids; an id not found among the sessions is skipped.
    for (const auto id : state_->finished) {
      auto it = std::find_if(state_->sessions.begin(), state_->sessions.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it == state_->sessions.end()) continue;
      ended.push_back(std::move(*it));
      state_->sessions.erase(it);
    }
    state_->finished.clear();
  }
  // Joined outside the mutex, so a session that still needs the mutex on its way out does not
  // block the join.
  for (auto& t : ended) t.join();  // each has left its session already
}

void QvSwitch::stop() {
  if (!running_) return;
  state_->stopping = true;
  // Shutting the listeners wakes tcp_accept, which returns -1 with no resource error and ends the
  // loop; they are closed only after the acceptor is joined, so it never uses a closed descriptor.
  for (const int fd : listeners_) tcp_shutdown(fd);
  if (acceptor_.joinable()) acceptor_.join();
  for (const int fd : listeners_) tcp_close(fd);
  listeners_.clear();
  std::vector<std::thread> sessions;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Shutting each connection makes blocked reads and writes in the sessions return, so their
    // threads can end and be joined.
    for (int fd : state_->open_sockets) tcp_shutdown(fd);
    sessions.swap(state_->sessions);
    state_->finished.clear();
  }
  state_->changed.notify_all();  // wakes injected delays
  for (auto& t : sessions) t.join();
  running_ = false;
  // Logged after every thread is joined, so no session writes to the log after "stop".
  state_->log.event("stop", {{"port", port_}});
}

uint16_t QvSwitch::port() const { return port_; }

std::vector<std::string> QvSwitch::leftovers_removed() const { return state_->store.removed_at_open(); }

LinkReport QvSwitch::serve_link(int fd, const LinkOptions& options, const std::atomic<bool>& stop) {
  return run_serial_link(fd, options, *state_, stop);
}

void QvSwitch::set_fault(const Fault& fault) { state_->faults.set(fault); }
void QvSwitch::clear_faults() { state_->faults.clear(); }
int QvSwitch::faults_applied() const { return state_->faults.applied(); }

std::vector<StoredDocument> QvSwitch::documents(const std::string& mailbox) const {
  std::vector<StoredDocument> out;
  for (const auto& meta : state_->store.list(mailbox)) {
    StoredDocument doc;
    if (state_->store.read(mailbox, meta.reference, doc)) out.push_back(std::move(doc));
  }
  return out;
}

uint32_t QvSwitch::put_document(const std::string& mailbox, uint16_t kind, const std::string& file_name,
                                const std::vector<uint8_t>& bytes, const std::string& subject) {
  std::string err;
  // Without a running switch the store is opened on demand, so tests can seed mailboxes before
  // start.
  if (!running_ && !state_->store.open(err)) return 0;
  DocumentMeta meta;
  meta.kind = kind;
  meta.file_name = file_name;
  meta.subject = subject;
  meta.from = "qvswitch";
  // The reference is the one the store set in meta; 0 means it was not stored.
  return state_->store.store(mailbox, meta, bytes) == StoreResult::Stored ? meta.reference : 0;
}

bool QvSwitch::put_update(const std::string& source_id, const std::vector<uint8_t>& catalogue) {
  std::string err;
  if (!running_ && !state_->store.open(err)) return false;
  return state_->store.put_update(source_id, catalogue);
}

bool QvSwitch::update_waiting(const std::string& source_id) const {
  return state_->store.update_waiting(source_id);
}

int QvSwitch::control_frames(FrameType type) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  switch (type) {
    case FrameType::Ack: return state_->acks;
    case FrameType::Reject: return state_->rejects;
    case FrameType::Unknown: return state_->bad_controls;
    // Other frame types are not counted.
    default: return 0;
  }
}

std::optional<RequestRecord> QvSwitch::last_request() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->requests.empty()) return std::nullopt;
  return state_->requests.back();
}

std::vector<RequestRecord> QvSwitch::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

int QvSwitch::tls_refused() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->tls_refused;
}

int QvSwitch::connections_accepted() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->accepted;
}

int QvSwitch::connections_refused() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->refused;
}

int QvSwitch::connections_closed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->closed;
}

bool QvSwitch::wait_until(const std::function<bool(const QvSwitch&)>& condition, int timeout_ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // The condition is checked before the deadline, so even a timeout of 0 checks it once.
    if (condition(*this)) return true;
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (std::chrono::steady_clock::now() >= end) return false;
    // A short wait as well: the condition may look at files, which signal nothing.
    state_->changed.wait_for(lock, std::chrono::milliseconds(10));
  }
}

}  // namespace qvs
