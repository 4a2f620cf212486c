/*
 * Adds seeded line noise to byte streams, one 64-bit Mersenne Twister per direction, each seeded
 * from the shared seed and a stream number. apply may first cut a whole frame at a random point.
 * For each kept byte it then draws, in a fixed order, whether to insert a random byte before it,
 * drop it, or replace it. Because each byte costs the same sequence of draws, the same seed and
 * the same input give the same output.
 */
#include "link_noise.h"

#include <cstdlib>
#include <cstring>

namespace qvs {

LinkNoise::LinkNoise(const LinkNoiseOptions& options, uint64_t stream)
    : options_(options), rng_(options.seed * 0x9E3779B97F4A7C15ull + stream) {}

// The generator's raw output is fixed by the standard; the distributions of
// the library are not, so the mapping to [0, 1) is done here.
bool LinkNoise::chance(double p) {
  if (p <= 0) return false;
  // The top 53 bits of the 64-bit output, scaled by 1/2^53, give u in [0, 1); so p of 1 always
  // hits and p of 0 or below never draws at all.
  const double u = static_cast<double>(rng_() >> 11) * (1.0 / 9007199254740992.0);
  return u < p;
}

uint8_t LinkNoise::random_byte() { return static_cast<uint8_t>(rng_() >> 56); }

std::vector<uint8_t> LinkNoise::apply(std::span<const uint8_t> bytes, bool frame) {
  std::size_t keep = bytes.size();
  if (frame && !bytes.empty() && chance(options_.cut)) {
    // keep lies in 0..size-1, so a frame that is cut always loses at least its last byte.
    keep = static_cast<std::size_t>(rng_() % bytes.size());
    ++counts_.cut;
  }
  std::vector<uint8_t> out;
  out.reserve(keep + 8);
  for (std::size_t i = 0; i < keep; ++i) {
    if (chance(options_.insert)) {
      out.push_back(random_byte());
      ++counts_.inserted;
    }
    if (chance(options_.drop)) {
      ++counts_.dropped;
      continue;
    }
    uint8_t b = bytes[i];
    if (chance(options_.replace)) {
      b = static_cast<uint8_t>(b ^ (1 + rng_() % 255));  // never the same byte
      ++counts_.replaced;
    }
    out.push_back(b);
  }
  return out;
}

bool parse_probability(const char* text, double& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text) return false;
  // A '/' after the first number makes the rest a denominator: "1/1000" gives 0.001. A zero or
  // negative denominator is refused.
  if (*end == '/') {
    const char* rest = end + 1;
    const double den = std::strtod(rest, &end);
    if (end == rest || den <= 0) return false;
    value /= den;
  }
  // The negated range test also refuses NaN, and the whole text must be consumed.
  if (*end != '\0' || !(value >= 0 && value <= 1)) return false;
  out = value;
  return true;
}

}  // namespace qvs
