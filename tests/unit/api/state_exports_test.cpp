#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#endif

#include "api/client.h"
#include "api/state_exports.h"
#include "diag/catalogue.h"
#include "platform/files.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "qvapi.h"
#include "support/own_client.h"
#include "support/test_env.h"
#include "support/scratch_dir.h"

namespace {

// The error text's start when no catalogue is found anywhere: the built-in
// copy's text, or the numbers for a code it has none for.
std::string no_catalogue(int error_class, int error_code) {
  const std::string_view text = err_builtintext(error_code);
  if (!text.empty()) return "API ERROR " + std::string(text);
  return "API ERROR (" + std::to_string(error_class) + " " + std::to_string(error_code) +
         ") Message not found in file";
}

}  // namespace

namespace {

struct Chat {
  int level;
  std::string text;
  int context;
};
std::vector<Chat> chats;
void QV_CALL chat(int level, const char* text, int context) { chats.push_back({level, text, context}); }

class ApiState : public testing::Test {
 protected:
  void SetUp() override {
    saved_qvdir = test_env::get("QVDIR");
    test_env::unset("QVDIR");
    chats.clear();
  }
  void TearDown() override {
    if (saved_qvdir)
      test_env::set("QVDIR", *saved_qvdir);
    else
      test_env::unset("QVDIR");
  }
  // A fresh library, and no chat seen.
  void reset() {
    library.renew();
    chats.clear();
  }
  support::OwnClient library;
  std::optional<std::string> saved_qvdir;
  ScratchDir dir;
};

TEST_F(ApiState, InitFindsTheSettingsFile) {
  dir.write("qvbroker.ini", "[settings]\n");
  struct InitCase {
    const char* what;
    std::string qvdir;
    std::string path;
  };
  const std::vector<InitCase> cases = {
      {"plain directory", dir.str(), dir.str() + "\\qvbroker.ini"},
      {"directory ending in a backslash", dir.str() + "\\", dir.str() + "\\\\qvbroker.ini"},
      {"directory ending in a slash", dir.str() + "/", dir.str() + "/\\qvbroker.ini"},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    library.client().call_status = 0;
    test_env::set("QVDIR", c.qvdir);
    EXPECT_EQ(qv_init(), 0);
    EXPECT_EQ(std::string(library.client().settings.source.path()), c.path);
    EXPECT_TRUE(library.client().settings.has_library_dir);
    EXPECT_EQ(std::string(library.client().settings.library_dir), c.qvdir);
    EXPECT_EQ(library.client().call_status, 1);
    EXPECT_EQ(library.client().diag.errors.error_class, 0);
    EXPECT_NE(library.client().diag.events.sink, nullptr);
    EXPECT_EQ(library.client().diag.events.user, &library.client()) << "the sink is the Client's own";
  }
}

TEST_F(ApiState, InitWithoutQvdirUsesTheCurrentDirectory) {
  dir.write("qvbroker.ini", "[settings]\n");
  CwdGuard cwd(dir.path());
  EXPECT_EQ(qv_init(), 0);
  EXPECT_STREQ(library.client().settings.source.path(), "qvbroker.ini");
  EXPECT_FALSE(library.client().settings.has_library_dir);
  EXPECT_STREQ(library.client().settings.library_dir, "");

  // An empty QVDIR is no directory (joined it would name the root).
  reset();
  test_env::set("QVDIR", "");
  EXPECT_EQ(qv_init(), 0);
  EXPECT_STREQ(library.client().settings.source.path(), "qvbroker.ini");
  EXPECT_FALSE(library.client().settings.has_library_dir);
}

TEST_F(ApiState, InitFailures) {
  struct FailCase {
    const char* what;
    std::string qvdir;
    std::string named;  // what the error text names after the catalogue's text
  };
  const std::vector<FailCase> cases = {
      {"directory without settings file", dir.str(), dir.file("qvbroker.ini") + " ("},
      {"directory that does not exist", dir.file("absent"), dir.file("absent") + "/qvbroker.ini ("},
      // Too long for the path: refused rather than cut to another file's name.
      {"overlong directory", dir.str() + std::string(2000, '\\'), "the QVDIR directory's path is too long"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    test_env::set("QVDIR", c.qvdir);
    EXPECT_EQ(qv_init(), QV_ERR_CONFIG);
    EXPECT_EQ(library.client().diag.errors.error_class, QV_ERR_CONFIG);
    EXPECT_EQ(library.client().diag.errors.error_code, kErrSettingsFile);
#ifndef _WIN32
    const std::string text = qv_errormsg();
    EXPECT_NE(text.find(": " + c.named), std::string::npos) << text;
#endif
    EXPECT_EQ(library.client().call_status, 1);
    EXPECT_EQ(library.client().diag.events.sink, nullptr) << "no sink registered on failure";
  }
}

TEST_F(ApiState, EventsReachTheChatOnlyAfterASuccessfulInit) {
  dir.write("message.cfg", "1006|%s\n7|Settings file missing\n55|File missing\n");
  CwdGuard cwd(dir.path());  // early events look for the catalogue here
  EXPECT_EQ(qv_setchat(chat), &chat);

  EXPECT_EQ(qv_init(), QV_ERR_CONFIG);  // no qvbroker.ini yet
  EXPECT_TRUE(chats.empty());
  err_fail(library.client().diag, QV_ERR_CONFIG, kErrUnknownItem);
  EXPECT_TRUE(chats.empty());

  dir.write("qvbroker.ini", "[settings]\n");
  EXPECT_EQ(qv_init(), 0);
  err_fail(library.client().diag, QV_ERR_CONFIG, kErrSettingsFile);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].level, 8);
  EXPECT_EQ(chats[0].text, "API ERROR Settings file missing");
  EXPECT_EQ(chats[0].context, 0);

