// Where the settings come from: a settings file (qvbroker.ini), read anew at
// each lookup, or a document held in memory, given in code. Both are read by
// the same INI reader, so a key gives the same answer from either.
//
// A document in memory is INI text. It is given as that text, as a list of
// (section, key, value) entries, or as a connection string:
//
//   section.key=value pairs, separated by blanks or ';'
//   user.sourceid=ALICE01 user.password=secret settings.connectiontype=IP
//   IP.address=127.0.0.1; IP.port=5001; IP.tlspin="sha256//A=;sha256//B="
//
// A value that holds blanks, ';', or quotes is written in single or double
// quotes; inside them a backslash takes the next character as it is (\" \'
// \\). Section and key names are the names of qvbroker.ini (docs/settings.md),
// compared without regard to case; a key is the text after the first '.'.
// The entries of one section are kept together, the shorter keys first, so
// that a key never finds a longer one that begins with it (port, port2) while
// it is there itself. As in the file, a value ends at its first '=', and an
// empty value reads as a missing key.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class SettingsSource {
 public:
  // No settings at all: an empty file path (nothing can be read).
  SettingsSource() = default;
  // A settings file (a library path, backslashes allowed); implicit, so that
  // a path is a source wherever one is taken.
  SettingsSource(const char* path) : path_(path ? path : "") {}
  static SettingsSource file(std::string path);
  // A document in memory, taken as INI text as it stands.
  static SettingsSource document(std::string ini_text);

  bool in_memory() const { return in_memory_; }
  // Nothing to read: a file source with an empty path.
  bool empty() const { return !in_memory_ && path_.empty(); }
  // The file's path; "" for a document in memory.
  const char* path() const { return in_memory_ ? "" : path_.c_str(); }
  // The document's INI text; "" for a file.
  std::string_view text() const { return in_memory_ ? std::string_view(text_) : std::string_view(); }
  // What texts name as the place of a key: the path, or "the settings given in code".
  const char* place() const { return in_memory_ ? "the settings given in code" : path_.c_str(); }

  bool operator==(const SettingsSource&) const = default;

 private:
  bool in_memory_ = false;
  std::string path_;
  std::string text_;
};

// The outcome of building a document: the source, or what is wrong and the
// position (counted from 1: the character of a connection string, the entry
// of a list) where it was found.
struct SettingsBuilt {
  std::optional<SettingsSource> source;
  std::string error;       // empty when built
  std::size_t position = 0;
};

struct SettingsEntry {
  std::string_view section;
  std::string_view key;
  std::string_view value;
};

// A document from entries. Refused: an empty section or key, a section with
// ']' or a key with '=' in it, a line end or NUL anywhere, a line longer
// than the reader takes (254 characters for key=value).
SettingsBuilt cfg_fromentries(std::span<const SettingsEntry> entries);
// A document from a connection string (the syntax above).
SettingsBuilt cfg_fromconninfo(std::string_view text);
