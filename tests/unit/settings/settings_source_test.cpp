// Settings given in code read as the same settings in a file do.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "settings/ini_reader.h"
#include "settings/settings_provider.h"
#include "settings/settings_source.h"
#include "support/own_client.h"
#include "support/scratch_dir.h"

namespace {

// One setting as plain text, turned into each source form by the helpers below.
struct Key {
  const char* section;
  const char* key;
  const char* value;
};

// Every key of docs/settings.md, with values that need quoting in a
// connection string (blanks, ';', quotes, a backslash).
const std::vector<Key>& every_key() {
  // Sections are grouped so ini_text writes each header once; IP, dialup and x25 each have a port
  // key, and IP also has port2, so lookups must keep sections and whole keys apart.
  static const std::vector<Key> keys = {
      {"settings", "connectiontype", "IP"},
      {"settings", "Version", "qvbrok01"},
      {"settings", "Debuglevel", "3"},
      {"settings", "Autoupdate", "y"},
      {"settings", "SecurityVersion", "2"},
      {"user", "sourceid", "ALICE01"},
      {"user", "password", "p;w \"x\""},
      {"user", "SourceType", "w3cor"},
      {"user", "packagecode", "pkg"},
      {"IP", "address", "127.0.0.1"},
      {"IP", "port", "5001"},
      {"IP", "address2", "switch.example"},
      {"IP", "port2", "5002"},
      {"IP", "defaulttimeout", "40"},
      {"IP", "tls", "y"},
      {"IP", "tlscafile", "C:\\certs\\my ca.pem"},
      {"IP", "tlsservername", "switch.example"},
      {"IP", "tlscertfile", "/etc/qv/host cert.pem"},
      {"IP", "tlskeyfile", "/etc/qv/host key.pem"},
      {"IP", "tlspin", "sha256//AAAA;sha256//BBBB"},
      {"IP", "tlsverify", "n"},
      {"dialup", "port", "ttyS1"},
      {"dialup", "baud", "19200"},
      {"dialup", "init", "AT&F E0 V1"},
      {"dialup", "number", "0123 456"},
      {"dialup", "number2", "0987'654"},
      {"dialup", "defaulttimeout", "9"},
      {"x25", "port", "2"},
      {"x25", "DTE", "2624 1234"},
      {"x25", "DTE2", "2624 5678"},
      {"x25", "nui", "NUI-7"},
  };
  return keys;
}

// Writes the keys as INI text, opening a [section] header whenever a key's section differs from
// the one before; a section met again after another would get a second header.
std::string ini_text(const std::vector<Key>& keys) {
  std::string text;
  // Starting empty makes the first key always write a header.
  const char* section = "";
  for (const Key& k : keys) {
    if (std::strcmp(section, k.section) != 0) text += std::string("[") + k.section + "]\n";
    section = k.section;
    text += std::string(k.key) + "=" + k.value + "\n";
  }
  return text;
}

// The pairs in reverse order (port2 before port): the order given does not
// change what a key finds.
std::string conninfo(const std::vector<Key>& keys) {
  std::string text;
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
    std::string quoted;
    // Each value goes in double quotes, with '"' and '\' escaped by a backslash; ';' and blanks
    // need no escape inside quotes. Example: p;w "x" becomes "p;w \"x\"".
    for (const char* p = k->value; *p; ++p) {
      if (*p == '"' || *p == '\\') quoted += '\\';
      quoted += *p;
    }
    // Every pair is followed by "; ", so the text ends with a separator, which the parser accepts.
    text += std::string(k->section) + "." + k->key + "=\"" + quoted + "\"; ";
  }
  return text;
}

// A client whose diagnostics take the readers' errors, and a scratch directory for the file form.
class SettingsSources : public testing::Test {
 protected:
  support::OwnClient library_;
  ScratchDir dir;
};

