/*
 * Turns the text of the inbox list reply into an InboxList. xch_parseinboxlist cuts the text into
 * lines. parse_line splits each line at its bars through fields_of and checks the two numbers with
 * parse_digits. A line then becomes an entry, or sets update_waiting when its reference is 0 and
 * its kind 252, or is kept among the unread lines, cut to kInboxUnreadMax.
 */
#include "exchange/inbox_list.h"

namespace {

constexpr std::uint16_t kUpdateKind = 252;

// Decimal digits only (no sign, no blanks), at most `high`.
bool parse_digits(std::string_view text, std::uint64_t high, std::uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // The check runs after each digit, and the callers' bounds are at most UINT32_MAX, so n * 10
    // cannot overflow; for example "4294967296" fails on its last digit.
    if (n > high) return false;
  }
  *out = n;
  return true;
}

// The fields of a line between bars; the text after the last bar is a field
// only when it is not empty (the list's lines end with a bar).
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  for (;;) {
    const std::size_t bar = line.find('|', at);
    if (bar == std::string_view::npos) {
      // "1|2|a|" gives three fields, while "1|2||" gives "1", "2" and an empty name, which
      // parse_line accepts.
      if (at < line.size()) fields.push_back(line.substr(at));
      return fields;
    }
    fields.push_back(line.substr(at, bar - at));
    at = bar + 1;
  }
}

bool parse_line(std::string_view line, InboxList& list) {
  if (line.find('\0') != std::string_view::npos) return false;
  const std::vector<std::string_view> fields = fields_of(line);
  std::uint64_t reference = 0;
  std::uint64_t kind = 0;
  if (fields.size() < 3 || !parse_digits(fields[0], UINT32_MAX, &reference) ||
      !parse_digits(fields[1], UINT16_MAX, &kind))
    return false;
  if (fields[2].size() > kInboxFieldMax || (fields.size() > 3 && fields[3].size() > kInboxFieldMax)) return false;
  if (reference == 0 && kind == kUpdateKind) {
    list.update_waiting = true;
    return true;
  }
  InboxEntry e;
  e.reference = static_cast<std::uint32_t>(reference);
  e.stored_kind = static_cast<std::uint16_t>(kind);
  e.file_name = std::string(fields[2]);
  if (fields.size() > 3) e.subject = std::string(fields[3]);
  list.entries.push_back(std::move(e));
  return true;
}

}  // namespace

InboxList xch_parseinboxlist(std::string_view text) {
  InboxList list;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // On a last line without a newline, at moves past the text's end, which ends the loop.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (!parse_line(line, list)) list.unread.emplace_back(line.substr(0, kInboxUnreadMax));
  }
  return list;
}