  // Once registered, the sink stays: a later failing init is heard.
  chats.clear();
  std::filesystem::remove(dir.file("qvbroker.ini"));
  EXPECT_EQ(qv_init(), QV_ERR_CONFIG);
  ASSERT_EQ(chats.size(), 2u);
  // Both name the file and the system's reason.
  int os_error = 0;
  FileHolder absent(plat_fopen("qvbroker.ini", "r", &os_error));
  char reason[256];
  plat_errortext(os_error, reason, sizeof reason);
  EXPECT_EQ(chats[0].text, std::string("API ERROR File missing: qvbroker.ini (") + reason + ")");
  EXPECT_EQ(chats[1].text, std::string("API ERROR Settings file missing: qvbroker.ini (") + reason + ")");

  // Removing the callback silences events without unregistering the sink.
  chats.clear();
  EXPECT_EQ(qv_setchat(nullptr), nullptr);
  err_fail(library.client().diag, QV_ERR_CONFIG, kErrSettingsFile);
  EXPECT_TRUE(chats.empty());
}

TEST_F(ApiState, ForwardWidensTheLevelFrom16Bits) {
  qv_setchat(chat);
  api_setforward(library.client());
  const EventChannel& channel = library.client().diag.events;
  channel.sink(5, 1, "five", channel.user);
  channel.sink(0xFFFF, 1, "minus one", channel.user);
  channel.sink(-2, 1, "minus two", channel.user);
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(chats[0].level, 5);
  EXPECT_EQ(chats[0].context, 0) << "the context is always 0 for the host";
  EXPECT_EQ(chats[1].level, -1);
  EXPECT_EQ(chats[2].level, -2);
}

TEST_F(ApiState, ErrorMessageKeepsTheLastError) {
  CwdGuard cwd(dir.path());  // no catalogue
  EXPECT_STREQ(qv_errormsg(), "SUCCESS");
  err_set(library.client().diag, QV_ERR_CONFIG, kErrNoKey);
  const std::string text = qv_errormsg();
  EXPECT_EQ(text.rfind(no_catalogue(QV_ERR_CONFIG, kErrNoKey), 0), 0u) << text;
  qv_cancel();
  qv_getstatus(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::string(qv_errormsg()), text);
  // The status text holds as much of it as fits.
  EXPECT_EQ(std::string(library.client().status_text), text.substr(0, sizeof library.client().status_text - 1));
}

