// The INI reader: one key of one section per call. A file is opened and
// read anew each time, so a settings file edited while the library runs is
// seen by the next lookup; a document in memory is read in the same pieces.
#include "settings/ini_reader.h"

#include <cstdio>
#include <cstring>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/failure.h"
#include "platform/files.h"
#include "settings/settings_source.h"

namespace {

// Lines are read with a limit of 255 characters, the line end included; a
// longer line comes in pieces, each handled as a line of its own.
constexpr int kIniLineSize = 256;
constexpr std::size_t kProbePathSize = 1024;  // at most 1023 characters

// Every control character, the space and every byte from 0x80 up.
bool is_blank(char c) { return static_cast<signed char>(c) <= 32; }

void right_trim(char* s) {
  std::size_t n = std::strlen(s);
  while (n > 0 && is_blank(s[n - 1])) --n;
  s[n] = '\0';
}

char* left_trim(char* s) {
  while (*s != '\0' && is_blank(*s)) ++s;
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the first strlen(prefix) characters of text equal prefix, case aside.
bool starts_with_nocase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix)
    if (*text == '\0' || lower(*text) != lower(*prefix)) return false;
  return true;
}

bool is_section_header(char* line, const char* section) {
  std::size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
  if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
  right_trim(line);
  const char* s = left_trim(line);
  if (s[0] != '[' || !starts_with_nocase(s + 1, section)) return false;
  return s[1 + std::strlen(section)] == ']';
}

// Splits a line into its first two runs of characters that are not '='.
// False when the line has no second run (no value).
bool split_key_value(char* line, char** key, char** value) {
  char* p = line;
  while (*p == '=') ++p;
  if (*p == '\0') return false;
  *key = p;
  while (*p != '\0' && *p != '=') ++p;
  if (*p == '\0') return false;
  *p++ = '\0';
  while (*p == '=') ++p;
  if (*p == '\0') return false;
  *value = p;
  while (*p != '\0' && *p != '=') ++p;
  *p = '\0';
  return true;
}

// The file as the system names it, for texts that tell the user where to look.
void shown_path(const char* path, char (&out)[kProbePathSize]) {
  if (!plat_nativepath(path, out, sizeof out)) std::snprintf(out, sizeof out, "%s", path);
}

// Records a failure of the reader with what it concerns: the file (or the
// settings given in code), the section and key when there are any, and the
// system's reason when the file did not open.
int16_t fail_naming(Diagnostics& d, ErrorCode code, const SettingsSource& source, const char* section, const char* key,
                    int os_error = 0) {
  char file[kProbePathSize];
  if (source.in_memory())
    std::snprintf(file, sizeof file, "%s", source.place());
  else
    shown_path(source.path(), file);
  char detail[kErrorDetailSize];
  if (key) {
    std::snprintf(detail, sizeof detail, "key '%s' in section [%s] of %s", key, section, file);
  } else if (section) {
    std::snprintf(detail, sizeof detail, "section [%s] in %s", section, file);
  } else if (os_error != 0) {
    char reason[256];
    plat_errortext(os_error, reason, sizeof reason);
    std::snprintf(detail, sizeof detail, "%s (%s)", file, reason);
  } else {
    std::snprintf(detail, sizeof detail, "%s", file);
  }
  return err_raise(d, {ErrorClass::Config, code}, detail);
}

// The lines of a settings file or of a document in memory, in the pieces
// fgets gives with a buffer of kIniLineSize: a longer line comes as several.
class Lines {
 public:
  explicit Lines(const SettingsSource& source) : source_(source) {
    if (!source.in_memory()) file_.reset(plat_fopen(source.path(), "r", &os_error_));
  }
  bool opened() const { return source_.in_memory() || file_ != nullptr; }
  int os_error() const { return os_error_; }
  bool next(char (&line)[kIniLineSize]) {
    if (file_) return std::fgets(line, sizeof line, file_.get()) != nullptr;
    if (!source_.in_memory()) return false;
    const std::string_view text = source_.text();
    if (at_ >= text.size()) return false;
    std::size_t n = 0;
    while (n < sizeof line - 1 && at_ + n < text.size()) {
      if (text[at_ + n++] == '\n') break;
    }
    std::memcpy(line, text.data() + at_, n);
    line[n] = '\0';
    at_ += n;
    return true;
  }

