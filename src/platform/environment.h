// The process environment.
#pragma once

#include <cstddef>

// Copies the variable's value into out (size bytes, cut to fit). False when unset.
bool plat_getenv(const char* name, char* out, std::size_t size);
