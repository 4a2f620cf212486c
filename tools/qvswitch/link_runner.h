// The switch behind the serial link: the link engine on a line, with pacing
// and noise on request, and a session of the message switch on every channel
// the client opens (the same sessions as over TCP).
#pragma once

#include <atomic>

#include "link_engine.h"
#include "link_line.h"
#include "link_noise.h"

namespace qvs {

struct SwitchState;

struct LinkOptions {
  long baud = 0;            // > 0: both directions paced at 10 bits per byte
  LinkNoiseOptions noise;   // applied to both directions
  LinkEngineOptions engine;
};

struct LinkReport {
  enum class End { LineGone, Stopped } end = End::LineGone;
  LinkStats stats;
  LinkNoiseCounts noise_sent;      // on the bytes the switch sent
  LinkNoiseCounts noise_received;  // on the bytes the client sent
  uint64_t line_bytes_received = 0;
};

// Serves the link until the line is gone (the client hung up), `stop` is set
// or the switch stops; then ends every session of the link and waits for them.
LinkReport run_link(LinkLine& line, const LinkOptions& options, SwitchState& state, const std::atomic<bool>& stop);
// The same on a descriptor (the master side of the pseudo-terminal after "$$").
LinkReport run_serial_link(int fd, const LinkOptions& options, SwitchState& state, const std::atomic<bool>& stop);

}  // namespace qvs
