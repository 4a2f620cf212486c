/*
 * Hands out zero-filled calloc memory unless this call brings the seams' countdown to zero, which
 * fails it once and leaves the countdown off.
 */
#include "platform/memory.h"

#include <cstdlib>

#include "platform/seams.h"

void* plat_alloc(PlatformSeams& seams, std::size_t size) {
  unsigned& countdown = seams.fail_countdown;
  if (countdown > 0 && --countdown == 0) return nullptr;
  return std::calloc(1, size == 0 ? 1 : size);
}

void plat_free(void* p) { std::free(p); }

void plat_failalloc_after(PlatformSeams& seams, unsigned n) { seams.fail_countdown = n; }

unsigned plat_failalloc_pending(const PlatformSeams& seams) { return seams.fail_countdown; }