// Builds four sources from the same keys, a file, INI text held in memory, a list of entries and a
// connection string, and expects every key and every provider item to read the same from each.
TEST_F(SettingsSources, FileAndEveryFormInMemoryGiveTheSameAnswers) {
  const std::vector<Key>& keys = every_key();
  const std::string text = ini_text(keys);
  std::vector<SettingsEntry> entries;
  // The entries also go in reverse order.
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) entries.push_back({k->section, k->key, k->value});
  const SettingsBuilt from_entries = cfg_fromentries(entries);
  // Stops the test if building failed, printing the builder's error.
  ASSERT_TRUE(from_entries.source) << from_entries.error;
  const SettingsBuilt from_conninfo = cfg_fromconninfo(conninfo(keys));
  ASSERT_TRUE(from_conninfo.source) << from_conninfo.error;

  const std::string path = dir.write("qvbroker.ini", text);
  struct Form {
    const char* name;
    SettingsSource source;
  };
  const Form forms[] = {
      {"file", SettingsSource(path.c_str())},
      {"INI text", SettingsSource::document(text)},
      {"entries", *from_entries.source},
      {"connection string", *from_conninfo.source},
  };
  // Every key by its name, with the reader's rules (a key found by its first
  // letters: 'port' must not find 'port2').
  for (const Form& f : forms) {
    for (const Key& k : keys) {
      SCOPED_TRACE(std::string(f.name) + ": [" + k.section + "] " + k.key);
      // Sized kIniValueSize, the size cfg_readini writes into.
      char out[kIniValueSize] = "";
      ASSERT_EQ(cfg_readini(library_.client().diag, f.source, k.section, k.key, out), 0);
      EXPECT_STREQ(out, k.value);
    }
  }
  // The provider's items, answered alike from each form.
  struct Item {
    const char* profile;
    int item;
  };
  const Item items[] = {{"IP", kItemSourceId},     {"IP", kItemPassword},       {"IP", kItemConnectionType},
                        {"IP", kItemPackageCode},  {"IP", kItemAddress},        {"IP", kItemAddress2},
                        {"IP", kItemReplyTimeout}, {"IP", kItemTls},            {"IP", kItemTlsCaFile},
                        {"IP", kItemTlsPin},       {"IP", kItemTlsVerify},      {"dialup", kItemSerialPort},
                        {"dialup", kItemBaud},     {"dialup", kItemModemInit},  {"dialup", kItemNumber2},
                        {"x25", kItemSerialPort},  {"x25", kItemDte2},          {"x25", kItemNui},
                        {"IP", kItemAutoUpdate},   {"IP", kItemSecurityVersion}};
  for (const Item& i : items) {
    char expected[kSettingAnswerSize] = "";
    ItemNote expected_note;
    // The file form's answers and note serve as reference; each form, the file included, is
    // compared with them on answer text and both note fields.
    ASSERT_EQ(cfg_getitem(library_.client().diag, forms[0].source, i.profile, i.item, expected, &expected_note), 0)
        << i.item;
    for (const Form& f : forms) {
      SCOPED_TRACE(std::string(f.name) + ": item " + std::to_string(i.item) + " of " + i.profile);
      char answer[kSettingAnswerSize] = "";
      ItemNote note;
      EXPECT_EQ(cfg_getitem(library_.client().diag, f.source, i.profile, i.item, answer, &note), 0);
      EXPECT_STREQ(answer, expected);
      EXPECT_EQ(note.reply_timeout, expected_note.reply_timeout);
      EXPECT_EQ(note.unknown_format, expected_note.unknown_format);
    }
  }
}

