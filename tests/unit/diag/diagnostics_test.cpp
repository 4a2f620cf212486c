/*
 * Unit tests for the diagnostics layer: catalogue lookup, error text composition, checked template
 * formatting and event delivery to a host sink. Each test runs in the Diagnostics fixture, which
 * hides QVDIR and empties the shared `seen` list so the file-level `record` sink starts clean. The
 * `catalogue` helper writes message.cfg into a scratch directory and points the client's catalogue
 * at it. Tests then drive err_set, err_fail, err_report and err_lookup against
 * library_.client().diag, or against a Diagnostics of their own, and check the error state, the
 * call error and the texts the sink received. Tests of a missing catalogue skip when the host has
 * one installed, because it would be found.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "diag/catalogue.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "support/own_client.h"
#include "support/test_env.h"
#include "support/scratch_dir.h"

namespace {

// One event as the sink received it; the message number the sink is also given is not kept.
struct Seen {
  int level;
  std::string text;
  void* context;
};
// File-level so that `record`, a plain function with no captures, can reach it; the fixture clears
// it before and after every test.
std::vector<Seen> seen;
// Copies the text into a std::string at once, so the sink's buffer need not outlive the call.
void record(int level, int, const char* text, void* context) { seen.push_back({level, text, context}); }

class Diagnostics : public testing::Test {
 protected:
  void SetUp() override {
    // QVDIR is saved and removed so the host's environment cannot change which catalogue a lookup
    // finds; TearDown puts it back only when it had a value.
    saved_qvdir_ = test_env::get("QVDIR");
    test_env::unset("QVDIR");
    seen.clear();
  }
  void TearDown() override {
    seen.clear();
    if (saved_qvdir_) test_env::set("QVDIR", *saved_qvdir_);
  }
  // A catalogue where the library is installed would be found after every
  // other place: tests of a missing catalogue cannot run beside one.
  static bool installed_catalogue() {
    // err_cataloguepath is asked about the default client's catalogue, not library_'s, and is true
    // when a catalogue file is found for it.
    char path[2048];
    return err_cataloguepath(api_default_client().diag.catalogue, path, sizeof path);
  }
  // Every test but the own-instance ones reaches the diagnostics through library_.client().diag.
  support::OwnClient library_;
  std::optional<std::string> saved_qvdir_;
  // Writes message.cfg into the scratch directory and points the lookup there.
  void catalogue(const std::string& content) {
    // The directory name is copied into the fixed char array with snprintf, so a path longer than
    // the array is cut rather than overrun.
    dir.write("message.cfg", content);
    std::snprintf(library_.client().diag.catalogue.dir, sizeof library_.client().diag.catalogue.dir, "%s",
                  dir.str().c_str());
  }
  ScratchDir dir;
};

// Traces how err_text builds its string: SUCCESS with no error, a class/code fallback when the
// catalogue lacks the code, the catalogue text once it has it, and a remote form for a reply.
TEST_F(Diagnostics, ErrorTextForms) {
  EXPECT_STREQ(err_text(library_.client().diag, nullptr), "SUCCESS");

  catalogue("# no entries\n");
  err_set(library_.client().diag, QV_ERR_CONFIG, kErrNoKey);
  // The fallback shows class and code as numbers; here QV_ERR_CONFIG appears as -4 and kErrNoKey
  // as 20.
  EXPECT_STREQ(err_text(library_.client().diag, nullptr), "API ERROR (-4 20) Message not found in file");

  // The catalogue file is rewritten between calls and the next err_text already uses the new text.
  catalogue("20|Key not found\n");
  EXPECT_STREQ(err_text(library_.client().diag, nullptr), "API ERROR Key not found");

  std::snprintf(library_.client().diag.errors.remote_text, sizeof library_.client().diag.errors.remote_text,
                "mailbox full");
  // With kErrRemote the text is "REMOTE ERROR : " followed by remote_text, not a catalogue entry.
  ErrorPair reply{QV_ERR_SEQUENCE, kErrRemote};
  EXPECT_STREQ(err_text(library_.client().diag, &reply), "REMOTE ERROR : mailbox full");
  // Passing a reply overwrites the stored class and code, so a later call with nullptr repeats the
  // remote text.
  EXPECT_EQ(library_.client().diag.errors.error_class, QV_ERR_SEQUENCE) << "the reply's pair becomes the error state";
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrRemote);
  // Nothing puts the state back to success.
  EXPECT_STREQ(err_text(library_.client().diag, nullptr), "REMOTE ERROR : mailbox full");
}

TEST_F(Diagnostics, CatalogueMissingEntirely) {
  // No file at the catalogue directory nor anywhere else: the built-in copy
  // answers, and nothing is recorded.
  CwdGuard cwd(dir.path());
  if (installed_catalogue()) GTEST_SKIP() << "a catalogue is installed on this host";
  // The catalogue directory names a path that does not exist.
  std::snprintf(library_.client().diag.catalogue.dir, sizeof library_.client().diag.catalogue.dir, "%s",
                dir.file("nowhere").c_str());
  // Prefilled so the comparison proves the lookup wrote the built-in text.
  char out[kCatalogueLineSize] = "kept";
  EXPECT_EQ(err_lookup(library_.client().diag.catalogue, out, 20), 1);
  EXPECT_EQ(std::string(out), err_builtintext(20));
  // A class of 0 shows the lookup recorded no error.
  EXPECT_EQ(library_.client().diag.errors.error_class, 0);
  EXPECT_EQ(library_.client().diag.catalogue.state, CatalogueState::Missing);
  // A number the built-in copy lacks is not found, as in a file.
  EXPECT_EQ(err_lookup(library_.client().diag.catalogue, out, 999), 0);
}

// Without any message.cfg every code and event has the words of the shipped
// file, and the host is told once where the file was looked for.
TEST_F(Diagnostics, BuiltinCatalogueAnswersEveryCode) {
  // Same cwd and installed-catalogue guard as the previous test, since the built-in copy only
  // answers when no file is found.
  CwdGuard cwd(dir.path());
  if (installed_catalogue()) GTEST_SKIP() << "a catalogue is installed on this host";
  Client& client = library_.client();
  char places[kCataloguePlacesSize];
  // The list of places searched is kept to check the wording of the notice the first failure
  // sends.
  ASSERT_TRUE(err_catalogue_places(client.diag.catalogue, places, sizeof places));
  MessageCatalogue shipped;
  // A second catalogue reads the shipped data file directly; QV_SOURCE_DIR is supplied by the
  // build.
  std::snprintf(shipped.dir, sizeof shipped.dir, "%s", QV_SOURCE_DIR "/data");
  std::ifstream in(QV_SOURCE_DIR "/data/message.cfg");
  int numbers = 0;
  // Every line of the shipped file that holds a bar gives a code; for each, the built-in answer,
  // the file's answer and err_builtintext must agree.
  for (std::string line; std::getline(in, line);) {
    const std::size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    const int code = std::stoi(line.substr(0, bar));
    SCOPED_TRACE(code);
    ++numbers;
    char text[kCatalogueLineSize];
    char from_file[kCatalogueLineSize];
    ASSERT_TRUE(err_codetext(client.diag.catalogue, code, text, sizeof text));
    ASSERT_TRUE(err_codetext(shipped, code, from_file, sizeof from_file));
    EXPECT_STREQ(text, from_file);
    EXPECT_EQ(std::string(err_builtintext(code)), text);
  }
  // If the shipped file failed to open the loop would check nothing, so at least 101 codes must
  // have been seen.
  EXPECT_GT(numbers, 100);
  char text[kCatalogueLineSize];
  EXPECT_FALSE(err_codetext(client.diag.catalogue, 999, text, sizeof text));
  // On a miss err_codetext returns false but still fills the buffer with a not-found sentence.
  EXPECT_STREQ(text, "message 999 not found in file");
  EXPECT_TRUE(err_builtintext(999).empty());
  EXPECT_EQ(std::string(err_builtintext(kErrNotStored)), "The received file cannot be stored");
  // Looking texts up changes nothing.
  EXPECT_EQ(client.diag.catalogue.state, CatalogueState::Missing);

  // Three calls give four events: the first err_fail sends the missing-catalogue notice at level 8
  // ahead of its own error, and later calls send no second notice.
  err_setsink(client.diag.events, record);
  err_fail(client.diag, QV_ERR_CONFIG, kErrSettingsFile, "/nowhere/qvbroker.ini (No such file or directory)");
  err_report<Event::Connected>(client.diag);
  err_fail(client.diag, QV_ERR_FILE, kErrNotStored, nullptr);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].level, 8);
  EXPECT_EQ(seen[0].text, std::string("No message catalogue: message.cfg is in none of ") + places +
                              "; the built-in catalogue is used");
  EXPECT_EQ(seen[1].text,
            "API ERROR The settings file cannot be opened: /nowhere/qvbroker.ini (No such file or directory)");
  EXPECT_EQ(seen[2].text, "Connected");
  EXPECT_EQ(seen[3].text, "API ERROR The received file cannot be stored");
}

TEST_F(Diagnostics, CatalogueInTheCurrentDirectoryWhenNoneIsSet) {
  // No catalogue directory is set, so the lookup falls back to the current directory.
  dir.write("message.cfg", "7|from here\n");
  CwdGuard cwd(dir.path());
  char out[kCatalogueLineSize];
  ASSERT_EQ(err_lookup(library_.client().diag.catalogue, out, 7), 1);
  EXPECT_STREQ(out, "from here");
}

struct LookupCase {
  const char* what;
  std::string file;
  int number;
  // Null marks a case where err_lookup must return 0 and leave the buffer alone.
  const char* text;  // null: not found
};

TEST_F(Diagnostics, CatalogueLookupRules) {
  // Together with "20|tail\n" this makes a line longer than one read piece; the first 1023
  // characters are one piece and "20|tail" is then read as a line of its own.
  const std::string piece(1023, 'x');
  const std::vector<LookupCase> cases = {
      {"plain", "20|Key not found\n", 20, "Key not found"},
      {"leading blanks", "  \t20|blank\n", 20, "blank"},
      {"plus sign", "+20|plus\n", 20, "plus"},
      {"minus sign", "-20|minus\n", -20, "minus"},
      {"two signs read as 0", "--20|two\n", 0, "two"},
      {"letter before the bar reads as 0", "A|letter\n", 0, "letter"},
      {"empty number reads as 0", "|empty\n", 0, "empty"},
      {"digits stop at the first other character", "20abc|stop\n", 20, "stop"},
      {"first match wins", "20|one\n20|two\n", 20, "one"},
      {"lines without a bar skipped", "20 nothing\n\n20|yes\n", 20, "yes"},
      {"rest of the line after the first bar", "20|a|b\n", 20, "a|b"},
      {"trailing spaces kept", "20|spaces  \n", 20, "spaces  "},
      {"trailing tab dropped", "20|tab\t\n", 20, "tab"},
      {"trailing bytes above 0x7F dropped", "20|caf\xC3\xA9\n", 20, "caf"},
      {"CR LF", "20|crlf\r\n", 20, "crlf"},
      {"last line without line end", "1|a\n20|end", 20, "end"},
      {"huge number does not wrap", "99999999999999999999999|big\n", 20, nullptr},
      {"absent", "21|other\n", 20, nullptr},
      {"long line: the tail is a line of its own", piece + "20|tail\n", 20, "tail"},
  };
  // Each case rewrites the catalogue, and the buffer is prefilled so a miss can be shown to write
  // nothing.
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.what);
    catalogue(c.file);
    char out[kCatalogueLineSize];
    std::strcpy(out, "untouched");
    int found = err_lookup(library_.client().diag.catalogue, out, c.number);
    if (c.text) {
      EXPECT_EQ(found, 1);
      EXPECT_STREQ(out, c.text);
    } else {
      EXPECT_EQ(found, 0);
      EXPECT_STREQ(out, "untouched");
    }
  }
}

// The catalogue is kept in memory once its file has settled; every way the
// file can change still shows in the next lookup.
TEST_F(Diagnostics, KeptCatalogueFollowsTheFile) {
  namespace fs = std::filesystem;
  // Backdating the write time by an hour makes the file count as settled, which lets the lookup
  // keep it in memory.
  const auto settle = [&](const std::string& where) {
    fs::last_write_time(where, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  char out[kCatalogueLineSize];
  catalogue("7|first\n");
  settle(dir.file("message.cfg"));
  ASSERT_EQ(err_lookup(library_.client().diag.catalogue, out, 7), 1);
  EXPECT_STREQ(out, "first");
  // The second answer comes from the kept copy, not a fresh read.
  ASSERT_EQ(err_lookup(library_.client().diag.catalogue, out, 7), 1) << "from the kept copy";
  EXPECT_STREQ(out, "first");

  // Rewritten in place, same size, its write time put back: its change time tells.
  const auto written = fs::last_write_time(dir.file("message.cfg"));
  // "7|first\n" and "7|again\n" are both 8 bytes and the write time is restored next, so only the
  // change time differs; the lookup must still notice.
  dir.write("message.cfg", "7|again\n");
  fs::last_write_time(dir.file("message.cfg"), written);
  ASSERT_EQ(err_lookup(library_.client().diag.catalogue, out, 7), 1);
  EXPECT_STREQ(out, "again");

  // Another directory is another catalogue.
  ScratchDir other;
  other.write("message.cfg", "7|elsewhere\n");
  settle(other.file("message.cfg"));
  // Pointing the catalogue at another directory must not answer from the copy kept for the first
  // one.
  std::snprintf(library_.client().diag.catalogue.dir, sizeof library_.client().diag.catalogue.dir, "%s",
                other.str().c_str());
  ASSERT_EQ(err_lookup(library_.client().diag.catalogue, out, 7), 1);
  EXPECT_STREQ(out, "elsewhere");

  // Gone is gone, whatever was kept: the built-in copy answers.
  fs::remove(other.file("message.cfg"));
  // With the file removed the kept copy is not used; the built-in text for 7 comes back instead.
  EXPECT_EQ(err_lookup(library_.client().diag.catalogue, out, 7), 1);
  EXPECT_EQ(std::string(out), err_builtintext(7));

  // Put in place by the library: the kept copy is forgotten.
  std::snprintf(library_.client().diag.catalogue.dir, sizeof library_.client().diag.catalogue.dir, "%s",
                dir.str().c_str());
  ASSERT_EQ(err_lookup(library_.client().diag.catalogue, out, 7), 1);
  EXPECT_STREQ(out, "again");
  // err_catalogue_changed drops the kept copy; the next lookup rereads and still answers from the
  // file.
  err_catalogue_changed(library_.client().diag.catalogue);
  ASSERT_EQ(err_lookup(library_.client().diag.catalogue, out, 7), 1);
  EXPECT_STREQ(out, "again");
}

TEST_F(Diagnostics, LongestCatalogueLineFitsTheLookupBuffer) {
  std::string text(1500, 't');
  // The line is "5|" plus 1500 characters, longer than one 1023-character read piece.
  catalogue("5|" + text + "\n");
  char guarded[kCatalogueLineSize + 64];
  std::memset(guarded, '#', sizeof guarded);
  ASSERT_EQ(err_lookup(library_.client().diag.catalogue, guarded, 5), 1);
  // Only the first piece is read: 1023 characters less the two of "5|" leaves 1021, which is
  // kCatalogueLineSize - 3.
  EXPECT_EQ(std::strlen(guarded), kCatalogueLineSize - 3) << "the first 1023-character piece less \"5|\"";
  // The 64 bytes past the lookup buffer were filled with '#' and must be unchanged.
  for (std::size_t i = kCatalogueLineSize; i < sizeof guarded; ++i) ASSERT_EQ(guarded[i], '#');
}

struct FormatCase {
  const char* tmpl;
  std::vector<EventArg> args;
  // Null marks a template err_format_checked must refuse without writing anything.
  const char* expected;  // null: refused
};

TEST_F(Diagnostics, TemplatesAreCheckedAgainstTheirArguments) {
  // Accepted cases cover common flags, widths, precisions and length modifiers; refused ones cover
  // %n and %p, star widths, positional arguments, z, j and L modifiers, flags a conversion does
  // not allow, mismatched or missing arguments, widths or precisions of 1000, and a template
  // ending mid-conversion.
  const std::vector<FormatCase> cases = {
      {"plain text", {}, "plain text"},
      {"unused arguments are harmless", {1, "x"}, "unused arguments are harmless"},
      {"%s and %d", {"a", 7}, "a and 7"},
      {"%5.2f%%", {3.14159}, " 3.14%"},
      {"100%% sure", {}, "100% sure"},
      {"%-4d|%04d|%+d|% d", {1, 2, 3, 4}, "1   |0002|+3| 4"},
      {"%ld %lld %i", {1, 2, 3}, "1 2 3"},
      // Integers are a host's 32-bit int; h and hh cut them as their cast does.
      {"%u %x %d", {-1, -1, 4294967295u}, "4294967295 ffffffff -1"},
      {"%lu %llx", {-1, -1}, "4294967295 ffffffff"},
      {"%hd %hu %hhd %hhx", {65537, -1, 255, 0x1ff}, "1 65535 -1 ff"},
      {"%x %X %o %u", {255, 255, 8, 5}, "ff FF 10 5"},
      {"%#x", {255}, "0xff"},
      {"%c%c", {'o', 'k'}, "ok"},
      {"%.3s|%-4s|%ls", {"abcdef", "ab", "wide"}, "abc|ab  |wide"},
      {"%e", {1.5}, "1.500000e+00"},
      {"%-----------------------------------------------------d", {7}, "7"},
      {"%n", {1}, nullptr},
      {"%hn", {1}, nullptr},
      {"%p", {1}, nullptr},
      {"%s", {1}, nullptr},
      {"%d", {"text"}, nullptr},
      {"%f", {1}, nullptr},
      {"%d", {1.0}, nullptr},
      {"%d %d", {1}, nullptr},
      {"%s", {}, nullptr},
      {"%*d", {5, 1}, nullptr},
      {"%.*f", {2, 1.0}, nullptr},
      {"%1000d", {1}, nullptr},
      {"%.1000f", {1.0}, nullptr},
      {"%99999999999999999999d", {1}, nullptr},
      {"cut off %", {1}, nullptr},
      {"cut off %-", {1}, nullptr},
      {"cut off %l", {1}, nullptr},
      {"%zd", {1}, nullptr},
      {"%jd", {1}, nullptr},
      {"%Lf", {1.0}, nullptr},
      {"%lld%q", {1, 2}, nullptr},
      {"%#s", {"x"}, nullptr},
      {"%0s", {"x"}, nullptr},
      {"%+s", {"x"}, nullptr},
      {"%#d", {1}, nullptr},
      {"%.2c", {65}, nullptr},
      {"%1$d", {1}, nullptr},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.tmpl);
    char out[kEventTextSize];
    std::strcpy(out, "untouched");
    // The same "untouched" prefill proves a refused template writes nothing to the output buffer.
    bool ok = err_format_checked(out, sizeof out, c.tmpl, c.args);
    if (c.expected) {
      EXPECT_TRUE(ok);
      EXPECT_STREQ(out, c.expected);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_STREQ(out, "untouched") << "nothing written when refused";
    }
  }
}

// Conversions within the accepted limits can still produce more than the buffer holds; the output
// is then cut to kEventTextSize - 1 characters plus the terminator.
TEST_F(Diagnostics, FormattedTextsAreCutToTheirBuffer) {
  std::string long_text(1000, 's');
  const std::vector<FormatCase> cases = {
      {"%s", {long_text.c_str()}, nullptr},
      {"%999d", {1}, nullptr},
      {"%.999f", {1e300}, nullptr},
      {"%999s%999s", {"a", "b"}, nullptr},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.tmpl);
    char guarded[kEventTextSize + 64];
    std::memset(guarded, '#', sizeof guarded);
    ASSERT_TRUE(err_format_checked(guarded, kEventTextSize, c.tmpl, c.args));
    EXPECT_EQ(std::strlen(guarded), kEventTextSize - 1);
    // Guard bytes beyond kEventTextSize show nothing was written past the size passed in.
    for (std::size_t i = kEventTextSize; i < sizeof guarded; ++i) ASSERT_EQ(guarded[i], '#');
  }
  char tiny[4];
  // "12345-abc" is cut to the three characters a 4-byte buffer holds, and the call still succeeds.
  ASSERT_TRUE(err_format_checked(tiny, sizeof tiny, "%d-%s", std::vector<EventArg>{12345, "abc"}));
  EXPECT_STREQ(tiny, "123");
  // A zero-sized buffer and a null template are both refused.
  EXPECT_FALSE(err_format_checked(tiny, 0, "x", {}));
  EXPECT_FALSE(err_format_checked(tiny, sizeof tiny, nullptr, {}));
}

TEST_F(Diagnostics, ReportRoutesToTheSink) {
  catalogue("1001|Connecting with %s\n1016|channel %d\n");
  // With no sink set the event is dropped, not queued for later.
  err_report<Event::ConnectingWithProfile>(library_.client().diag, "IP");
  EXPECT_TRUE(seen.empty()) << "no sink: dropped";

  err_setsink(library_.client().diag.events, record);
  err_report<Event::ConnectingWithProfile>(library_.client().diag, "IP");
  ASSERT_EQ(seen.size(), 1u);
  // Ordinary events arrive at level 1 and with a null context.
  EXPECT_EQ(seen[0].level, 1);
  EXPECT_EQ(seen[0].text, "Connecting with IP");
  EXPECT_EQ(seen[0].context, nullptr);
}

// Listener predicates handed to err_setsink; one says nobody is listening, the other that somebody
// is.
bool nobody(void*) { return false; }
bool somebody(void*) { return true; }

// A sink that shows nothing at the moment gets nothing; its judgement is not
// applied to a sink set another way.
TEST_F(Diagnostics, ReportSkipsASinkNobodyListensTo) {
  catalogue("1016|channel %d\n");
  err_setsink(library_.client().diag.events, record, nobody);
  err_report<Event::LinkFrameForClosedChannel>(library_.client().diag, 3);
  EXPECT_TRUE(seen.empty());
  err_setsink(library_.client().diag.events, record, somebody);
  err_report<Event::LinkFrameForClosedChannel>(library_.client().diag, 3);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "channel 3");
  err_setsink(library_.client().diag.events, record, nobody);
  // Assigning the sink field directly, rather than through err_setsink, bypasses the earlier
  // `nobody` predicate, so this event is delivered.
  library_.client().diag.events.sink = [](int level, int number, const char* text, void* context) {
    record(level, number, text, context);
  };
  err_report<Event::LinkFrameForClosedChannel>(library_.client().diag, 4);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].text, "channel 4");
}

TEST_F(Diagnostics, HostileTemplatesReadAsNotFound) {
  // 1023 characters with the line end; the conversion straddles character 255.
  const std::string long_line = "1001|" + std::string(254, 'L') + "%s" + std::string(761, 'M') + "\n";
  const std::vector<std::string> templates = {
      "%n", "%s%s", "%d", "%*s", "%99999s", "text %", "%1$s", "%p",
  };
  err_setsink(library_.client().diag.events, record);
  // Each hostile template fails the format check, and the event carries the not-found sentence for
  // 1001 in its place.
  for (const std::string& t : templates) {
    SCOPED_TRACE(t);
    seen.clear();
    catalogue("1001|" + t + "\n");
    err_report<Event::ConnectingWithProfile>(library_.client().diag, "IP");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "message 1001 not found in file");
  }
  // The template is taken to 255 characters, which cuts its conversion off.
  seen.clear();
  // Cutting the template to 255 characters leaves a lone '%' at its end, which the check refuses.
  catalogue(long_line);
  err_report<Event::ConnectingWithProfile>(library_.client().diag, "IP");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "message 1001 not found in file");
  // A long template whose conversions fit is cut to the event text.
  seen.clear();
  catalogue("1001|%s" + std::string(600, 'y') + "\n");
  err_report<Event::ConnectingWithProfile>(library_.client().diag, "IP");
  ASSERT_EQ(seen.size(), 1u);
  // "IP" plus the y's is cut to kEventTextSize - 1 characters: 2 for "IP" and kEventTextSize - 3
  // for the y's.
  EXPECT_EQ(seen[0].text, "IP" + std::string(kEventTextSize - 3, 'y'));
}

// Where the catalogue always was comes first; only when it is not there are
// the current directory, then QVDIR (as qv_init read it, else as it is now)
// asked in turn.
TEST_F(Diagnostics, CatalogueIsLookedForInTurn) {
  const std::string part = dir.file("part"), here = dir.file("here"), env = dir.file("env"), init = dir.file("init");
  for (const std::string& d : {part, here, env, init}) std::filesystem::create_directories(d);
  struct Case {
    const char* what;
    // Each catalogue's text for 7 is its own directory, so the answer shows which one was used.
    std::vector<std::string> holding;  // directories with a catalogue, each naming itself
    bool catalogue_dir_set;
    bool qvdir_read_by_init;
    std::string expected;  // the directory whose catalogue answers
  };
  const Case cases[] = {
      {"the catalogue directory wins", {part, here, env}, true, false, part},
      {"then the current directory", {here, env}, true, false, here},
      {"then QVDIR from the environment", {env}, true, false, env},
      {"before any connection: the current directory first", {here, env}, false, false, here},
      {"QVDIR as qv_init read it", {env, init}, false, true, init},
  };
  CwdGuard cwd(here);
  // The environment's QVDIR is the last place asked; the fixture restores it if it was set before.
  test_env::set("QVDIR", env);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All four catalogues are removed first so every case starts from only the directories it
    // lists.
    for (const std::string& d : {part, here, env, init}) std::filesystem::remove(d + "/message.cfg");
    for (const std::string& d : c.holding) std::ofstream(d + "/message.cfg") << "7|" << d << "\n";
    std::snprintf(library_.client().diag.catalogue.dir, sizeof library_.client().diag.catalogue.dir, "%s",
                  c.catalogue_dir_set ? part.c_str() : "");
    // library_dir stands for QVDIR as read at init; when set it is used instead of the
    // environment's value.
    library_.client().diag.catalogue.library_dir = c.qvdir_read_by_init ? init.c_str() : nullptr;
    char out[kCatalogueLineSize] = "";
    ASSERT_EQ(err_lookup(library_.client().diag.catalogue, out, 7), 1);
    EXPECT_EQ(std::string(out), c.expected);
  }
}

TEST_F(Diagnostics, MissingCatalogueIsToldOncePerSpell) {
  CwdGuard cwd(dir.path());
  if (installed_catalogue()) GTEST_SKIP() << "a catalogue is installed on this host";
  err_setsink(library_.client().diag.events, record);
  // err_fail returns the class it recorded.
  EXPECT_EQ(err_fail(library_.client().diag, QV_ERR_CONFIG, kErrNoKey, "key 'port' in section [IP]"), QV_ERR_CONFIG);
  const std::string text = err_text(library_.client().diag, nullptr);
  EXPECT_EQ(text, "API ERROR " + std::string(err_builtintext(kErrNoKey)) + ": key 'port' in section [IP]");
  // Two events: the notice at level 8 comes first, then the error event with the same text
  // err_text gives.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, 8);
  EXPECT_EQ(seen[0].text.rfind("No message catalogue: message.cfg is in none of the current directory", 0), 0u)
      << seen[0].text;
  EXPECT_EQ(seen[1].text, text) << "the error event carries its text";

  // Later events in the same spell: no second notice; the built-in copy
  // gives every text.
  err_report<Event::ConnectingWithProfile>(library_.client().diag, "IP");
  err_fail(library_.client().diag, QV_ERR_RESOURCE, kErrNoSlot);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].text, "Connecting with profile IP");
  EXPECT_EQ(seen[3].text, "API ERROR " + std::string(err_builtintext(kErrNoSlot)));

  // A catalogue put in place is used at once; once it is gone again the
  // host is told again.
  dir.write("message.cfg", "1001|Connecting with %s\n");
  err_report<Event::ConnectingWithProfile>(library_.client().diag, "IP");
  std::filesystem::remove(dir.file("message.cfg"));
  err_report<Event::ConnectingWithProfile>(library_.client().diag, "IP");
  // After the file's removal the notice is sent once more, ahead of the built-in text: 4 earlier
  // events + 1 + 2 make 7.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[4].text, "Connecting with IP");
  EXPECT_EQ(seen[5].text.rfind("No message catalogue", 0), 0u) << seen[5].text;
  EXPECT_EQ(seen[6].text, "Connecting with profile IP");
}

// The detail belongs to the error it was recorded with: restating that error
// keeps it, any other error drops it for good.
TEST_F(Diagnostics, DetailBelongsToItsError) {
  catalogue("20|The key is not in the settings section\n17|Connection lost\n");
  err_fail(library_.client().diag, QV_ERR_CONFIG, kErrNoKey, "key 'port' in section [IP]");
  const std::string named = "API ERROR The key is not in the settings section: key 'port' in section [IP]";
  // The detail follows the catalogue text after a colon.
  EXPECT_EQ(std::string(err_text(library_.client().diag, nullptr)), named);
  err_set(library_.client().diag, QV_ERR_CONFIG, kErrNoKey);
  // err_set with the same class and code keeps the recorded detail.
  EXPECT_EQ(std::string(err_text(library_.client().diag, nullptr)), named);

  ErrorPair reply{QV_ERR_COMM, kErrReceive};
  // A reply with a different pair replaces the error and drops its detail.
  EXPECT_STREQ(err_text(library_.client().diag, &reply), "API ERROR Connection lost");
  err_set(library_.client().diag, QV_ERR_CONFIG, kErrNoKey);
  // Restating the first error afterwards does not bring the dropped detail back.
  EXPECT_STREQ(err_text(library_.client().diag, nullptr), "API ERROR The key is not in the settings section");

  err_fail(library_.client().diag, QV_ERR_CONFIG, kErrNoKey, "key 'a' in section [b]");
  // A second err_fail for the same pair without a detail replaces the earlier detail with none.
  err_fail(library_.client().diag, QV_ERR_CONFIG, kErrNoKey);
  EXPECT_STREQ(err_text(library_.client().diag, nullptr), "API ERROR The key is not in the settings section");
}

TEST_F(Diagnostics, FailureStepRecordsAndReports) {
  // Error events are formatted through template 1006; with "%s" the event text is just the error
  // text.
  catalogue("1006|%s\n58|Unknown setting item\n");
  err_setsink(library_.client().diag.events, record);
  EXPECT_EQ(err_fail(library_.client().diag, QV_ERR_CONFIG, kErrUnknownItem), QV_ERR_CONFIG);
  EXPECT_EQ(library_.client().diag.errors.error_class, QV_ERR_CONFIG);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrUnknownItem);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, 8);
  EXPECT_EQ(seen[0].text, "API ERROR Unknown setting item");

  EXPECT_EQ(err_fail(library_.client().diag, QV_ERR_RESOURCE, kErrNoSlot), QV_ERR_RESOURCE);
  ASSERT_EQ(seen.size(), 2u);
  // Code 4 is not in this catalogue, so the fallback shows class -6 and code 4.
  EXPECT_EQ(seen[1].text, "API ERROR (-6 4) Message not found in file");
}

// A Diagnostics of a test's own: its failures, events and catalogue are its
// own, and the library's error state, sink and catalogue stay as they were.
TEST_F(Diagnostics, AnInstanceOfItsOwnSharesNothingWithTheLibrary) {
  catalogue("1006|library %s\n20|library text\n");
  err_setsink(library_.client().diag.events, record);
  err_set(library_.client().diag, QV_ERR_COMM, kErrTransport);
  ScratchDir other;
  other.write("message.cfg", "1006|own %s\n20|own text\n");

  ::Diagnostics own;
  std::snprintf(own.catalogue.dir, sizeof own.catalogue.dir, "%s", other.str().c_str());
  std::vector<std::string> own_seen;
  // Static so the capture-free sink lambda can reach the local vector.
  static std::vector<std::string>* own_texts = nullptr;
  own_texts = &own_seen;
  err_setsink(own.events, [](int, int, const char* text, void*) { own_texts->push_back(text); });

  EXPECT_EQ(err_fail(own, QV_ERR_CONFIG, kErrNoKey, "key 'x'"), QV_ERR_CONFIG);
  EXPECT_EQ(own.errors.error_class, QV_ERR_CONFIG);
  EXPECT_EQ(own.errors.error_code, kErrNoKey);
  EXPECT_STREQ(own.errors.text, "API ERROR own text: key 'x'");
  // The own catalogue's template 1006 wraps the error text with "own ".
  EXPECT_EQ(own_seen, std::vector<std::string>{"own API ERROR own text: key 'x'"});

  EXPECT_TRUE(seen.empty()) << "the library's sink heard nothing";
  EXPECT_EQ(library_.client().diag.errors.error_class, QV_ERR_COMM);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrTransport);
  // The library's error is still the one set before the own instance was used; kErrTransport has
  // no catalogue entry, so the fallback form shows -2 and 16.
  EXPECT_EQ(std::string(err_text(library_.client().diag, nullptr)).rfind("API ERROR (-2 16)", 0), 0u)
      << err_text(library_.client().diag, nullptr);
}

// Every recorded failure is the call's error too, as one value: class and
// code, the switch's status apart from both, the system's error number, what
// it concerns and the whole text. Clearing it leaves the error state, which is
// never reset, as it was.
TEST_F(Diagnostics, EachFailureIsTheCallsErrorUntilCleared) {
  struct Case {
    const char* what;
    int16_t error_class;
    int16_t error_code;
    // os_error is passed to err_fail; switch_status is what the call error must report.
    const char* detail;  // null: none (and the switch's own error when the code is 0)
    int32_t os_error;
    int32_t switch_status;
  };
  const Case cases[] = {
      {"a missing key", QV_ERR_CONFIG, kErrNoKey, "key 'port2' in section [IP] of qvbroker.ini", 0, 0},
      {"a file the system refused", QV_ERR_FILE, kErrSendFile, "/tmp/nosuch.bin", 2, 0},
      {"no detail", QV_ERR_COMM, kErrTransport, nullptr, 0, 0},
      {"the switch's status 5", -5, kErrRemote, nullptr, 0, 5},
      {"the switch's status 11", -11, kErrRemote, nullptr, 0, 11},
  };
  ::Diagnostics own;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A remote error comes from a reply, so it is stored with err_set rather than recorded with
    // err_fail.
    if (c.error_code == kErrRemote) {
      std::snprintf(own.errors.remote_text, sizeof own.errors.remote_text, "no such mailbox");
      err_set(own, c.error_class, c.error_code);  // a reply's error: reported where it came
    } else {
      EXPECT_EQ(err_fail(own, c.error_class, c.error_code, c.detail, c.os_error), c.error_class);
    }
    const CallError& call = own.call;
    EXPECT_EQ(call.error_class, c.error_class);
    EXPECT_EQ(call.error_code, c.error_code);
    // For the switch's cases the class is -5 or -11, yet the status must be stored separately as 5
    // or 11.
    EXPECT_EQ(call.switch_status, c.switch_status) << "never folded into the class";
    EXPECT_EQ(call.os_error, c.os_error);
    // With no detail, concerns is an empty string, not null.
    EXPECT_STREQ(call.concerns, c.detail != nullptr ? c.detail : "");
    EXPECT_STREQ(call.text, err_text(own, nullptr));
    if (c.detail != nullptr) {
      EXPECT_NE(std::strstr(call.text, c.detail), nullptr) << call.text;
    }
  }
  // After the loop the call error holds the last case, the remote one.
  EXPECT_STREQ(own.call.text, "REMOTE ERROR : no such mailbox");

  err_clearcall(own);
  // err_clearcall returns the call error to its default value; the error state and its text are
  // left as they were.
  EXPECT_EQ(own.call, CallError{});
  EXPECT_EQ(own.errors.error_class, -11) << "the error state is never reset";
  EXPECT_STREQ(err_text(own, nullptr), "REMOTE ERROR : no such mailbox");
}

}  // namespace
