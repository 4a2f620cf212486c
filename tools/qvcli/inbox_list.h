// The switch's inbox list as qvcli reads it: one line per waiting document,
// "reference|kind|file name|", optionally followed by "subject|" where the
// switch gives one. A line "0|252|NAME|" announces a catalogue update rather
// than a document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvcli {

struct InboxDocument {
  std::uint32_t reference = 0;
  long stored_kind = 0;  // as the switch stored it: the host's kind + 256 (139 as 262)
  std::string file_name;
  std::optional<std::string> subject;
};

struct InboxList {
  std::vector<InboxDocument> documents;
  bool update_waiting = false;       // a catalogue update waits as well
  std::vector<std::string> unread;   // lines that are neither, shown as they came
};

InboxList parse_inbox_list(const std::string& text);

}  // namespace qvcli
