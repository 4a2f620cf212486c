// Every heap allocation of the library goes through here, so that a test can
// make the Nth allocation fail and reach each out-of-memory path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "platform/seams.h"

// Zero-filled; null on failure (or when the seams' countdown says so).
void* plat_alloc(PlatformSeams& seams, std::size_t size);
void plat_free(void* p);

// Makes the allocation `n` calls from now fail (1: the next one); 0 switches it off.
void plat_failalloc_after(PlatformSeams& seams, unsigned n);
// Allocations still to go before the one that fails; 0 when none is armed
// (or the failure has happened).
unsigned plat_failalloc_pending(const PlatformSeams& seams);

// Heap memory taken through plat_alloc, given back with its owner.
struct PlatFree {
  void operator()(void* p) const noexcept { plat_free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t[], PlatFree>;

inline HeapBytes plat_allocbytes(PlatformSeams& seams, std::size_t size) {
  return HeapBytes(static_cast<uint8_t*>(plat_alloc(seams, size)));
}

// A record of plain data on that heap (zero-filled, no constructor run),
// given back with its owner.
template <class T>
using PlatOwned = std::unique_ptr<T, PlatFree>;

template <class T>
PlatOwned<T> plat_allocrecord(PlatformSeams& seams) {
  static_assert(std::is_trivially_destructible_v<T>, "a record the heap gives back without a destructor");
  return PlatOwned<T>(static_cast<T*>(plat_alloc(seams, sizeof(T))));
}
