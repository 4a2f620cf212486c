// A small INI reader: one key of one section per call, the file read anew each time.
#pragma once

#include <cstdint>

inline constexpr unsigned kIniValueSize = 256;

// 0 and the trimmed value in out (kIniValueSize bytes) when found; otherwise
// a raised configuration failure (kErrSettingsFile, kErrNoSection, kErrNoKey),
// out untouched.
int16_t cfg_readini(const char* path, const char* section, const char* key, char* out);

// The value of a key named exactly `key` (case aside) into out (kIniValueSize
// bytes): true when found. Records nothing when it is not: for keys added
// since, which a settings file written for the first library version lacks,
// and whose names begin with one another ("tls", "tlscafile").
bool cfg_findini(const char* path, const char* section, const char* key, char* out);

// 0 when the file (in directory, when given and not empty) opens; otherwise a
// raised configuration failure (kErrProbe).
int16_t cfg_probefile(const char* name, const char* directory);
