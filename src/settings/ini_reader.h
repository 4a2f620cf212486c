// A small INI reader: one key of one section per call, the file read anew each time.
#pragma once

#include <cstdint>

inline constexpr unsigned kIniValueSize = 256;

// 0 and the trimmed value in out (kIniValueSize bytes) when found; -4 otherwise
// (error recorded: code 7 no file, 8 no section, 20 no key), out untouched.
int16_t cfg_readini(const char* path, const char* section, const char* key, char* out);

// 0 when the file (in directory, when given and not empty) opens; -4 (code 55) otherwise.
int16_t cfg_probefile(const char* name, const char* directory);
