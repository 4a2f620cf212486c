// What the link learns of its line while it runs: how long a frame takes to
// be answered (the resend time follows it), and how often frames get lost
// (the frame size follows it). Neither reads a clock: times come in as
// numbers, so both are tested with made-up ones.
#pragma once

#include <cstdint>

// The round trip of the line, from a frame's last byte written to the last
// byte of its answer read, smoothed the way TCP smooths its own: a smoothed
// time and its mean variation, the resend time being the first plus four
// times the second. It never goes below a floor (the line time of the longest
// frame and an answer: a frame that cannot have been answered yet is not
// sent again) nor above a ceiling, which is also the resend time before the
// first measurement. Each resend without an answer doubles it (up to the
// ceiling) until the line answers again.
class LinkRoundTrip {
 public:
  // A frame sent once and answered rtt_ms later (a frame sent again is never
  // measured: its answer may be the first sending's).
  void sample(uint32_t rtt_ms);
  // The line answered: the doubling ends.
  void answered() { backoff_ = 0; }
  // A resend or a question again after silence: the next wait is twice as long.
  void backed_off() {
    if (backoff_ < 16) ++backoff_;
  }

  bool measured() const { return measured_; }
  uint32_t smoothed_ms() const { return srtt8_ / 8; }
  uint32_t variation_ms() const { return rttvar4_ / 4; }
  // How long the line may stay silent before a frame goes again, between
  // the floor and the ceiling (which the line's rate gives).
  uint32_t timeout_ms(uint32_t floor_ms, uint32_t ceiling_ms) const;
  // The same without the doubling.
  uint32_t base_timeout_ms(uint32_t floor_ms, uint32_t ceiling_ms) const;

 private:
  uint32_t srtt8_ = 0;    // smoothed round trip, eighths of a millisecond
  uint32_t rttvar4_ = 0;  // its mean variation, quarters of a millisecond
  bool measured_ = false;
  uint8_t backoff_ = 0;
};

// The losses seen on the line, as a rate per line byte, and the frame payload
// that costs the least line time per byte delivered at that rate.
//
// A frame of L payload bytes takes about x L + h line bytes (x: the line
// bytes a payload byte takes, 1 to 2 with its escapes and markers; h: the
// header, checksum, flag and return) and is answered by a frame of about a
// bytes; at a loss rate p per byte, both get through with probability
// q = (1 - p)^(x L + h + a). A loss costs the turn and about one more answer
// to notice it, so the line time per delivered byte is about
// (x L + h + a + (1 - q) a) / (q L): it falls with L on a clean line (230,
// the most a frame carries) and has its least near 140 bytes at one byte in a
// thousand, near 80 at three in a thousand (random bytes).
class LinkLossMeter {
 public:
  // Bytes that went over the line, either way.
  void carried(uint32_t line_bytes);
  // A frame (ours or the switch's) that did not arrive whole.
  void lost();
  // A payload of n bytes took line_bytes on the line (escapes and markers).
  void payload_sent(uint32_t n, uint32_t line_bytes);

  double loss_rate() const { return losses_ / exposed_; }
  double bytes_per_payload_byte() const { return expansion_; }
  // The payload a frame should carry now, between least and most, in steps of
  // kLinkPayloadStep (and most itself).
  uint16_t best_payload(uint16_t least, uint16_t most) const;

 private:
  // A clean history of this many line bytes to start with, and the span over
  // which older bytes count less and less: some thirty frames, so the size
  // follows a line that gets better or worse within seconds.
  static constexpr double kMemoryBytes = 16384;
  double exposed_ = kMemoryBytes;
  double losses_ = 0;
  double expansion_ = 1.64;  // random bytes; text takes about 1.0
};

inline constexpr uint16_t kLinkPayloadStep = 16;
// Line bytes of a frame besides its payload (start flag, escaped header and
// checksum, return, trailing flag), and of the empty frame that answers it.
inline constexpr uint32_t kLinkFrameOverheadBytes = 36;
inline constexpr uint32_t kLinkAnswerLineBytes = 40;

// The payload with the least line time per delivered byte at loss rate p per
// byte, x line bytes per payload byte; between least and most, in steps.
uint16_t lnk_best_payload(double p, double x, uint16_t least, uint16_t most);
