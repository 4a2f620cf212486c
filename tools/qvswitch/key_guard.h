// The switch's answer to guessed transfer keys. The key is derived from the
// first 8 bytes of the password folded into a small number, so one source id
// has only about two thousand keys: without a brake they are all tried in
// seconds. Every wrong key is answered late; a run of wrong keys for one
// source id locks that id out, and many wrong keys from one peer address
// lock that address out, each for a time that doubles with every lock-out
// in a row. While locked out a request is refused before its key is looked
// at, so a guess during a lock-out tells nothing.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace qvs {

struct KeyGuardRules {
  int delay_ms = 1000;        // each wrong key is answered this late
  int source_limit = 5;       // wrong keys in a row that lock a source id out
  int peer_limit = 20;        // wrong keys from one address that lock it out
  int lock_seconds = 300;     // the first lock-out; each next one in a row doubles it...
  int max_lock_seconds = 3600;  // ...up to this
};

class KeyGuard {
 public:
  using Clock = std::chrono::steady_clock;

  struct Lock {
    bool locked = false;
    bool by_peer = false;  // the address is locked (else the source id)
    long long seconds_left = 0;
  };
  struct Wrong {
    int in_a_row = 0;        // wrong keys for this source id since its last right one or lock-out
    int from_peer = 0;       // wrong keys from this address since its last lock-out
    Lock locked{};           // the lock-out this wrong key started, if any
  };

  explicit KeyGuard(KeyGuardRules rules = {}) : rules_(rules) {}
  const KeyGuardRules& rules() const { return rules_; }

  // Whether a request of this source id from this address is refused unseen.
  Lock check(const std::string& source_id, const std::string& peer, Clock::time_point now = Clock::now());
  // A wrong key: counted, and a lock-out started when a limit is reached.
  Wrong wrong(const std::string& source_id, const std::string& peer, Clock::time_point now = Clock::now());
  // A right key ends the source id's run of wrong ones.
  void right(const std::string& source_id);

 private:
  struct Count {
    int wrong = 0;
    int lockouts = 0;  // lock-outs in a row, for the doubling
    Clock::time_point locked_until{};
    Clock::time_point last{};
  };
  Clock::duration lock_time(int lockouts) const;
  static Lock lock_of(const Count& c, bool by_peer, Clock::time_point now);
  // Forgets addresses quiet for a long time, so that the table stays small.
  void prune(Clock::time_point now);

  KeyGuardRules rules_;
  std::mutex mutex_;
  std::map<std::string, Count> sources_;  // by source id (only configured users reach here)
  std::map<std::string, Count> peers_;    // by address
};

}  // namespace qvs
