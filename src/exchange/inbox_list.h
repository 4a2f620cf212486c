// The switch's inbox list: the reply to the inbox list request, one line per
// waiting document, "reference|kind|file name|" and, where the switch gives
// one, "subject|". A line "0|252|NAME|" announces a catalogue update rather
// than a document. The list carries no size and no sender: a document's size
// is known once its reply comes, and its sender only from the document.
//
// Only the standard library is used, so that qvcli builds the same parser
// into itself (it sees the library only through qvapi.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Longest file name and subject taken from a line; a longer field makes the
// line one not understood.
inline constexpr std::size_t kInboxFieldMax = 255;
// Longest line kept as it came among those not understood (cut beyond it).
inline constexpr std::size_t kInboxUnreadMax = 512;

struct InboxEntry {
  std::uint32_t reference = 0;
  std::uint16_t stored_kind = 0;  // as the switch stored it: the host's kind + 256 (139 as 262), kept to 16 bits
  std::string file_name;          // empty for a text sent without a name
  std::optional<std::string> subject;
  bool operator==(const InboxEntry&) const = default;
};

struct InboxList {
  std::vector<InboxEntry> entries;
  bool update_waiting = false;      // a catalogue update waits as well
  std::vector<std::string> unread;  // lines that are neither (cut to kInboxUnreadMax)
};

// Parses the reply's text. Lines end at "\n" or "\r\n" (the last may have no
// end); empty lines are skipped. A line is taken when its first two fields
// are decimal digits only (a reference up to 4294967295, a kind up to 65535)
// and a third field follows; a fourth is the subject; more are ignored. A
// line with too few fields, a number that is not one or too large, a NUL
// byte, or a name or subject over kInboxFieldMax bytes goes to `unread`.
InboxList xch_parseinboxlist(std::string_view text);
