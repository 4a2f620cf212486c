#include "platform/thread_pointer.h"

#include <windows.h>

namespace {

// The slot is taken at the first use and never given back: the system frees
// it with the process. A process has over a thousand slots; should none be
// left, the slot stays invalid: every thread reads null and acts on the
// library's own Client, setting it is ignored, and a Client of the host's
// own is refused (see plat_hasthreadpointer).
DWORD slot() {
  static const DWORD index = TlsAlloc();
  return index;
}

}  // namespace

bool plat_hasthreadpointer() { return slot() != TLS_OUT_OF_INDEXES; }

void* plat_threadpointer() {
  const DWORD index = slot();
  return index == TLS_OUT_OF_INDEXES ? nullptr : TlsGetValue(index);
}

void plat_setthreadpointer(void* pointer) {
  const DWORD index = slot();
  if (index != TLS_OUT_OF_INDEXES) TlsSetValue(index, pointer);
}