// A key or section that is not there fails alike, naming the settings given
// in code where a file's text names the file.
TEST_F(SettingsSources, MissingKeysNameTheSettingsGivenInCode) {
  // A blank separates pairs as ';' does; the source holds only [user] sourceid and [IP] address.
  const SettingsBuilt built = cfg_fromconninfo("user.sourceid=A IP.address=10.0.0.1");
  ASSERT_TRUE(built.source);
  struct Case {
    const char* section;
    const char* key;
    int16_t code;
    std::string detail;
  };
  // port is missing from an existing [IP], giving kErrNoKey; [dialup] is missing altogether,
  // giving kErrNoSection.
  const Case cases[] = {
      {"IP", "port", kErrNoKey, "key 'port' in section [IP] of the settings given in code"},
      {"dialup", "number", kErrNoSection, "section [dialup] in the settings given in code"},
  };
  for (const Case& c : cases) {
    // Pre-filled to show that a failed read leaves the output as it was.
    char out[kIniValueSize] = "untouched";
    EXPECT_EQ(cfg_readini(library_.client().diag, *built.source, c.section, c.key, out), QV_ERR_CONFIG);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(library_.client().diag.errors.error_code, c.code);
    EXPECT_EQ(std::string(library_.client().diag.errors.detail.text), c.detail);
  }
  // Settings in memory are always there: nothing to probe.
  EXPECT_EQ(cfg_probesettings(library_.client().diag, *built.source), 0);
  // A provider over them says it has settings.
  EXPECT_TRUE(cfg_fileprovider({*built.source, library_.client().diag}).has_file());
  // An empty source gives a provider without settings.
  EXPECT_FALSE(cfg_fileprovider({SettingsSource{}, library_.client().diag}).has_file());
}

