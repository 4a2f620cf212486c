#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/client.h"
#include "diag/catalogue.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "platform/files.h"
#include "settings/ini_reader.h"
#include "support/own_client.h"
#include "support/scratch_dir.h"

namespace {

// The system's reason for a file that is not there, as the texts give it.
std::string missing_reason(const std::string& path) {
  int os_error = 0;
  FileHolder f(plat_fopen(path.c_str(), "r", &os_error));
  char reason[256];
  plat_errortext(os_error, reason, sizeof reason);
  return std::string(" (") + reason + ")";
}

class IniReader : public testing::Test {
 protected:
  support::OwnClient library_;
  ScratchDir dir;
};

struct IniCase {
  const char* what;
  std::string content;
  const char* section;
  const char* key;
  const char* value;  // null: not found
  int16_t code;       // error code when not found
};

TEST_F(IniReader, LookupRules) {
  const std::string long_piece(255, 'a');
  const std::vector<IniCase> cases = {
      {"lower-case header for upper-case name", "[ip]\nport=1\n", "IP", "port", "1", 0},
      {"header followed by a comment", "[IP] ; the switch\nport=1\n", "IP", "port", "1", 0},
      {"longer header name is another section", "[IPX]\nport=1\n", "IP", "port", nullptr, kErrNoSection},
      {"indented header", "  \t[IP]\nport=1\n", "IP", "port", "1", 0},
      {"first key that begins with the name wins", "[S]\nport2=80\nport=81\n", "S", "port", "80", 0},
      {"other order", "[S]\nport=81\nport2=80\n", "S", "port", "81", 0},
      {"key compared without case", "[S]\nPoRt=7\n", "S", "port", "7", 0},
      {"blanks trimmed around key and value", "[S]\nKey = some value  \t \n", "S", "key", "some value", 0},
      {"second '=' ends the value", "[S]\nkey=a=b\n", "S", "key", "a", 0},
      {"empty value is found", "[S]\nkey=\nkey=late\n", "S", "key", "", 0},
      {"last line without line end has no value", "[S]\nkey=", "S", "key", nullptr, kErrNoKey},
      {"leading '=' makes the rest the key", "[S]\n=key\nkey=v\n", "S", "key", "v", 0},
      {"'=' before the key skipped", "[S]\n==key=w\n", "S", "key", "w", 0},
      {"indented key", "[S]\n    key=v\n", "S", "key", "v", 0},
      {"indented '[' does not end the section", "[S]\n  [T]\nkey=v\n", "S", "key", "v", 0},
      {"'[' in column one ends the section", "[S]\n[T]\nkey=v\n", "S", "key", nullptr, kErrNoKey},
      {"same key in a later section not found", "[A]\nx=1\n[B]\nkey=v\n", "A", "key", nullptr, kErrNoKey},
      {"trailing byte above 0x7F dropped", "[S]\nkey=v\xC3\xA9\n", "S", "key", "v", 0},
      {"blank lines and comments skipped", "[S]\n\n; note\n# note\nkey=v\n", "S", "key", "v", 0},
      {"CR LF line ends", "[S]\r\nother=1\r\nkey= v \r\n", "S", "key", "v", 0},
      {"CR LF header with comment", "[S] x\r\nkey=v\r\n", "S", "key", "v", 0},
      {"section missing", "[T]\nkey=v\n", "S", "key", nullptr, kErrNoSection},
      {"empty file", "", "S", "key", nullptr, kErrNoSection},
      {"long line read in pieces: second piece is a line", "[S]\n" + long_piece + "key=v\n", "S", "key", "v", 0},
      {"long line read in pieces: '[' piece ends section", "[S]\n" + long_piece + "[T]\nkey=v\n", "S", "key",
       nullptr, kErrNoKey},
  };
  // Every rule holds alike for a file and for the same text held in memory.
  for (const IniCase& c : cases) for (const bool in_memory : {false, true}) {
    SCOPED_TRACE(std::string(c.what) + (in_memory ? " (in memory)" : " (file)"));
    library_.renew();
    std::string path = dir.write("case.ini", c.content);
    const SettingsSource source = in_memory ? SettingsSource::document(c.content) : SettingsSource(path.c_str());
    char out[300];
    std::memset(out, '#', sizeof out);
    int16_t r = cfg_readini(library_.client().diag, source, c.section, c.key, out);
    if (c.value) {
      ASSERT_EQ(r, 0);
      EXPECT_STREQ(out, c.value);
      EXPECT_EQ(library_.client().diag.errors.error_class, 0);
    } else {
      EXPECT_EQ(r, QV_ERR_CONFIG);
      EXPECT_EQ(out[0], '#') << "buffer written on failure";
      EXPECT_EQ(library_.client().diag.errors.error_class, QV_ERR_CONFIG);
      EXPECT_EQ(library_.client().diag.errors.error_code, c.code);
    }
  }
}

TEST_F(IniReader, LongestValueStaysInsideItsBuffer) {
  // "key=" and 251 characters make a full 255-character piece.
  std::string value(251, 'v');
  std::string path = dir.write("long.ini", "[S]\nkey=" + value + "\n");
  char out[400];
  std::memset(out, '#', sizeof out);
  ASSERT_EQ(cfg_readini(library_.client().diag, path.c_str(), "S", "key", out), 0);
  EXPECT_EQ(std::string(out), value);
  for (std::size_t i = kIniValueSize; i < sizeof out; ++i) ASSERT_EQ(out[i], '#') << i;
}

TEST_F(IniReader, MissingFileIsCode7AndReported) {
  CwdGuard cwd(dir.path());  // no catalogue here
  std::vector<std::string> events;
  static std::vector<std::string>* seen;
  seen = &events;
  err_setsink(library_.client().diag.events, [](int level, int, const char* text, void*) {
    EXPECT_EQ(level, 8);
    seen->push_back(text);
  });
  char out[kIniValueSize] = "untouched";
  const std::string absent = dir.file("absent.ini");
  EXPECT_EQ(cfg_readini(library_.client().diag, absent.c_str(), "S", "key", out), QV_ERR_CONFIG);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrSettingsFile);
  // Without a catalogue the host is told so once, and the built-in copy gives
  // the error its words: the missing settings file, its path and the reason.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].rfind("No message catalogue: message.cfg is in none of ", 0), 0u) << events[0];
  EXPECT_NE(events[0].find("; the built-in catalogue is used"), std::string::npos) << events[0];
  EXPECT_EQ(events[1], "API ERROR The settings file cannot be opened: " + absent + missing_reason(absent));
}

