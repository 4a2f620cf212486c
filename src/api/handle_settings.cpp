#include "api/handle_settings.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "diag/text.h"

namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string section, key, value;
};

bool add_entry(std::vector<Entry>& out, const std::string& section, const std::string& key, const std::string& value) {
  // A line break in a value would start another key.
  for (const std::string* s : {&section, &key, &value})
    if (s->find_first_of("\r\n") != std::string::npos) return false;
  if (section.empty() || key.empty() || section.find_first_of("[]") != std::string::npos ||
      key.find('=') != std::string::npos)
    return false;
  for (Entry& e : out)
    if (e.section == section && e.key == key) {
      e.value = value;
      return true;
    }
  out.push_back({section, key, value});
  return true;
}

// "section.key=value" pairs, separated by spaces or semicolons; a value in
// single quotes may hold both.
bool parse_conninfo(const char* text, std::vector<Entry>& out, std::string& problem) {
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == ';' || *p == '\t') ++p;
    if (*p == '\0') return true;
    const char* start = p;
    while (*p != '\0' && *p != '=' && *p != ' ' && *p != ';') ++p;
    const std::string name(start, p);
    const std::size_t dot = name.find('.');
    if (*p != '=' || dot == std::string::npos) {
      problem = "conninfo: '" + name + "' is not section.key=value";
      return false;
    }
    ++p;
    std::string value;
    if (*p == '\'') {
      const char* end = std::strchr(p + 1, '\'');
      if (end == nullptr) {
        problem = "conninfo: the quote after '" + name + "=' does not end";
        return false;
      }
      value.assign(p + 1, end);
      p = end + 1;
    } else {
      const char* v = p;
      while (*p != '\0' && *p != ' ' && *p != ';' && *p != '\t') ++p;
      value.assign(v, p);
    }
    if (!add_entry(out, name.substr(0, dot), name.substr(dot + 1), value)) {
      problem = "conninfo: '" + name + "' cannot be a setting";
      return false;
    }
  }
}

}  // namespace

HandleSettings::~HandleSettings() {
  if (dir[0] == '\0') return;
  std::error_code ignored;
  fs::remove_all(fs::path(dir), ignored);
}

int hold_settings(HandleSettings& held, const char* conninfo, const qvc_setting* settings, unsigned int count,
                  char* problem, std::size_t problem_size) {
  std::vector<Entry> entries;
  std::string why;
  if (conninfo != nullptr && !parse_conninfo(conninfo, entries, why)) {
    txt_copycut(problem, problem_size, why.c_str());
    return QV_ERR_CONFIG;
  }
  for (unsigned int i = 0; settings != nullptr && i < count; ++i) {
    const qvc_setting& s = settings[i];
    if (s.section == nullptr || s.key == nullptr ||
        !add_entry(entries, s.section, s.key, s.value != nullptr ? s.value : "")) {
      std::snprintf(problem, problem_size, "setting %u cannot be a setting", i);
      return QV_ERR_CONFIG;
    }
  }
  std::string text;
  std::vector<std::string> sections;
  for (const Entry& e : entries)
    if (std::find(sections.begin(), sections.end(), e.section) == sections.end()) sections.push_back(e.section);
  for (const std::string& section : sections) {
    text += "[" + section + "]\n";
    for (const Entry& e : entries)
      if (e.section == section) text += e.key + "=" + e.value + "\n";
  }
  std::error_code ec;
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  const fs::path dir = fs::temp_directory_path(ec) /
                       ("qvc-" + std::to_string(reinterpret_cast<std::uintptr_t>(&held)) + "-" + std::to_string(stamp));
  if (ec || !fs::create_directory(dir, ec) || ec) {
    std::snprintf(problem, problem_size, "no directory for the settings given in code: %s", ec.message().c_str());
    return QV_ERR_CONFIG;
  }
  txt_copycut(held.dir, sizeof held.dir, dir.string().c_str());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  const fs::path file = dir / "qvbroker.ini";
  txt_copycut(held.path, sizeof held.path, file.string().c_str());
  std::FILE* f = std::fopen(held.path, "wb");
  const bool written = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f != nullptr && std::fclose(f) != 0) return QV_ERR_CONFIG;
  if (!written) {
    std::snprintf(problem, problem_size, "the settings given in code could not be written to %s", held.path);
    return QV_ERR_CONFIG;
  }
  return 0;
}

InboxParse parse_inbox(const char* text, qvc_inboxentry* entries, unsigned int capacity) {
  InboxParse out;
  const char* line = text;
  while (*line != '\0') {
    const char* end = std::strchr(line, '\n');
    const std::string whole = end ? std::string(line, end) : std::string(line);
    line = end ? end + 1 : line + whole.size();
    std::string l = whole;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (std::size_t bar; (bar = l.find('|', at)) != std::string::npos; at = bar + 1)
      fields.push_back(l.substr(at, bar - at));
    if (fields.size() < 3) continue;
    char* rest = nullptr;
    const unsigned long long reference = std::strtoull(fields[0].c_str(), &rest, 10);
    if (fields[0].empty() || *rest != '\0' || reference > 0xFFFFFFFFull) continue;
    const unsigned long kind = std::strtoul(fields[1].c_str(), &rest, 10);
    if (fields[1].empty() || *rest != '\0' || kind > 65535) continue;
    if (reference == 0 && kind == 252) {
      out.update_waiting = true;
      continue;
    }
    if (entries != nullptr && out.documents < capacity) {
      qvc_inboxentry& e = entries[out.documents];
      e.reference = static_cast<unsigned int>(reference);
      e.kind = static_cast<int>(kind);
      txt_copycut(e.file_name, sizeof e.file_name, fields[2].c_str());
      e.has_subject = fields.size() > 3 ? 1 : 0;
      txt_copycut(e.subject, sizeof e.subject, e.has_subject ? fields[3].c_str() : "");
    }
    ++out.documents;
  }
  return out;
}
