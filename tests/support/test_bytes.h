// Payloads for tests that check bytes end to end: a repeatable pseudo-random
// pattern, and a file read back whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace test_bytes {

using Bytes = std::vector<uint8_t>;

// n bytes of a linear congruential sequence: the same seed, the same bytes.
inline Bytes pattern(std::size_t n, uint32_t seed = 7) {
  Bytes out(n);
  uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

// The whole file, or nothing when it cannot be read.
inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace test_bytes
