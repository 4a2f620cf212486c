// One pointer per thread, for the Client in force on the calling thread.
// Null on a thread that never set it.
//
// On Windows this is a slot of the system's own thread storage, not the
// compiler's thread_local: the MinGW toolchain emulates thread_local with
// storage that its thread library frees at exit while the library's own
// Client may still be dying. The system's slot holds a bare pointer and
// frees nothing.
#pragma once

// False only when the system had no slot left (Windows); a caller that
// would act on a Client of its own must then refuse.
bool plat_hasthreadpointer();

void* plat_threadpointer();
void plat_setthreadpointer(void* pointer);
