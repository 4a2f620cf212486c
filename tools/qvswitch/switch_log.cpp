/*
 * Writes the operator's event log as timestamped "key=value" text or JSON lines, escaping every
 * string value first. open picks the destination once; event builds the whole line before taking
 * the mutex, so concurrent callers share only the write and flush.
 */
#include "switch_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace qvs {

namespace {

// UTC to the millisecond: lines of several switches or hosts line up.
std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The milliseconds are the remainder past the whole second that to_time_t kept, so 12.345 s
  // gives 345.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  // A fixed-width ISO 8601 form in UTC: 2 digits for each field after the year, 3 for
  // milliseconds, and a trailing Z.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

void hex_escape(std::string& out, unsigned char c, const char* form) {
  char buf[8];
  std::snprintf(buf, sizeof buf, form, c);
  out += buf;
}

// Text values: bare when plain, else quoted with quotes, backslashes, spaces'
// neighbours and every byte outside printable ASCII escaped.
void text_value(std::string& out, std::string_view v) {
  // An empty value is never plain, so it prints as "" and a field is never left without a value.
  const bool plain = !v.empty() && std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // '=' forces quoting but is not escaped inside quotes: quoting alone keeps "a=b" from reading
    // as a second key.
    return c > 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '=';
  });
  if (plain) {
    out += v;
    return;
  }
  out += '"';
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      // A newline (0x0A) becomes \x0a, so a value can never start a new log line.
      hex_escape(out, c, "\\x%02x");
    } else {
      out += ch;
    }
  }
  out += '"';
}

// JSON strings: bytes outside printable ASCII as \u00XX, so a line stays
// valid JSON whatever the wire carried.
void json_value(std::string& out, std::string_view v) {
  out += '"';
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      hex_escape(out, c, "\\u%04x");
    } else {
      out += ch;
    }
  }
  out += '"';
}

}  // namespace

SwitchLog::~SwitchLog() {
  // Standard error is not owned, so it is never closed here.
  if (own_file_ && out_ != nullptr) std::fclose(out_);
}

bool SwitchLog::open(const std::string& where, LogFormat format, std::string& error) {
  format_ = format;
  // With no destination out_ stays null, and every later event returns at once.
  if (where.empty()) return true;
  if (where == "-") {
    out_ = stderr;
    return true;
  }
  // Opened for append, with the "e" flag (a glibc extension) setting close-on-exec.
  out_ = std::fopen(where.c_str(), "ae");
  if (out_ == nullptr) {
    error = "cannot open log " + where + ": " + std::strerror(errno);
    return false;
  }
  own_file_ = true;
  return true;
}

void SwitchLog::event(std::string_view what, std::initializer_list<Field> fields) {
  if (out_ == nullptr) return;
  std::string line;
  if (format_ == LogFormat::Json) {
    line = "{\"time\":\"" + timestamp() + "\",\"event\":";
    json_value(line, what);
    for (const auto& f : fields) {
      line += ',';
      json_value(line, f.name);
      line += ':';
      // Integer fields go in as bare decimal numbers, not strings.
      if (const auto* s = std::get_if<std::string_view>(&f.value)) json_value(line, *s);
      else line += std::to_string(std::get<long long>(f.value));
    }
    line += "}\n";
  } else {
    line = timestamp() + " qvswitch " + std::string(what);
    for (const auto& f : fields) {
      line += ' ';
      line += f.name;
      line += '=';
      if (const auto* s = std::get_if<std::string_view>(&f.value)) text_value(line, *s);
      else line += std::to_string(std::get<long long>(f.value));
    }
    line += '\n';
  }
  // One write per line, so that lines of concurrent sessions never interleave.
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace qvs