TEST_F(ApiState, GetStatusOutputs) {
  CwdGuard cwd(dir.path());
  library.client().notice_pending = 1;
  library.client().result_pending = 1;
  library.client().call_status = 0;
  constexpr int16_t kNegativeCode = -7;  // no catalogue code: one that is widened with its sign
  err_set(library.client().diag, QV_ERR_SEQUENCE, kNegativeCode);

  int reserved = 99, notice = 99, result = 99, code = 99, status = 99;
  char* text = nullptr;
  qv_getstatus(&reserved, &notice, &result, &code, &status, &text);
  EXPECT_EQ(reserved, 0);
  EXPECT_EQ(notice, 1);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(code, kNegativeCode);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, library.client().status_text);
  EXPECT_EQ(std::string(text).rfind(no_catalogue(QV_ERR_SEQUENCE, kNegativeCode), 0), 0u) << text;

  // Read and cleared.
  qv_getstatus(&reserved, &notice, &result, &code, &status, &text);
  EXPECT_EQ(notice, 0);
  EXPECT_EQ(result, 0);
}

TEST_F(ApiState, GetStatusWithNullPointers) {
  CwdGuard cwd(dir.path());
  library.client().notice_pending = 1;
  library.client().result_pending = 1;
  err_set(library.client().diag, QV_ERR_CONFIG, kErrNoKey);
  qv_getstatus(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::string(library.client().status_text).rfind(no_catalogue(QV_ERR_CONFIG, kErrNoKey), 0), 0u)
      << "refreshed even without a pointer for it";
  // A flag the host did not ask for is kept for when it does.
  int notice = 0, result = 0;
  qv_getstatus(nullptr, &notice, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(notice, 1);
  qv_getstatus(nullptr, &notice, &result, nullptr, nullptr, nullptr);
  EXPECT_EQ(notice, 0);
  EXPECT_EQ(result, 1);
}

TEST_F(ApiState, StatusTextIsCutToFit) {
  dir.write("message.cfg", "20|" + std::string(600, 'k') + "\n");
  CwdGuard cwd(dir.path());
  err_set(library.client().diag, QV_ERR_CONFIG, kErrNoKey);
  char* text = nullptr;
  qv_getstatus(nullptr, nullptr, nullptr, nullptr, nullptr, &text);
  ASSERT_EQ(text, library.client().status_text);
  EXPECT_EQ(std::strlen(text), sizeof library.client().status_text - 1);
  EXPECT_EQ(std::string(text, 10), "API ERROR ");
  EXPECT_GT(std::strlen(qv_errormsg()), 600u) << "the error text itself is whole";
}

TEST_F(ApiState, EmptyExportsChangeNothing) {
  library.client().notice_pending = 1;
  err_set(library.client().diag, QV_ERR_COMM, kErrTransport);
  const ClientState before = library.client();
  qv_cancel();
  qv_getheader();
  // A C++ host may pass arguments too.
  qv_cancel(1, 2);
  qv_getheader("header", 3);
  EXPECT_TRUE(static_cast<const ClientState&>(library.client()) == before);
}

// Reading a setting changes nothing; the library's provider applies what an
// answer puts in force: the reply time-out (items 4 and 109) and, for a file
// without our format tag, bit 0 of the send options (item 8 only).
TEST_F(ApiState, TheLibraryProviderAppliesWhatAnAnswerPutsInForce) {
  struct ApplyCase {
    const char* what;
    std::string file;
    int item;
    int32_t reply_timeout;  // after the answer; 7 when untouched
    uint8_t send_options;   // after the answer; 4 when untouched
  };
  const std::string ours = "[settings]\nVersion=qvbrok01\nconnectiontype=IP\n";
  const std::vector<ApplyCase> cases = {
      {"reply time-out of the profile", ours + "[IP]\ndefaulttimeout=45\n", 109, 45, 4},
      {"reply time-out below the minimum", ours + "[IP]\ndefaulttimeout=3\n", 109, 25, 4},
      {"default time-out", ours, 4, 25, 4},
      {"our format tag", ours + "[P]\nbaud=9600\n", 8, 7, 4},
      {"another format tag", "[settings]\nVersion=other\n[P]\nbaud=9600\n", 8, 7, 5},
      {"no format tag, no baud", "[settings]\n", 8, 7, 5},
      {"other items apply nothing", "[settings]\nVersion=other\n[user]\nsourceid=S\n", 1, 7, 4},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    const std::string path = dir.write("qvbroker.ini", c.file);
    library.client().settings.source = SettingsSource(path.c_str());
    library.client().settings.reply_timeout = 7;
    library.client().settings.send_options = 4;
    char answer[kSettingAnswerSize] = "";
    api_settings(library.client())("P", c.item, answer);
    EXPECT_EQ(library.client().settings.reply_timeout, c.reply_timeout);
    EXPECT_EQ(library.client().settings.send_options, c.send_options);
  }
}

// The catalogue is looked for in the library directory from the first
// connection set-up that has a settings file on; a later qv_init does not
// move it.
TEST_F(ApiState, TheCatalogueMovesToTheLibraryDirectoryOnce) {
  dir.write("qvbroker.ini", "[settings]\n");
  ScratchDir other;
  other.write("qvbroker.ini", "[settings]\n");

  api_placecatalogue(library.client());  // no qv_init yet: nothing decided
  EXPECT_STREQ(library.client().diag.catalogue.dir, "");
  EXPECT_FALSE(api_settings(library.client()).has_file());
  test_env::set("QVDIR", dir.str());
  ASSERT_EQ(qv_init(), 0);
  EXPECT_TRUE(api_settings(library.client()).has_file());
  api_placecatalogue(library.client());
  EXPECT_EQ(std::string(library.client().diag.catalogue.dir), dir.str());
  test_env::set("QVDIR", other.str());
  ASSERT_EQ(qv_init(), 0);
  api_placecatalogue(library.client());
  EXPECT_EQ(std::string(library.client().diag.catalogue.dir), dir.str()) << "placed once";

  // Without QVDIR the first set-up keeps the current directory, for good.
  reset();
  test_env::unset("QVDIR");
  CwdGuard cwd(dir.path());
  ASSERT_EQ(qv_init(), 0);
  api_placecatalogue(library.client());
  test_env::set("QVDIR", other.str());
  ASSERT_EQ(qv_init(), 0);
  api_placecatalogue(library.client());
  EXPECT_STREQ(library.client().diag.catalogue.dir, "");
}

}  // namespace

