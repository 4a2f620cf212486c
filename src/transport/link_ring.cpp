// Byte rings of a fixed 4096 bytes, wrapping from the last position to 0.
#include "transport/link_ring.h"

#include <algorithm>
#include <cstring>

uint32_t ring_put(LinkRing& ring, std::span<const uint8_t> bytes) {
  // Room is the free space, kLinkRingSize minus count: with 4000 held, 200 offered bytes store
  // only 96.
  const uint32_t n = std::min(static_cast<uint32_t>(std::min<std::size_t>(bytes.size(), kLinkRingSize)),
                              kLinkRingSize - ring.count);
  if (n == 0) return 0;
  // At most two pieces: up to the end of storage, then from its start.
  const uint32_t first = std::min(n, kLinkRingSize - ring.put);
  std::memcpy(ring.data + ring.put, bytes.data(), first);
  // Copies the wrapped remainder, or nothing when no wrap: put 4090 and n 10 give 6 bytes at the
  // end, then 4 at 0.
  std::memcpy(ring.data, bytes.data() + first, n - first);
  ring.put = (ring.put + n) % kLinkRingSize;
  ring.count += n;
  return n;
}

uint32_t ring_get(LinkRing& ring, std::span<uint8_t> out) {
  const uint32_t n = std::min(static_cast<uint32_t>(std::min<std::size_t>(out.size(), kLinkRingSize)), ring.count);
  if (n == 0) return 0;
  // As in ring_put, a take crossing the end of storage splits into two copies.
  const uint32_t first = std::min(n, kLinkRingSize - ring.get);
  std::memcpy(out.data(), ring.data + ring.get, first);
  std::memcpy(out.data() + first, ring.data, n - first);
  ring.get = (ring.get + n) % kLinkRingSize;
  ring.count -= n;
  return n;
}

void ring_unget(LinkRing& ring, uint32_t n) {
  n = std::min(n, kLinkRingSize - ring.count);
  // Adding kLinkRingSize before the modulo keeps the unsigned sum from going below zero: get 2 and
  // n 5 give 4093.
  ring.get = (ring.get + kLinkRingSize - n) % kLinkRingSize;
  ring.count += n;
}

uint32_t ring_skip(LinkRing& ring, uint32_t n) {
  // Never drops more than is held, so count cannot underflow.
  n = std::min(n, ring.count);
  ring.get = (ring.get + n) % kLinkRingSize;
  ring.count -= n;
  return n;
}
