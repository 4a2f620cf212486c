// A small INI reader: one key of one section per call, a settings file read
// anew each time, a document in memory read as the file would be.
#pragma once

#include <cstdint>

#include "diag/diagnostics.h"
#include "settings/settings_source.h"

inline constexpr unsigned kIniValueSize = 256;

// 0 and the trimmed value in out (kIniValueSize bytes) when found; otherwise
// a raised configuration failure (kErrSettingsFile with the path and the
// system's reason, kErrNoSection, kErrNoKey), out untouched.
int16_t cfg_readini(Diagnostics& d, const SettingsSource& source, const char* section, const char* key, char* out);

// The value of a key named exactly `key` (case aside) into out (kIniValueSize
// bytes): true when found. Records nothing when it is not: for keys added
// since, which a settings file written for the first library version lacks,
// and whose names begin with one another ("tls", "tlscafile").
bool cfg_findini(const SettingsSource& source, const char* section, const char* key, char* out);

// 0 when the file (in directory, when given and not empty) opens; otherwise a
// raised configuration failure (kErrProbe, naming the path and the system's
// reason), with the system's error number in os_error when given.
int16_t cfg_probefile(Diagnostics& d, const char* name, const char* directory, int* os_error = nullptr);
// The same for a settings source: a document in memory is always there.
int16_t cfg_probesettings(Diagnostics& d, const SettingsSource& source, int* os_error = nullptr);
