/*
 * Keeps one pointer per thread in a thread_local, which is null until that thread sets it.
 */
#include "platform/thread_pointer.h"

namespace {

thread_local void* this_thread = nullptr;

}  // namespace

bool plat_hasthreadpointer() { return true; }

void* plat_threadpointer() { return this_thread; }

void plat_setthreadpointer(void* pointer) { this_thread = pointer; }
