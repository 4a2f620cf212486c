// The byte rings of a link channel: one for what arrived and one for what is
// to be sent. Sent bytes stay behind `get` until the switch acknowledges them,
// so a go-back only moves `get` back.
#pragma once

#include <cstdint>
#include <span>

inline constexpr uint32_t kLinkRingSize = 4096;

struct LinkRing {
  uint8_t data[kLinkRingSize];
  uint32_t get;    // next position to take from
  uint32_t put;    // next position to store at
  uint32_t count;  // bytes held
};

// Stores as many of the bytes as there is room for; returns how many.
uint32_t ring_put(LinkRing& ring, std::span<const uint8_t> bytes);
// Takes up to out.size() held bytes; returns how many.
uint32_t ring_get(LinkRing& ring, std::span<uint8_t> out);
// Moves `get` back by n so those bytes are taken again; never further back
// than the free space allows (bytes behind `get` beyond it are overwritten).
void ring_unget(LinkRing& ring, uint32_t n);
// Drops up to n held bytes from the front; returns how many.
uint32_t ring_skip(LinkRing& ring, uint32_t n);