 private:
  const SettingsSource& source_;
  FileHolder file_;
  int os_error_ = 0;
  std::size_t at_ = 0;
};

}  // namespace

namespace {

enum class Scan { Found, NoFile, NoSection, NoKey };

// Finds the key in the section: the first key line that begins with the key
// (case aside), or, when `exact`, the first whose key is the key whole.
Scan scan_ini(const SettingsSource& source, const char* section, const char* key, bool exact, char* out,
              int* os_error) {
  Lines lines(source);
  if (!lines.opened()) {
    *os_error = lines.os_error();
    return Scan::NoFile;
  }

  char line[kIniLineSize];
  bool in_section = false;
  while (lines.next(line)) {
    if (is_section_header(line, section)) {
      in_section = true;
      break;
    }
  }
  if (!in_section) return Scan::NoSection;

  while (lines.next(line)) {
    // The section ends only at a '[' in the first column.
    if (line[0] == '[') break;
    char* k = nullptr;
    char* v = nullptr;
    if (!split_key_value(line, &k, &v)) continue;
    right_trim(k);
    k = left_trim(k);
    right_trim(v);
    v = left_trim(v);
    if (!starts_with_nocase(k, key)) continue;
    if (exact && k[std::strlen(key)] != '\0') continue;
    // A line is at most 255 characters, so the value always fits.
    std::memcpy(out, v, std::strlen(v) + 1);
    return Scan::Found;
  }
  return Scan::NoKey;
}

}  // namespace

int16_t cfg_readini(Diagnostics& d, const SettingsSource& source, const char* section, const char* key, char* out) {
  if (source.empty() || !section || !key || !out) return err_raise(d, {ErrorClass::Config, kErrSettingsFile});
  int os_error = 0;
  switch (scan_ini(source, section, key, false, out, &os_error)) {
    case Scan::Found: return 0;
    case Scan::NoFile: return fail_naming(d, kErrSettingsFile, source, nullptr, nullptr, os_error);
    case Scan::NoSection: return fail_naming(d, kErrNoSection, source, section, nullptr);
    case Scan::NoKey: break;
  }
  return fail_naming(d, kErrNoKey, source, section, key);
}

bool cfg_findini(const SettingsSource& source, const char* section, const char* key, char* out) {
  if (source.empty() || !section || !key || !out) return false;
  int os_error = 0;
  return scan_ini(source, section, key, true, out, &os_error) == Scan::Found;
}

int16_t cfg_probesettings(Diagnostics& d, const SettingsSource& source, int* os_error) {
  if (os_error) *os_error = 0;
  if (source.in_memory()) return 0;
  if (source.empty()) return err_raise(d, {ErrorClass::Config, kErrProbe});
  return cfg_probefile(d, source.path(), nullptr, os_error);
}

int16_t cfg_probefile(Diagnostics& d, const char* name, const char* directory, int* os_error) {
  if (os_error) *os_error = 0;
  if (!name) return err_raise(d, {ErrorClass::Config, kErrProbe});
  char joined[kProbePathSize];
  int n;
  if (directory && directory[0] != '\0')
    n = std::snprintf(joined, sizeof joined, "%s\\%s", directory, name);
  else
    n = std::snprintf(joined, sizeof joined, "%s", name);
  // A path that does not fit is refused rather than cut: a cut path could
  // name another file that happens to exist.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof joined) return err_raise(d, {ErrorClass::Config, kErrProbe});

  char path[kProbePathSize];
  std::size_t len = 0;
  for (const char* p = joined; *p != '\0'; ++p) {
    if (*p == '\\' && len > 0 && path[len - 1] == '\\') continue;
    path[len++] = *p;
  }
  while (len > 0 && path[len - 1] == '\\') --len;
  path[len] = '\0';

  int error = 0;
  FileHolder f(plat_fopen(path, "r", &error));
  if (os_error) *os_error = error;
  if (!f) return fail_naming(d, kErrProbe, SettingsSource(path), nullptr, nullptr, error);
  return 0;
}
