// The failure a test armed for a file operation, asked by the back ends of
// files.h before each operation it may hit.
#pragma once

#include <cstddef>

#include "platform/seams.h"

// 0 when this call of step goes through as it is. Otherwise the system's
// error number the call fails with, *n (when given) cut to the bytes that
// pass before it fails.
int plat_filefault(PlatformSeams& seams, FileStep step, std::size_t* n);
