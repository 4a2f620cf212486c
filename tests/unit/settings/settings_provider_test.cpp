/*
 * Exercises cfg_getitem, which answers numbered setting items for a profile from a settings
 * source, through a fixture that writes an INI file into a scratch directory and points the
 * client's settings source at it. Every question goes through ask(), which places the answer area
 * between two 32-byte runs of '#' and checks after the call that neither run changed, so any write
 * past kSettingAnswerSize fails the test. Cases check the return value, the answer text, the error
 * class and code left in the client's diagnostics, and the ItemNote fields for reply time-out and
 * unknown format. The last test covers txt_copycut and txt_decimal on their own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/client.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/text_number.h"
#include "settings/settings_provider.h"
#include "support/own_client.h"
#include "support/scratch_dir.h"

namespace {

// A file with every section and key the items read; connectiontype=IP makes [IP] the section the
// time-out item reads, whatever profile is asked.
const char* const kFullFile =
    "[Settings]\n"
    "connectiontype=IP\n"
    "Version=QVBROK01\n"
    "Debuglevel=4\n"
    "Autoupdate=1\n"
    "SecurityVersion=3\n"
    "[User]\n"
    "sourceid=SRC01\n"
    "password=secret\n"
    "SourceType=ST9\n"
    "packagecode=PKG\n"
    "[IP]\n"
    "address=10.0.0.1\n"
    "port=5000\n"
    "address2=10.0.0.2\n"
    "port2=5001\n"
    "defaulttimeout=40\n"
    "[Dialup]\n"
    "init=ATZ\n"
    "baud=9600\n"
    "DTE=D1\n"
    "DTE2=D2\n"
    "number=123\n"
    "number2=456\n"
    "port=2\n"
    "nui=NUI7\n";

// Each test starts with kFullFile in place, and use() may replace it at any point, since every
// call writes the same file name and rebinds the source.
class SettingsProvider : public testing::Test {
 protected:
  void SetUp() override { use(kFullFile); }
  // Writes content as qvbroker.ini in the scratch directory and rebinds the client's settings
  // source to that path, so later questions read the new text.
  void use(const std::string& content) {
    std::string path = dir.write("qvbroker.ini", content);
    library_.client().settings.source = SettingsSource(path.c_str());
  }
  // Asks an item with an answer buffer of exactly the contract's size, guarded
  // on both sides so that a write past it shows.
  int16_t ask(const char* profile, int item) {
    // Fills guards and answer area alike, so both guard runs can be compared afterwards and an
    // answer left unterminated still stops within the area at strnlen.
    std::memset(guarded, '#', sizeof guarded);
    // Resetting the note keeps fields this question leaves unset from carrying over from the last
    // one; the time-out test relies on this to see nullopt for item 6.
    note = ItemNote{};
    // The answer pointer starts kGuard bytes in, so the provider gets exactly kSettingAnswerSize
    // bytes before the upper guard.
    int16_t r =
        cfg_getitem(library_.client().diag, library_.client().settings.source, profile, item, guarded + kGuard, &note);
    for (std::size_t i = 0; i < kGuard; ++i) {
      EXPECT_EQ(guarded[i], '#');
      EXPECT_EQ(guarded[kGuard + kSettingAnswerSize + i], '#');
    }
    // strnlen stops at kSettingAnswerSize, so an unterminated answer is not read into the guard.
    answer = std::string(guarded + kGuard, strnlen(guarded + kGuard, kSettingAnswerSize));
    return r;
  }
  static constexpr std::size_t kGuard = 32;
  // Layout: kGuard guard bytes, the kSettingAnswerSize answer area, then kGuard guard bytes.
  char guarded[kSettingAnswerSize + 2 * kGuard];
  std::string answer;
  ItemNote note;  // of the last question
  support::OwnClient library_;
  ScratchDir dir;
};

// One row: the profile and item asked, the return expected and the answer text expected.
struct ItemCase {
  const char* profile;
  int item;
  int16_t result;
  const char* answer;  // null: not checked
};

TEST_F(SettingsProvider, EveryItemOfAFullFile) {
  // Several answers do not come straight from a key: item 104 answers IP for profile ip and ASYNC
  // for Dialup, item 107 turns port 2 into com2, item 108 answers the profile name, item 111 joins
  // address and port, item 113 answers stats.txt with no key behind it, and item 10 returns -1
  // while leaving 0 in the answer.
  const std::vector<ItemCase> cases = {
      {"IP", 1, 0, "SRC01"},
      {"IP", 2, 0, "secret"},
      {"IP", 3, 0, "IP"},
      {"IP", 4, 0, "25"},
      {"Dialup", 5, 0, "ATZ"},
      {"IP", 6, 0, "1"},
      {"IP", 7, 0, "0"},
      {"Dialup", 8, 0, "9600"},
      {"IP", 9, 0, "1"},
      {"IP", 10, -1, "0"},
      {"IP", 12, 0, "1"},
      {"IP", 13, 0, "3"},
      {"IP", 101, 0, "ST9"},
      {"Dialup", 102, 0, "D1"},
      {"Dialup", 103, 0, "D2"},
      {"ip", 104, 0, "IP"},
      {"Dialup", 104, 0, "ASYNC"},
      {"Dialup", 105, 0, "123"},
      {"Dialup", 106, 0, "456"},
      {"Dialup", 107, 0, "com2"},
      {"Dialup", 108, 0, "Dialup"},
      {"Dialup", 109, 0, "40"},  // the profile in use (IP) decides
      {"Dialup", 110, 0, "NUI7"},
      {"IP", 111, 0, "10.0.0.1:5000"},
      {"IP", 112, 0, "10.0.0.2:5001"},
      {"IP", 113, 0, "stats.txt"},
  };
  // SCOPED_TRACE names the item and profile in any failure, and every row runs even after one
  // fails.
  for (const ItemCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "item " << c.item << " profile " << c.profile);
    EXPECT_EQ(ask(c.profile, c.item), c.result);
    if (c.answer) {
      EXPECT_EQ(answer, c.answer);
    }
  }
  // Item 10 returned -1 above, yet no error class is set: a negative return is not always a
  // recorded error.
  EXPECT_EQ(library_.client().diag.errors.error_class, 0) << "a full file leaves no error";
}

// Numbers that are no item, negative ones, gaps between items (11, 14, 100) and ones past the
// last, all return QV_ERR_CONFIG and record kErrUnknownItem.
TEST_F(SettingsProvider, UnknownItemsAreCode58) {
  for (int item : {0, 11, 14, 100, 114, -1, 1000}) {
    SCOPED_TRACE(item);
    library_.renew();
    EXPECT_EQ(ask("IP", item), QV_ERR_CONFIG);
    EXPECT_EQ(library_.client().diag.errors.error_class, QV_ERR_CONFIG);
    EXPECT_EQ(library_.client().diag.errors.error_code, kErrUnknownItem);
  }
}

// A reader failure comes back as QV_ERR_CONFIG with the reader's own code: kErrNoSection when the
// section is absent, kErrNoKey when the section is there without the key, kErrSettingsFile when
// the source is empty.
TEST_F(SettingsProvider, MissingKeysReportTheReaderError) {
  // The file has no [user] section and [IP] has no init key.
  use("[settings]\nconnectiontype=IP\n[IP]\naddress=h\n");
  EXPECT_EQ(ask("IP", 1), QV_ERR_CONFIG);  // no user section
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrNoSection);
  EXPECT_EQ(ask("IP", 5), QV_ERR_CONFIG);  // no init key
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrNoKey);
  library_.client().settings.source = SettingsSource{};  // qv_init never ran
  EXPECT_EQ(ask("IP", 3), QV_ERR_CONFIG);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrSettingsFile);
}

// Each TLS item reads its own key from the section named by the profile.
TEST_F(SettingsProvider, TlsKeysAreMatchedWholeAndTheirAbsenceIsNoError) {
  // The longer keys come first: a key matched by its beginning would take them.
  const char* const file =
      "[settings]\nconnectiontype=IP\n[IP]\ntlsverifyx=n\ntlscafile=/etc/qv/ca.pem\ntlsservername=switch.example\n"
      "tlscertfile=c.pem\ntlskeyfile=k.pem\ntlspin=sha256//abc=\ntls=y\n[other]\ntlsverify=n\n";
  use(file);
  const struct {
    int item;
    const char* answer;
  } found[] = {{kItemTls, "y"},
               {kItemTlsCaFile, "/etc/qv/ca.pem"},
               {kItemTlsServerName, "switch.example"},
               {kItemTlsCertFile, "c.pem"},
               {kItemTlsKeyFile, "k.pem"},
               // A value ends at its first '=': the pin's base64 padding goes.
               {kItemTlsPin, "sha256//abc"}};
  for (const auto& f : found) {
    SCOPED_TRACE(f.item);
    EXPECT_EQ(ask("IP", f.item), 0);
    EXPECT_EQ(answer, f.answer);
  }
  // tlsverify is absent from [IP] (tlsverifyx is another key, [other] another
  // section): not answered, and nothing recorded.
  library_.renew();
  // The source is bound again after renew, so the questions below read this file.
  use(file);
  // A TLS key absent from the profile's section returns a negative value and records no error
  // code, unlike item 5's missing init key above, which records kErrNoKey.
  EXPECT_LT(ask("IP", kItemTlsVerify), 0);
  EXPECT_EQ(library_.client().diag.errors.error_code, 0);
  // A profile with no section behaves the same for TLS items.
  EXPECT_LT(ask("nosuchsection", kItemTls), 0);
  EXPECT_EQ(library_.client().diag.errors.error_code, 0);
  // Asked with profile other, the key is found in [other]: the section read is the profile given.
  EXPECT_EQ(ask("other", kItemTlsVerify), 0);
  EXPECT_EQ(answer, "n");
}

// Port rules as the cases show them: a single digit 1 to 4 becomes comN, other numbers and other
// names stay, and a name starting tty or cua without /dev/ gets /dev/ in front.
TEST_F(SettingsProvider, SerialPortNamesAreRewritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "com1"},          {"2", "com2"},           {"3", "com3"},
      {"4", "com4"},          {"5", "5"},              {"22", "22"},
      {"COM2", "COM2"},       {"ttyS0", "/dev/ttyS0"}, {"/dev/ttyS1", "/dev/ttyS1"},
      {"cua0", "/dev/cua0"},  {"/dev/cua1", "/dev/cua1"}, {"pts/3", "pts/3"},
      {"ttycua", "/dev/ttycua"},  // rewritten once: the second rule sees /dev/
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    // Each case writes a file holding only [P] with a port key.
    use("[P]\nport=" + value + "\n");
    EXPECT_EQ(ask("P", 107), 0);
    EXPECT_EQ(answer, expected);
  }
  // A section without a port key makes item 107 fail.
  use("[P]\nbaud=1\n");
  EXPECT_EQ(ask("P", 107), QV_ERR_CONFIG);
}

// tty and 240 x's make 243 characters; with /dev/ in front the answer is 248 and must come back
// whole, with both guards untouched.
TEST_F(SettingsProvider, LongPortNameStaysInsideTheAnswer) {
  std::string port = "tty" + std::string(240, 'x');
  use("[P]\nport=" + port + "\n");
  EXPECT_EQ(ask("P", 107), 0);
  EXPECT_EQ(answer, "/dev/" + port);
}

// Item 109 reads defaulttimeout from the section named by connectiontype in [settings]: below 10,
// negative or missing gives 25, 10 or more stays as written, and without connectiontype or without
// [settings] the answer is 25.
TEST_F(SettingsProvider, ReplyTimeoutRule) {
  struct TimeoutCase {
    std::string file;
    const char* answer;
    int32_t seconds;
  };
  const std::vector<TimeoutCase> cases = {
      {"[settings]\nconnectiontype=IP\n[IP]\ndefaulttimeout=9\n", "25", 25},
      {"[settings]\nconnectiontype=IP\n[IP]\ndefaulttimeout=10\n", "10", 10},
      {"[settings]\nconnectiontype=IP\n[IP]\ndefaulttimeout=40\n", "40", 40},
      {"[settings]\nconnectiontype=IP\n[IP]\naddress=x\n", "25", 25},
      {"[settings]\nconnectiontype=IP\n[IP]\ndefaulttimeout=-50\n", "25", 25},
      {"[settings]\nconnectiontype=IP\n[IP]\ndefaulttimeout=99999999999999\n", "99999999999999", INT32_MAX},
      {"[settings]\nother=1\n[IP]\ndefaulttimeout=40\n", "25", 25},
      {"[IP]\ndefaulttimeout=40\n", "25", 25},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.file);
    use(c.file);
    // No section is named whatever; the answer comes from [IP] through connectiontype.
    EXPECT_EQ(ask("whatever", 109), 0);
    EXPECT_EQ(answer, c.answer);
    // The note holds the number txt_decimal would give: 99999999999999 becomes INT32_MAX while the
    // answer keeps the text as written.
    EXPECT_EQ(note.reply_timeout, c.seconds);
  }
  // Item 4 also puts a time-out in force; with this file, as with kFullFile, it is 25.
  EXPECT_EQ(ask("IP", 4), 0);
  EXPECT_EQ(note.reply_timeout, 25);
  EXPECT_EQ(ask("IP", 6), 0);
  EXPECT_EQ(note.reply_timeout, std::nullopt) << "only items 4 and 109 put a time-out in force";
}

// Items 111 and 112 join address or address2 with port or port2 by a colon, port2 falling back to
// port. A missing port still returns 0 with "address:"; a missing address returns QV_ERR_CONFIG
// with ":port" left in the answer.
TEST_F(SettingsProvider, AddressJoining) {
  struct AddressCase {
    std::string section;
    int item;
    int16_t result;
    const char* answer;
  };
  const std::vector<AddressCase> cases = {
      {"address=10.0.0.1\nport=5000\n", 111, 0, "10.0.0.1:5000"},
      {"address2=10.0.0.2\nport=5000\n", 112, 0, "10.0.0.2:5000"},  // port2 missing: port
      {"address2=10.0.0.2\nport=5000\nport2=6000\n", 112, 0, "10.0.0.2:6000"},
      {"address=10.0.0.1\n", 111, 0, "10.0.0.1:"},
      {"port=5000\n", 111, QV_ERR_CONFIG, ":5000"},  // the colon and port even without address
      {"port=5000\n", 112, QV_ERR_CONFIG, ":5000"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.section);
    use("[IP]\n" + c.section);
    EXPECT_EQ(ask("IP", c.item), c.result);
    EXPECT_EQ(answer, c.answer);
  }
  // The two longest reads joined still fit the answer.
  std::string host(246, 'h'), port(249, '9');  // each line 255 characters
  use("[IP]\naddress=" + host + "\nport=" + port + "\n");
  // Joined, the answer is 496 characters: 246, the colon and 249.
  EXPECT_EQ(ask("IP", 111), 0);
  EXPECT_EQ(answer, host + ":" + port);
}

// Item 8 also compares the Version key of [settings] with qvbrok01, ignoring case and blanks
// around the '=' and the value; any other text, a longer tag or no key sets unknown_format, and no
// other item of those asked sets it.
TEST_F(SettingsProvider, FormatTagIsNotedOnlyForItem8) {
  struct TagCase {
    const char* settings;
    bool flagged;
  };
  const std::vector<TagCase> cases = {
      {"Version=qvbrok01\n", false},
      {"version = QvBrOk01 \n", false},
      {"Version=qvbrok02\n", true},
      {"Version=qvbrok011\n", true},
      {"other=1\n", true},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.settings);
    use(std::string("[settings]\n") + c.settings + "[P]\nbaud=9600\n");
    for (int item : {1, 3, 9, 12, 104, 109, 111}) {
      ask("P", item);
      EXPECT_FALSE(note.unknown_format) << "only item 8 looks at the tag";
    }
    // Set before the question, so the check afterwards shows item 8 left it as it was.
    library_.client().settings.send_options = 4;
    EXPECT_EQ(ask("P", 8), 0);
    EXPECT_EQ(answer, "9600");
    EXPECT_EQ(note.unknown_format, c.flagged);
    EXPECT_EQ(library_.client().settings.send_options, 4) << "reading changes nothing";
  }
}

// Item 101 answers SourceType when present (kFullFile gives ST9) and otherwise packagecode; with
// neither it fails.
TEST_F(SettingsProvider, PackageCodeFallsBackToPackagecode) {
  use("[user]\npackagecode=PKG\n");
  EXPECT_EQ(ask("IP", 101), 0);
  EXPECT_EQ(answer, "PKG");
  use("[user]\nsourceid=x\n");
  EXPECT_EQ(ask("IP", 101), QV_ERR_CONFIG);
}

// A 2000-character profile name answered by item 108 is cut to kSettingAnswerSize - 1 characters
// plus the terminator; a null profile is accepted by item 104, which then answers ASYNC.
TEST_F(SettingsProvider, ProfileNameAnswersNeverOverflow) {
  std::string profile(2000, 'p');
  EXPECT_EQ(ask(profile.c_str(), 108), 0);
  EXPECT_EQ(answer.size(), kSettingAnswerSize - 1);
  EXPECT_EQ(ask(nullptr, 104), 0);
  EXPECT_EQ(answer, "ASYNC");
}

// txt_copycut keeps at most size - 1 characters and always terminates: 11 letters into 9 bytes
// keep 8, a null source gives an empty string, and size 1 leaves only the terminator.
TEST(SettingAnswers, CopyAndDecimal) {
  char field[9];
  txt_copycut(field, sizeof field, "ABCDEFGHIJK");
  EXPECT_STREQ(field, "ABCDEFGH");
  txt_copycut(field, sizeof field, nullptr);
  EXPECT_STREQ(field, "");
  txt_copycut(field, 1, "xyz");
  EXPECT_STREQ(field, "");

  // txt_decimal skips leading blanks, takes an optional sign, stops at the first non-digit, gives
  // 0 with no digits, and clamps values out of range to INT32_MIN or INT32_MAX.
  const std::vector<std::pair<const char*, int32_t>> numbers = {
      {"25", 25},   {"  40s", 40},  {"-1", -1},          {"+7", 7}, {"x", 0}, {"", 0},
      {"-99999999999", INT32_MIN}, {"99999999999", INT32_MAX}, {"2147483647", INT32_MAX},
  };
  for (const auto& [text, value] : numbers) EXPECT_EQ(txt_decimal(text), value) << text;
  // A null text reads as 0.
  EXPECT_EQ(txt_decimal(nullptr), 0);
}

}  // namespace
