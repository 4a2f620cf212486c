/*
 * Counts wrong keys per source id and per peer address in two maps under one mutex. wrong updates
 * both and may start a lock-out, check reports an active lock with the address taking precedence,
 * and right drops a source id's record.
 */
#include "key_guard.h"

#include <algorithm>

namespace qvs {

KeyGuard::Clock::duration KeyGuard::lock_time(int lockouts) const {
  long long secs = rules_.lock_seconds;
  // With 300 and 3600: lock-out 1 gives 300 s, 2 gives 600, 4 gives 2400, 5 doubles to 4800 and is
  // capped to 3600; if the maximum is below lock_seconds, lock_seconds is used.
  for (int i = 1; i < lockouts && secs < rules_.max_lock_seconds; ++i) secs *= 2;
  secs = std::min<long long>(secs, std::max(rules_.max_lock_seconds, rules_.lock_seconds));
  return std::chrono::seconds(secs);
}

KeyGuard::Lock KeyGuard::lock_of(const Count& c, bool by_peer, Clock::time_point now) {
  if (c.locked_until <= now) return {};
  // Rounded up, so a lock with 0.2 s left reports 1, never 0 while still locked.
  const auto left = std::chrono::ceil<std::chrono::seconds>(c.locked_until - now).count();
  return Lock{true, by_peer, left};
}

KeyGuard::Lock KeyGuard::check(const std::string& source_id, const std::string& peer, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto p = peers_.find(peer); p != peers_.end())
    if (const Lock l = lock_of(p->second, true, now); l.locked) return l;
  if (const auto s = sources_.find(source_id); s != sources_.end()) return lock_of(s->second, false, now);
  return {};
}

KeyGuard::Wrong KeyGuard::wrong(const std::string& source_id, const std::string& peer, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  prune(now);
  Wrong out;
  Count& p = peers_[peer];
  // A quiet hour forgets an address's wrong keys; its lock-outs in a row too.
  if (p.last + std::chrono::hours(1) < now && p.locked_until <= now) p = Count{};
  p.last = now;
  out.from_peer = ++p.wrong;
  Count& s = sources_[source_id];
  s.last = now;
  out.in_a_row = ++s.wrong;
  // A limit of 0 turns that lock-out off; when both trip, the address lock is reported.
  if (rules_.peer_limit > 0 && p.wrong >= rules_.peer_limit) {
    p.wrong = 0;
    p.locked_until = now + lock_time(++p.lockouts);
    out.locked = lock_of(p, true, now);
  }
  if (rules_.source_limit > 0 && s.wrong >= rules_.source_limit) {
    s.wrong = 0;
    s.locked_until = now + lock_time(++s.lockouts);
    if (!out.locked.locked) out.locked = lock_of(s, false, now);
  }
  return out;
}

void KeyGuard::right(const std::string& source_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  sources_.erase(source_id);
}

void KeyGuard::prune(Clock::time_point now) {
  // Only the address table is pruned, and only once it reaches 4096 entries.
  if (peers_.size() < 4096) return;
  std::erase_if(peers_, [&](const auto& e) {
    return e.second.locked_until <= now && e.second.last + std::chrono::hours(1) < now;
  });
}

}  // namespace qvs