namespace {

// A settings file that is a named pipe, and a catalogue that is a link to an
// endless device, read as missing at once: neither may hold the library.
// Windows puts neither at a name in a folder (its pipes and devices have names
// of their own, tested in files_test.cpp): there both are folders.
TEST_F(ApiState, SettingsAndCatalogueThatAreNoFilesReadAsMissing) {
  const std::filesystem::path qvdir = dir.path();
#ifdef _WIN32
  std::filesystem::create_directory(qvdir / "qvbroker.ini");
  std::filesystem::create_directory(qvdir / "message.cfg");
#else
  ASSERT_EQ(::mkfifo((qvdir / "qvbroker.ini").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", qvdir / "message.cfg");
#endif
  test_env::set("QVDIR", dir.str());
  EXPECT_EQ(qv_init(), QV_ERR_CONFIG);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrSettingsFile);

  CwdGuard cwd(dir.path());  // the catalogue is looked for here before a connection
  err_set(library.client().diag, QV_ERR_CONFIG, kErrNoKey);
  EXPECT_EQ(std::string(qv_errormsg()).rfind(no_catalogue(QV_ERR_CONFIG, kErrNoKey), 0), 0u) << qv_errormsg();
  std::vector<std::string> texts;
  static std::vector<std::string>* seen = nullptr;
  seen = &texts;
  err_setsink(library.client().diag.events, [](int, int, const char* text, void*) { seen->push_back(text); });
  err_report<Event::ConnectingWithProfile>(library.client().diag, "IP");
  err_setsink(library.client().diag.events, nullptr);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("No message catalogue: ", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1], "Connecting with profile IP");
}

}  // namespace
