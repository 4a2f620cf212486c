/*
 * Reads and writes INI-style settings text line by line. trim and lower normalise text, and
 * section_of recognises a "[name]" header. read_setting scans a file for a key in a section,
 * ignoring case. sample_settings rewrites the embedded sample: it replaces the values of the keys
 * given and adds keys the sample lacks after their section's last key line.
 */
#include "settings_file.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <vector>
#include <sstream>

#include "embedded_files.h"

namespace qvcli {

namespace {

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "[name]" -> name; empty for any other line.
std::string section_of(const std::string& line) {
  const std::string t = trim(line);
  // "[]" and "[a" give empty, so they are not headers; "[a]x" gives "a".
  if (t.size() < 2 || t.front() != '[') return "";
  const auto close = t.find(']');
  return close == std::string::npos ? "" : t.substr(1, close - 1);
}

}  // namespace

std::string read_setting(const std::string& path, const std::string& section, const std::string& key) {
  std::ifstream in(path);
  std::string line, current;
  while (std::getline(in, line)) {
    // current starts empty, so keys before any header match only when section is empty.
    if (const std::string s = section_of(line); !s.empty()) {
      current = lower(s);
      continue;
    }
    const auto eq = line.find('=');
    if (current != lower(section) || eq == std::string::npos) continue;
    // The first matching line wins, and its value is trimmed; an unreadable file makes getline
    // fail at once, giving "".
    if (lower(trim(line.substr(0, eq))) == lower(key)) return trim(line.substr(eq + 1));
  }
  return "";
}

std::string sample_settings(const SettingValues& values) {
  std::istringstream in(kSampleSettingsText);
  std::vector<std::string> out;
  std::string line, current;
  std::set<std::string> written;  // keys of the current section already set
  // Blank and other lines without a key, which come after the last key line, stay after any keys
  // inserted there.
  std::size_t insert_at = 0;      // after the current section's last key line
  // Keys the sample lacks go after the last key of their section.
  const auto add_missing = [&] {
    for (const auto& [section, keys] : values) {
      if (lower(section) != current) continue;
      for (const auto& [k, v] : keys)
        if (written.insert(lower(k)).second) out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert_at++), k + "=" + v);
    }
  };
  while (std::getline(in, line)) {
    if (const std::string s = section_of(line); !s.empty()) {
      // Run before current changes, so the missing keys go to the section that is ending.
      add_missing();
      current = lower(s);
      written.clear();
      out.push_back(line);
      insert_at = out.size();
      continue;
    }
    const auto eq = line.find('=');
    // A line that starts with ';' is a comment and stays as it is, even when it holds '='.
    if (eq != std::string::npos && line[0] != ';') {
      const std::string key = trim(line.substr(0, eq));
      for (const auto& [section, keys] : values) {
        if (lower(section) != current) continue;
        for (const auto& [k, v] : keys)
          if (lower(k) == lower(key)) {
            // The sample's spelling of the key is kept, with the given value.
            line = key + "=" + v;
            written.insert(lower(k));
          }
      }
      out.push_back(line);
      insert_at = out.size();
      continue;
    }
    out.push_back(line);
  }
  // Completes the last section; a section in values that the sample never names is not written.
  add_missing();
  std::string text;
  for (const std::string& l : out) text += l + '\n';
  return text;
}

}  // namespace qvcli