// Each failure names what it concerns, so the host can tell an optional key
// that is absent from a file that is missing altogether.
TEST_F(IniReader, FailuresNameTheFileSectionAndKey) {
  dir.write("message.cfg", "7|No settings file\n8|No section\n20|No key\n");
  std::snprintf(library_.client().diag.catalogue.dir, sizeof library_.client().diag.catalogue.dir, "%s",
                dir.str().c_str());
  const std::string path = dir.write("q.ini", "[IP]\naddress=10.0.0.1\n[user]\nsourceid=A\n");
  const std::string absent = dir.file("absent.ini");
  struct Case {
    std::string file;
    const char* section;
    const char* key;
    int16_t code;
    std::string text;
  };
  const Case cases[] = {
      {path, "IP", "port", kErrNoKey, "API ERROR No key: key 'port' in section [IP] of " + path},
      {path, "ip", "address2", kErrNoKey, "API ERROR No key: key 'address2' in section [ip] of " + path},
      {path, "dialup", "number", kErrNoSection, "API ERROR No section: section [dialup] in " + path},
      {absent, "IP", "port", kErrSettingsFile, "API ERROR No settings file: " + absent + missing_reason(absent)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[kIniValueSize];
    EXPECT_EQ(cfg_readini(library_.client().diag, c.file.c_str(), c.section, c.key, out), QV_ERR_CONFIG);
    EXPECT_EQ(library_.client().diag.errors.error_code, c.code);
    EXPECT_EQ(err_text(library_.client().diag, nullptr), c.text);
  }
  // A lookup that succeeds leaves the error and its detail as they were.
  char out[kIniValueSize];
  ASSERT_EQ(cfg_readini(library_.client().diag, path.c_str(), "user", "sourceid", out), 0);
  EXPECT_EQ(std::string(err_text(library_.client().diag, nullptr)),
            "API ERROR No settings file: " + absent + missing_reason(absent));
}

TEST_F(IniReader, FileChangesAreSeenByTheNextLookup) {
  std::string path = dir.write("live.ini", "[S]\nkey=one\n");
  char out[kIniValueSize];
  ASSERT_EQ(cfg_readini(library_.client().diag, path.c_str(), "S", "key", out), 0);
  EXPECT_STREQ(out, "one");
  dir.write("live.ini", "[S]\nkey=two\n");
  ASSERT_EQ(cfg_readini(library_.client().diag, path.c_str(), "S", "key", out), 0);
  EXPECT_STREQ(out, "two");
}

std::string backslashed(const std::string& native) {
  std::string s = native;
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

TEST_F(IniReader, ProbeCollapsesBackslashes) {
  dir.write("qvbroker.ini", "[settings]\n");
  const std::string base = backslashed(dir.str());
  struct ProbeCase {
    const char* what;
    std::string name;
    std::string directory;  // empty: null
  };
  const std::vector<ProbeCase> cases = {
      {"directory ending in two backslashes", "qvbroker.ini", base + "\\\\"},
#ifndef _WIN32
      // A POSIX absolute path starts with the separator. (On Windows the
      // scratch folder starts with a drive letter, and a path starting with
      // two backslashes would be a network share, which the collapse
      // turns into a path from the root of the current drive.)
      {"path starting with two backslashes", "\\" + base + "\\qvbroker.ini", ""},
#endif
      {"runs inside the path", base + "\\\\\\qvbroker.ini", ""},
      {"trailing backslashes dropped", base + "\\qvbroker.ini\\\\", ""},
      {"native separators in the directory", "qvbroker.ini", dir.str()},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.what);
    library_.renew();
    EXPECT_EQ(
        cfg_probefile(library_.client().diag, c.name.c_str(), c.directory.empty() ? nullptr : c.directory.c_str()), 0);
    EXPECT_EQ(library_.client().diag.errors.error_class, 0);
  }
}

TEST_F(IniReader, ProbeFailures) {
  EXPECT_EQ(cfg_probefile(library_.client().diag, "absent.ini", dir.str().c_str()), QV_ERR_CONFIG);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrProbe);

  // A directory is not a file.
  library_.renew();
  EXPECT_EQ(cfg_probefile(library_.client().diag, dir.str().c_str(), nullptr), QV_ERR_CONFIG);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrProbe);

  // Paths over 1023 characters are refused, not cut (a cut path could name
  // another file): here the backslashes would collapse to an existing file.
  dir.write("x.ini", "");
  library_.renew();
  std::string padded = backslashed(dir.str()) + std::string(1100, '\\');
  EXPECT_EQ(cfg_probefile(library_.client().diag, "x.ini", padded.c_str()), QV_ERR_CONFIG);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrProbe);
}

}  // namespace
