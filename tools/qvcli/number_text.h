// Decimal numbers given on the command line or read from the switch.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>

namespace qvcli {

// True, with *out set, when text is a whole decimal number from low to high.
inline bool parse_number(const std::string& text, long long low, long long high, long long* out) {
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || n < low || n > high) return false;
  *out = n;
  return true;
}

}  // namespace qvcli
