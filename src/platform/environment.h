// The process environment.
#pragma once

#include <cstddef>

// Copies the variable's value into out (size bytes, cut to fit). False when unset.
bool plat_getenv(const char* name, char* out, std::size_t size);

// The directory where an installed copy of the library's data (message.cfg)
// lies: the data directory chosen at build time on POSIX systems, the folder
// of the library's own file on Windows. False when there is none.
bool plat_installeddir(char* out, std::size_t size);

// The running process's id: names a temporary file of this process apart from
// those of another that writes into the same directory.
unsigned long plat_processid();
