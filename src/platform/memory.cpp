#include "platform/memory.h"

#include <cstdlib>

namespace {
unsigned g_fail_countdown = 0;
}

void* plat_alloc(std::size_t size) {
  if (g_fail_countdown > 0 && --g_fail_countdown == 0) return nullptr;
  return std::calloc(1, size == 0 ? 1 : size);
}

void plat_free(void* p) { std::free(p); }

void plat_failalloc_after(unsigned n) { g_fail_countdown = n; }

unsigned plat_failalloc_pending() { return g_fail_countdown; }
