#include "platform/memory.h"

#include <cstdlib>

#include "platform/seams.h"

void* plat_alloc(std::size_t size) {
  unsigned& countdown = plat_seams().fail_countdown;
  if (countdown > 0 && --countdown == 0) return nullptr;
  return std::calloc(1, size == 0 ? 1 : size);
}

void plat_free(void* p) { std::free(p); }

void plat_failalloc_after(unsigned n) { plat_seams().fail_countdown = n; }

unsigned plat_failalloc_pending() { return plat_seams().fail_countdown; }
