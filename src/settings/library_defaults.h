// The defaults loaded once, at the first connection set-up, under the profile
// "Defaults".
#pragma once

#include <cstdint>

#include "settings/setting_items.h"

struct LibraryDefaults {
  char default_source_id[9];
  char default_password[9];
  char default_profile[40];
  char default_package_code[10];
  int32_t validate_size;     // announcement threshold, compared unsigned; -1 when absent
  int32_t default_timeout;   // seconds; 120 when not answered
  char client_code[40];      // "w3cor"
  uint8_t client_version[2]; // 2, 11
  bool operator==(const LibraryDefaults&) const = default;
};

// Asks the provider for the defaults and fills the record given (a Client's
// own); a field whose item is not answered keeps what it held.
int16_t cfg_loaddefaults(LibraryDefaults& d, SettingsProvider provider);
