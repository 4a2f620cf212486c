// A scripted serial line for tests of the dial scripts: a table of steps, each
// "when the line has been sent this text, answer that", played in order. Reads
// never wait: with nothing to deliver, a read's time-out counts as passed (it
// is recorded) and the read finds nothing. A dial reaches it through dial_line().
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "transport/modem_dial.h"
#include "transport/serial_port.h"
#include "transport/transport.h"

namespace fake {

class FakeLine {
 public:
  // A trigger of kOnTimeout fires when a read finds nothing (after that read
  // has run out), not on what was sent.
  static constexpr const char* kOnTimeout = "<time-out>";

  struct Step {
    std::string trigger;  // text the line must have been sent (since the previous step)
    std::string answer;   // bytes then delivered
  };

  std::deque<Step> steps;
  std::string incoming;                  // bytes waiting to be read
  std::string written;                   // everything the line was sent
  std::vector<uint32_t> timeouts_passed; // time-out of each read that found nothing
  std::vector<uint32_t> read_timeouts;   // time-out of every read
  int fail_put_at = 0;                   // > 0: that put (1 = the next) fails
  bool fail_gets = false;                // reads fail (-1)

  explicit FakeLine(std::deque<Step> s = {}) : steps(std::move(s)) {
    instance_ = this;
    check_steps();
  }
  ~FakeLine() {
    if (instance_ == this) instance_ = nullptr;
  }
  FakeLine(const FakeLine&) = delete;
  FakeLine& operator=(const FakeLine&) = delete;

  // Milliseconds the dial would have waited in all.
  uint64_t waited_ms() const {
    uint64_t n = 0;
    for (uint32_t t : timeouts_passed) n += t;
    return n;
  }

  // The line to dial on, its waits timed by `clock`.
  DialLine dial_line(Diagnostics& diag, DialClock clock) { return {diag, this, &kOps, clock}; }

 private:
  static inline FakeLine* instance_ = nullptr;
  std::size_t consumed_ = 0;  // written bytes already matched by earlier steps

  // Fires the steps whose trigger has now been sent.
  void check_steps() {
    while (!steps.empty() && steps.front().trigger != kOnTimeout) {
      const std::size_t at = written.find(steps.front().trigger, consumed_);
      if (at == std::string::npos) return;
      consumed_ = at + steps.front().trigger.size();
      incoming += steps.front().answer;
      steps.pop_front();
    }
  }

  static int16_t open(SerialPorts&, const char*, int32_t, void**, int16_t*) { return kLineSettingsRefused; }
  static int16_t close(SerialPorts&, void*) { return 0; }
  static int16_t put(void* port, uint8_t byte) {
    auto* self = static_cast<FakeLine*>(port);
    if (self->fail_put_at > 0 && --self->fail_put_at == 0) return kLineFailed;
    self->written.push_back(static_cast<char>(byte));
    self->check_steps();
    return 0;
  }
  static int16_t get(void* port, uint8_t* byte, uint32_t timeout_ms) {
    auto* self = static_cast<FakeLine*>(port);
    self->read_timeouts.push_back(timeout_ms);
    if (self->fail_gets) return kLineFailed;
    if (self->incoming.empty()) {
      self->timeouts_passed.push_back(timeout_ms);
      if (!self->steps.empty() && self->steps.front().trigger == kOnTimeout) {
        self->incoming += self->steps.front().answer;
        self->steps.pop_front();
        self->check_steps();
      }
      return 0;
    }
    *byte = static_cast<uint8_t>(self->incoming.front());
    self->incoming.erase(0, 1);
    return 1;
  }
  static constexpr SerialLineOps kOps = {open, close, put, get};
};

}  // namespace fake
