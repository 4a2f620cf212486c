// Settings given in code for a handle, and the inbox list read into entries.
#pragma once

#include <cstddef>
#include <string>

#include "qvclient.h"
#include "settings/settings_source.h"

// The settings of qvc_openwith: a conninfo text, a list, or both (a key in
// both takes the list's value). The source, or what is wrong in `problem`.
struct HandleSettingsBuilt {
  SettingsSource source;
  std::string problem;  // empty when built
};
HandleSettingsBuilt hold_settings(const char* conninfo, const qvc_setting* settings, unsigned int count);

struct InboxParse {
  unsigned int documents = 0;
  bool update_waiting = false;
};

// Reads the switch's inbox list into up to capacity entries (the parser of
// exchange/inbox_list.h); counts every document.
InboxParse parse_inbox(const char* text, std::size_t size, qvc_inboxentry* entries, unsigned int capacity);
