// zlib streams take their memory through the library's allocator, so a test
// that fails the Nth allocation reaches the stream set-up failures too.
#pragma once

#include <zlib.h>

#include "platform/memory.h"

// The stream's opaque pointer is the seams its memory is taken through.
inline voidpf xch_zalloc(voidpf seams, uInt items, uInt size) {
  return plat_alloc(*static_cast<PlatformSeams*>(seams), static_cast<std::size_t>(items) * size);
}
inline void xch_zfree(voidpf, voidpf p) { plat_free(p); }

inline void xch_zprepare(z_stream& z, PlatformSeams& seams) {
  z = z_stream{};
  z.zalloc = xch_zalloc;
  z.zfree = xch_zfree;
  z.opaque = &seams;
}
