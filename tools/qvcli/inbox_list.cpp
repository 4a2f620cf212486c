/*
 * Turns the switch's inbox reply into an InboxList: each line loses a trailing carriage return,
 * blank lines are skipped, and the rest is cut at '|'. A line with a numeric reference and kind
 * becomes a document or sets update_waiting; any other line goes to unread unchanged.
 */
#include "inbox_list.h"

#include <sstream>

#include "number_text.h"

namespace qvcli {

namespace {
constexpr long kUpdateKind = 252;
}  // namespace

InboxList parse_inbox_list(const std::string& text) {
  InboxList list;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '|');) fields.push_back(field);
    long long reference = 0, kind = 0;
    if (fields.size() < 3 || !parse_number(fields[0], 0, UINT32_MAX, &reference) ||
        !parse_number(fields[1], 0, 65535, &kind)) {
      list.unread.push_back(line);
      continue;
    }
    if (reference == 0 && kind == kUpdateKind) {
      list.update_waiting = true;
      continue;
    }
    InboxDocument doc;
    doc.reference = static_cast<std::uint32_t>(reference);
    doc.stored_kind = static_cast<long>(kind);
    doc.file_name = fields[2];
    // A trailing '|' adds no empty field, so "5|262|A|" has no subject and "5|262|A||" has an
    // empty one.
    if (fields.size() > 3) doc.subject = fields[3];
    list.documents.push_back(std::move(doc));
  }
  return list;
}

}  // namespace qvcli
