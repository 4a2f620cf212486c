// A small INI reader: one key of one section per call, the file read anew each time.
#pragma once

#include <cstdint>

inline constexpr unsigned kIniValueSize = 256;

// 0 and the trimmed value in out (kIniValueSize bytes) when found; otherwise
// a raised configuration failure (kErrSettingsFile, kErrNoSection, kErrNoKey),
// out untouched.
int16_t cfg_readini(const char* path, const char* section, const char* key, char* out);

// 0 when the file (in directory, when given and not empty) opens; otherwise a
// raised configuration failure (kErrProbe).
int16_t cfg_probefile(const char* name, const char* directory);
