/*
 * Keeps the switch's users and reads them from a file. load trims each line, skips blank and '#'
 * lines, splits at the first '=' and hands each pair to add. It stops at the first bad line,
 * naming the file and the 1-based line number. add and find compare ids through key8.
 */
#include "users.h"

#include <fstream>

namespace qvs {

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string key8(const std::string& id) {
  // For example, "abcdefgh12" gives "ABCDEFGH"; only ASCII a–z change case.
  std::string k = id.substr(0, 8);
  for (char& c : k)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return k;
}

}  // namespace

bool Users::load(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open users file " + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos || trim(t.substr(0, eq)).empty()) {
      error = path + ":" + std::to_string(number) + ": expected SOURCEID = password";
      return false;
    }
    std::string why;
    // Users from earlier lines stay when a later line fails. The password is everything after the
    // first '=', trimmed, so it may itself contain '='.
    if (!add(trim(t.substr(0, eq)), trim(t.substr(eq + 1)), why)) {
      error = path + ":" + std::to_string(number) + ": " + why;
      return false;
    }
  }
  return true;
}

bool Users::add(const std::string& source_id, const std::string& password, std::string& error) {
  if (source_id.size() < kMinIdLength) {
    error = "user " + source_id + ": a source id needs at least " + std::to_string(kMinIdLength) +
            " characters (its transfer key is derived from 8)";
    return false;
  }
  // An id whose key8 matches an existing one replaces that user in place, so a later "ABCDEFGH2"
  // overrides an earlier "abcdefgh1" and each key belongs to one user at most.
  for (auto& u : users_) {
    if (key8(u.source_id) == key8(source_id)) {
      u = User{source_id, password};
      return true;
    }
  }
  users_.push_back(User{source_id, password});
  return true;
}

std::optional<User> Users::find(const std::string& frame_source_id) const {
  if (frame_source_id.empty()) return std::nullopt;
  for (const auto& u : users_)
    if (key8(u.source_id) == key8(frame_source_id)) return u;
  return std::nullopt;
}

}  // namespace qvs
