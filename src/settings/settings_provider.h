// The library's own settings provider, answering items from qvbroker.ini or
// from settings given in code.
// Reading changes nothing: what an answer means for the library's state
// comes back in an ItemNote, and the owner of that state applies it.
#pragma once

#include <cstdint>
#include <optional>

#include "diag/diagnostics.h"
#include "settings/setting_items.h"
#include "settings/settings_source.h"

struct ItemNote {
  // Item 8 found a settings file whose format tag is not ours.
  bool unknown_format = false;
  // Items 4 and 109: the reply time-out in seconds that the answer puts in force.
  std::optional<int32_t> reply_timeout;
};

// Answers `item` of `profile` from the settings (a file, read anew, or a
// document in memory); note, when given, receives what the answer means
// beyond its text.
int16_t cfg_getitem(Diagnostics& d, const SettingsSource& source, const char* profile, int item, char* answer,
                    ItemNote* note = nullptr);

// Settings to answer from and the diagnostics their failures go to.
struct SettingsReading {
  const SettingsSource& source;
  Diagnostics& diag;
};
// A provider answering from the settings (the reading must outlive it), notes
// dropped: for callers that keep no state of their own.
SettingsProvider cfg_fileprovider(const SettingsReading& reading);
