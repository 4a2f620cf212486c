#include "api/handle_settings.h"

#include <string_view>
#include <vector>

#include "diag/text.h"
#include "exchange/inbox_list.h"

namespace {

// A value as the conninfo syntax takes it in double quotes.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The builder's text names the position already.
std::string place_of(const SettingsBuilt& b, const char* what) { return std::string(what) + ": " + b.error; }

}  // namespace

HandleSettingsBuilt hold_settings(const char* conninfo, const qvc_setting* settings, unsigned int count) {
  HandleSettingsBuilt out;
  std::vector<SettingsEntry> entries;
  for (unsigned int i = 0; settings != nullptr && i < count; ++i) {
    const qvc_setting& s = settings[i];
    if (s.section == nullptr || s.key == nullptr) {
      out.problem = "setting " + std::to_string(i + 1) + ": no section or key";
      return out;
    }
    entries.push_back({s.section, s.key, s.value != nullptr ? s.value : ""});
  }
  const bool has_conninfo = conninfo != nullptr && conninfo[0] != '\0';
  if (!has_conninfo) {
    SettingsBuilt b = cfg_fromentries(entries);
    if (!b.source) out.problem = place_of(b, "settings");
    else out.source = std::move(*b.source);
    return out;
  }
  SettingsBuilt b = cfg_fromconninfo(conninfo);
  if (!b.source) {
    out.problem = place_of(b, "conninfo");
    return out;
  }
  if (entries.empty()) {
    out.source = std::move(*b.source);
    return out;
  }
  // Both: the list is checked alone, then written before the conninfo's pairs
  // so that a key in both is found with the list's value first.
  if (const SettingsBuilt list = cfg_fromentries(entries); !list.source) {
    out.problem = place_of(list, "settings");
    return out;
  }
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SettingsEntry& e = entries[i];
    // The conninfo syntax names a section up to its first '.', and ends a name at a blank or ';'.
    if (e.section.find_first_of(". ;=\"'\t") != std::string_view::npos ||
        e.key.find_first_of(" ;=\"'\t") != std::string_view::npos) {
      out.problem = "setting " + std::to_string(i + 1) + ": a name that cannot be given with a conninfo text";
      return out;
    }
    text.append(e.section).append(".").append(e.key).append("=").append(quoted(e.value)).append(" ");
  }
  text += conninfo;
  SettingsBuilt both = cfg_fromconninfo(text);
  if (!both.source) out.problem = "conninfo with the settings: " + both.error;
  else out.source = std::move(*both.source);
  return out;
}

InboxParse parse_inbox(const char* text, std::size_t size, qvc_inboxentry* entries, unsigned int capacity) {
  const InboxList list = xch_parseinboxlist(std::string_view(text, size));
  InboxParse out;
  out.update_waiting = list.update_waiting;
  out.documents = static_cast<unsigned int>(list.entries.size());
  for (unsigned int i = 0; entries != nullptr && i < capacity && i < out.documents; ++i) {
    const InboxEntry& from = list.entries[i];
    qvc_inboxentry& e = entries[i];
    e.reference = from.reference;
    e.kind = from.stored_kind;
    txt_copycut(e.file_name, sizeof e.file_name, from.file_name.c_str());
    e.has_subject = from.subject ? 1 : 0;
    txt_copycut(e.subject, sizeof e.subject, from.subject ? from.subject->c_str() : "");
  }
  return out;
}