// Positions count from 1. Most errors point at the offending character: "user sourceid=A" reports
// 5, the blank after user; a key with no '=' before the end reports one past the last character,
// 20 for 19. The ']', line-end and length errors point at the start of the pair, 7 for the b in
// "a.k=1 b...".
TEST_F(SettingsSources, ConnectionStringQuotingAndErrors) {
  struct Case {
    const char* text;
    const char* section;  // null: refused
    const char* key;
    const char* value;
    std::size_t position;  // of the error
    const char* error;
  };
  const Case cases[] = {
      {"user.sourceid=A", "user", "sourceid", "A", 0, nullptr},
      {"  ;; user.sourceid=A ;; ", "user", "sourceid", "A", 0, nullptr},
      {"a.k=1;b.k=2", "b", "k", "2", 0, nullptr},
      {"m.init='AT Z'", "m", "init", "AT Z", 0, nullptr},
      {"m.init=\"say \\\"hi\\\" \\\\ bye\"", "m", "init", "say \"hi\" \\ bye", 0, nullptr},
      {"m.init='it\\'s;here'", "m", "init", "it's;here", 0, nullptr},
      {"s.k=a.b", "s", "k", "a.b", 0, nullptr},
      {"", nullptr, nullptr, nullptr, 0, nullptr},  // empty: built, nothing in it
      {"user sourceid=A", nullptr, nullptr, nullptr, 5, "at position 5: expected section.key=value"},
      {".k=v", nullptr, nullptr, nullptr, 1, "at position 1: expected section.key=value"},
      {"a.=v", nullptr, nullptr, nullptr, 3, "at position 3: expected '=' after section.key"},
      {"a.k=1 user.sourceid", nullptr, nullptr, nullptr, 20, "at position 20: expected '=' after section.key"},
      {"a.k=\"open", nullptr, nullptr, nullptr, 5, "at position 5: the quote is not closed"},
      {"a.k=\"x\"y", nullptr, nullptr, nullptr, 8, "at position 8: a blank or ';' must follow the closing quote"},
      {"a.k=x\"y\"", nullptr, nullptr, nullptr, 6, "at position 6: a quote inside a value: quote the whole value"},
      {"a.k=1 b]x.k=2", nullptr, nullptr, nullptr, 7, "at position 7: ']' in the section name"},
      {"a.k=1 b.k=\"x\ny\"", nullptr, nullptr, nullptr, 7,
       "at position 7: a line end or NUL in the section, key or value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const SettingsBuilt b = cfg_fromconninfo(c.text);
    if (c.error != nullptr) {
      EXPECT_FALSE(b.source);
      EXPECT_EQ(b.error, c.error);
      EXPECT_EQ(b.position, c.position);
      continue;
    }
    ASSERT_TRUE(b.source) << b.error;
    EXPECT_TRUE(b.error.empty());
    EXPECT_TRUE(b.source->in_memory());
    // The empty text builds a source with no pairs, so there is nothing to read.
    if (c.section == nullptr) continue;
    char out[kIniValueSize] = "";
    ASSERT_EQ(cfg_readini(library_.client().diag, *b.source, c.section, c.key, out), 0);
    EXPECT_STREQ(out, c.value);
  }
  // A value too long for the reader's lines is refused, not cut.
  const SettingsBuilt long_value = cfg_fromconninfo("a.k=1 b.key=" + std::string(251, 'v'));
  EXPECT_FALSE(long_value.source);
  EXPECT_EQ(long_value.error, "at position 7: key=value is longer than 254 characters");
  EXPECT_TRUE(cfg_fromconninfo("b.key=" + std::string(250, 'v')).source);
}

// cfg_fromentries checks each entry in order and reports the 1-based index of the first bad one:
// an empty section or key, '=' in the key, a key starting with '[', or a CR, LF or NUL anywhere.
TEST_F(SettingsSources, EntriesAreCheckedOneByOne) {
  struct Case {
    std::vector<SettingsEntry> entries;
    std::size_t position;  // 0: built
    const char* error;
  };
  // Built with an explicit length so the embedded NUL is kept and the string is three bytes.
  const std::string nul("a\0b", 3);
  using E = SettingsEntry;
  const Case cases[] = {
      {{E{"IP", "port", "1"}, E{"IP", "port2", "2"}}, 0, ""},
      {{E{"IP", "port", "1"}, E{"", "port", "2"}}, 2, "at position 2: the section is empty"},
      {{E{"IP", "", "1"}}, 1, "at position 1: the key is empty"},
      {{E{"IP", "a=b", "1"}}, 1, "at position 1: '=' in the key"},
      {{E{"IP", "[x", "1"}}, 1, "at position 1: the key begins with '['"},
      {{E{"IP", "k", nul}}, 1, "at position 1: a line end or NUL in the section, key or value"},
      {{E{"IP", "k", "a\r"}}, 1, "at position 1: a line end or NUL in the section, key or value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const SettingsBuilt b = cfg_fromentries(c.entries);
    // A built source goes with position 0 and an empty error.
    EXPECT_EQ(b.source.has_value(), c.position == 0);
    EXPECT_EQ(b.error, c.error);
    EXPECT_EQ(b.position, c.position);
  }
}

// A file is read anew at each lookup; a document stays as it was given.
TEST_F(SettingsSources, FileIsReadAnewDocumentIsHeld) {
  // Both sources start from the same text; rewriting the file after both exist changes only what
  // the file source reads.
  const std::string path = dir.write("live.ini", "[S]\nkey=one\n");
  const SettingsSource file(path.c_str());
  const SettingsSource held = SettingsSource::document("[S]\nkey=one\n");
  dir.write("live.ini", "[S]\nkey=two\n");
  char out[kIniValueSize];
  ASSERT_EQ(cfg_readini(library_.client().diag, file, "S", "key", out), 0);
  EXPECT_STREQ(out, "two");
  ASSERT_EQ(cfg_readini(library_.client().diag, held, "S", "key", out), 0);
  EXPECT_STREQ(out, "one");
  // path() gives the file's path for a file source and an empty string for a document; a
  // default-constructed source reports empty.
  EXPECT_STREQ(file.path(), path.c_str());
  EXPECT_STREQ(held.path(), "");
  EXPECT_TRUE(SettingsSource{}.empty());
}

}  // namespace
