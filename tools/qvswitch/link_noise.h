// Line noise on request: bytes replaced, dropped or inserted, frames cut
// short, each with its own probability, from a seeded generator so that a run
// can be repeated byte for byte.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace qvs {

struct LinkNoiseOptions {
  double replace = 0;  // per byte: replaced by another byte
  double drop = 0;     // per byte: lost
  double insert = 0;   // per byte: a random byte arrives before it
  double cut = 0;      // per frame sent: the rest of the frame is lost from a random point
  uint64_t seed = 1;
  bool any() const { return replace > 0 || drop > 0 || insert > 0 || cut > 0; }
};

struct LinkNoiseCounts {
  uint64_t replaced = 0;
  uint64_t dropped = 0;
  uint64_t inserted = 0;
  uint64_t cut = 0;
};

class LinkNoise {
 public:
  // `stream` tells the two directions apart under one seed.
  LinkNoise(const LinkNoiseOptions& options, uint64_t stream);
  // The bytes as the far end gets them. `frame`: the bytes are one whole frame
  // (only then can it be cut short).
  std::vector<uint8_t> apply(std::span<const uint8_t> bytes, bool frame);
  const LinkNoiseCounts& counts() const { return counts_; }

 private:
  bool chance(double p);
  uint8_t random_byte();

  LinkNoiseOptions options_;
  std::mt19937_64 rng_;
  LinkNoiseCounts counts_;
};

// Reads "0.001", "1/1000" or "1e-4"; false for anything else or outside 0..1.
bool parse_probability(const char* text, double& out);

}  // namespace qvs
