// Settings given in code, turned into the INI text the reader reads.
#include "settings/settings_source.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The reader takes lines of up to 255 characters with their line end.
constexpr std::size_t kLongestLine = 254;

// The view has length 3 so that an embedded NUL also counts as a line end.
bool has_line_end(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// cfg_fromconninfo strips this prefix up to the first ": ", so the prefix must keep that form.
SettingsBuilt refused(std::size_t position, std::string error) {
  SettingsBuilt b;
  b.position = position;
  char at[48];
  std::snprintf(at, sizeof at, "at position %zu: ", position);
  b.error = at + error;
  return b;
}

// The same set as isspace in the C locale, but it never depends on the current locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

SettingsSource SettingsSource::file(std::string path) {
  SettingsSource s;
  s.path_ = std::move(path);
  return s;
}

SettingsSource SettingsSource::document(std::string ini_text) {
  SettingsSource s;
  s.in_memory_ = true;
  s.text_ = std::move(ini_text);
  return s;
}

SettingsBuilt cfg_fromentries(std::span<const SettingsEntry> entries) {
  // Sections in the order they first appear; in each, its entries with the
  // shorter keys first (stable: equal lengths keep their order).
  std::vector<std::string_view> sections;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SettingsEntry& e = entries[i];
    // Entries are counted from 1 in errors.
    const std::size_t position = i + 1;
    if (e.section.empty()) return refused(position, "the section is empty");
    if (e.key.empty()) return refused(position, "the key is empty");
    if (has_line_end(e.section) || has_line_end(e.key) || has_line_end(e.value))
      return refused(position, "a line end or NUL in the section, key or value");
    if (e.section.find(']') != std::string_view::npos) return refused(position, "']' in the section name");
    if (e.key.find('=') != std::string_view::npos) return refused(position, "'=' in the key");
    // A key starting with '[' would read back as a section header.
    if (e.key.front() == '[') return refused(position, "the key begins with '['");
    // Two more characters are needed for the brackets. For example, a 252-character section fits,
    // and 253 is refused.
    if (e.section.size() + 2 > kLongestLine) return refused(position, "the section name is too long");
    // For example, the key "port" leaves room for a value of up to 249 characters.
    if (e.key.size() + 1 + e.value.size() > kLongestLine)
      return refused(position, "key=value is longer than 254 characters");
    bool known = false;
    // Repeated sections merge into one block. Repeated keys are all written, in their given order.
    for (std::string_view s : sections) known = known || s == e.section;
    if (!known) sections.push_back(e.section);
  }
  std::string text;
  for (std::string_view section : sections) {
    std::vector<const SettingsEntry*> in;
    for (const SettingsEntry& e : entries)
      if (e.section == section) in.push_back(&e);
    // Sorting by length puts "port" ahead of "port2". Stability keeps the order of equal lengths.
    std::stable_sort(in.begin(), in.end(),
                     [](const SettingsEntry* a, const SettingsEntry* b) { return a->key.size() < b->key.size(); });
    text.append("[").append(section).append("]\n");
    for (const SettingsEntry* e : in) text.append(e->key).append("=").append(e->value).append("\n");
  }
  SettingsBuilt b;
  b.source = SettingsSource::document(std::move(text));
  return b;
}

SettingsBuilt cfg_fromconninfo(std::string_view text) {
  struct Pair {
    std::string section, key, value;
    std::size_t position;
  };
  std::vector<Pair> pairs;
  std::size_t i = 0;
  const std::size_t n = text.size();
  for (;;) {
    while (i < n && (is_blank(text[i]) || text[i] == ';')) ++i;
    if (i == n) break;
    const std::size_t start = i;
    Pair p;
    // The 1-based position of the pair's first character, used when cfg_fromentries later refuses
    // this pair.
    p.position = start + 1;
    while (i < n && text[i] != '.' && text[i] != '=' && text[i] != ';' && !is_blank(text[i])) p.section += text[i++];
    if (i == n || text[i] != '.' || p.section.empty())
      return refused(i + 1, "expected section.key=value");
    ++i;
    while (i < n && text[i] != '=' && text[i] != ';' && !is_blank(text[i])) p.key += text[i++];
    if (i == n || text[i] != '=' || p.key.empty()) return refused(i + 1, "expected '=' after section.key");
    ++i;
    if (i < n && (text[i] == '"' || text[i] == '\'')) {
      const char quote = text[i];
      // The 1-based position of the opening quote, which is reported if the quote is never closed.
      const std::size_t opened = i + 1;
      ++i;
      bool closed = false;
      while (i < n) {
        // A backslash as the last character is kept literally, and the value then ends unclosed.
        if (text[i] == '\\' && i + 1 < n) {
          p.value += text[i + 1];
          i += 2;
        } else if (text[i] == quote) {
          closed = true;
          ++i;
          break;
        } else {
          p.value += text[i++];
        }
      }
      if (!closed) return refused(opened, "the quote is not closed");
      if (i < n && !is_blank(text[i]) && text[i] != ';')
        return refused(i + 1, "a blank or ';' must follow the closing quote");
    } else {
      while (i < n && !is_blank(text[i]) && text[i] != ';') {
        // For example, ab"c is refused at the quote; "ab\"c" is accepted.
        if (text[i] == '"' || text[i] == '\'') return refused(i + 1, "a quote inside a value: quote the whole value");
        p.value += text[i++];
      }
    }
    pairs.push_back(std::move(p));
  }
  std::vector<SettingsEntry> entries;
  entries.reserve(pairs.size());
  // The entries view the pairs' strings. cfg_fromentries copies them into its text before pairs
  // goes away.
  for (const Pair& p : pairs) entries.push_back({p.section, p.key, p.value});
  SettingsBuilt b = cfg_fromentries(entries);
  if (!b.source) {
    // Point at the pair, not at the entry's number.
    const Pair& p = pairs[b.position - 1];
    // This relies on the "at position N: " prefix that refused adds.
    const std::string why = b.error.substr(b.error.find(": ") + 2);
    return refused(p.position, why);
  }
  return b;
}
