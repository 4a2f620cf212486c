// Settings given in code for a handle, and the inbox list read into entries.
#pragma once

#include <cstddef>

#include "qvclient.h"

// Settings given in code, written where the settings reader takes them: a
// file of the client's own in a directory only its user may read, removed
// with the client.
struct HandleSettings {
  char dir[1024] = "";
  char path[1024] = "";
  HandleSettings() = default;
  HandleSettings(const HandleSettings&) = delete;
  HandleSettings& operator=(const HandleSettings&) = delete;
  ~HandleSettings();
};

// Builds the settings from a conninfo text ("section.key=value ...", null for
// none) and a list (null and 0 for none). 0, or a class with what went wrong
// in problem.
int hold_settings(HandleSettings& held, const char* conninfo, const qvc_setting* settings, unsigned int count,
                  char* problem, std::size_t problem_size);

struct InboxParse {
  unsigned int documents = 0;
  bool update_waiting = false;
};

// Reads the switch's inbox list ("reference|kind|file name|" lines, a
// "subject|" after them where the switch gives one) into up to capacity
// entries. A line "0|252|NAME|" announces a catalogue update; a line that is
// neither is skipped.
InboxParse parse_inbox(const char* text, qvc_inboxentry* entries, unsigned int capacity);
