// Bytes of the C heap in use by the whole process, on both systems, so that a
// test can tell how much a call keeps. Large blocks count too: glibc serves
// them by mmap (outside `uordblks`), and a payload copied whole is one.
#pragma once

#include <cstddef>

#include <malloc.h>  // _heapwalk on Windows, mallinfo2 with glibc

namespace heap_use {

inline std::size_t in_use() {
#ifdef _WIN32
  // The C runtime's heap, block by block (large blocks included).
  std::size_t used = 0;
  _HEAPINFO entry{};
  while (_heapwalk(&entry) == _HEAPOK)
    if (entry._useflag == _USEDENTRY) used += entry._size;
  return used;
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace heap_use
