#include "transport/link_timing.h"

#include <algorithm>
#include <cmath>

namespace {

// The resend time allows this much above the round trip however steady it
// is: the two ends' steps are scheduled with a few milliseconds of jitter.
constexpr uint32_t kGranularityMs = 10;

}  // namespace

void LinkRoundTrip::sample(uint32_t rtt_ms) {
  rtt_ms = std::min<uint32_t>(rtt_ms, 600'000);  // no overflow below, however slow the line
  const uint32_t r8 = rtt_ms * 8;
  if (!measured_) {
    srtt8_ = r8;
    rttvar4_ = rtt_ms * 2;  // half the first sample
    measured_ = true;
  } else {
    const uint32_t diff4 = (r8 > srtt8_ ? r8 - srtt8_ : srtt8_ - r8) / 2;  // |srtt - r| in quarters
    rttvar4_ = rttvar4_ - rttvar4_ / 4 + diff4 / 4;
    srtt8_ = srtt8_ - srtt8_ / 8 + r8 / 8;
  }
  backoff_ = 0;
}

uint32_t LinkRoundTrip::base_timeout_ms(uint32_t floor_ms, uint32_t ceiling_ms) const {
  ceiling_ms = std::max(floor_ms, ceiling_ms);
  if (!measured_) return ceiling_ms;
  const uint32_t t = smoothed_ms() + std::max(kGranularityMs, rttvar4_);  // 4 x variation
  return std::clamp(t, floor_ms, ceiling_ms);
}

uint32_t LinkRoundTrip::timeout_ms(uint32_t floor_ms, uint32_t ceiling_ms) const {
  const uint64_t t = static_cast<uint64_t>(base_timeout_ms(floor_ms, ceiling_ms)) << backoff_;
  return static_cast<uint32_t>(std::min<uint64_t>(t, std::max(floor_ms, ceiling_ms)));
}

void LinkLossMeter::carried(uint32_t line_bytes) {
  // Older bytes and losses fade alike, so the rate follows the line.
  const double keep = std::max(0.0, 1.0 - line_bytes / kMemoryBytes);
  losses_ *= keep;
  exposed_ = exposed_ * keep + line_bytes;
}

void LinkLossMeter::lost() { losses_ += 1; }

void LinkLossMeter::payload_sent(uint32_t n, uint32_t line_bytes) {
  if (n < 32) return;  // too few to say anything of the data
  const double x = static_cast<double>(line_bytes) / n;
  expansion_ += (x - expansion_) / 8;
}

uint16_t LinkLossMeter::best_payload(uint16_t least, uint16_t most) const {
  return lnk_best_payload(loss_rate(), expansion_, least, most);
}

uint16_t lnk_best_payload(double p, double x, uint16_t least, uint16_t most) {
  if (!(p > 0)) return most;
  p = std::min(p, 0.5);
  const double keep = std::log1p(-p);  // ln(1 - p)
  const double a = kLinkAnswerLineBytes;
  auto cost = [&](double l) {
    const double turn = x * l + kLinkFrameOverheadBytes + a;
    const double q = std::exp(turn * keep);
    return (turn + (1 - q) * a) / (q * l);
  };
  uint16_t best = most;
  double best_cost = cost(most);
  for (uint32_t l = least; l < most; l += kLinkPayloadStep) {
    const double c = cost(l);
    if (c < best_cost) {
      best_cost = c;
      best = static_cast<uint16_t>(l);
    }
  }
  return best;
}
