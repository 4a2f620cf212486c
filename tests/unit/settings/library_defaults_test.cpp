/*
 * Tests how cfg_loaddefaults fills the client's LibraryDefaults from a settings provider, which is
 * a plain function answering numbered questions for a profile. One provider reads a real settings
 * file through cfg_fileprovider, and FakeProvider answers from a table while recording each
 * question. The tests cover which file keys reach which fields and the fallbacks when a question
 * goes unanswered. They also cover which fields a later load keeps or empties, and how long
 * answers are cut to their field sizes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/client.h"
#include "diag/catalogue.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "settings/library_defaults.h"
#include "settings/settings_provider.h"
#include "support/own_client.h"
#include "support/scratch_dir.h"

namespace {

// A provider answering from a table and noting every question.
struct FakeProvider {
  // These members are static because cfg_loaddefaults takes FakeProvider::answer as a bare
  // function, so the table and the log cannot belong to an instance.
  static inline std::map<int, std::string> answers;
  static inline std::vector<std::pair<std::string, int>> asked;
  // Logs every (profile, item) question before answering. An unknown item leaves junk text in out
  // and returns QV_ERR_CONFIG, so a test can show that a failed answer's text is never copied. A
  // known answer is cut to kSettingAnswerSize, including its NUL.
  static int16_t answer(const char* profile, int item, char* out) {
    asked.emplace_back(profile, item);
    auto it = answers.find(item);
    if (it == answers.end()) {
      std::strcpy(out, "not an answer");
      return QV_ERR_CONFIG;
    }
    std::snprintf(out, kSettingAnswerSize, "%s", it->second.c_str());
    return 0;
  }
};

class LibraryDefaultsTest : public testing::Test {
 protected:
  // The static table and log outlive each test, so clearing them here keeps one test's answers and
  // questions out of the next.
  void SetUp() override {
    FakeProvider::answers.clear();
    FakeProvider::asked.clear();
  }
  support::OwnClient library_;
  ScratchDir dir;
};

TEST_F(LibraryDefaultsTest, FromTheSettingsFile) {
  std::string path = dir.write("qvbroker.ini",
                               "[settings]\nconnectiontype=Dialup\n"
                               "[user]\nsourceid=SRC01\npassword=pw\npackagecode=PKG\n");
  // The file provider is built from this source and the client's diag, so the source must be set
  // before the provider is made.
  library_.client().settings.source = SettingsSource(path.c_str());
  EXPECT_EQ(cfg_loaddefaults(library_.client().defaults,
                             cfg_fileprovider({library_.client().settings.source, library_.client().diag})),
            0);
  const LibraryDefaults& d = library_.client().defaults;
  EXPECT_STREQ(d.default_source_id, "SRC01");
  EXPECT_STREQ(d.default_password, "pw");
  EXPECT_STREQ(d.default_profile, "Dialup");
  EXPECT_STREQ(d.default_package_code, "PKG");
  EXPECT_EQ(d.validate_size, -1);
  EXPECT_EQ(d.default_timeout, 25);
  EXPECT_STREQ(d.client_code, "w3cor");
  EXPECT_EQ(d.client_version[0], 2);
  EXPECT_EQ(d.client_version[1], 11);
}

TEST_F(LibraryDefaultsTest, FileWithoutUserSection) {
  std::string path = dir.write("qvbroker.ini", "[settings]\nconnectiontype=IP\n");
  library_.client().settings.source = SettingsSource(path.c_str());
  EXPECT_EQ(cfg_loaddefaults(library_.client().defaults,
                             cfg_fileprovider({library_.client().settings.source, library_.client().diag})),
            0);
  EXPECT_STREQ(library_.client().defaults.default_source_id, "");
  EXPECT_STREQ(library_.client().defaults.default_password, "");
  EXPECT_STREQ(library_.client().defaults.default_package_code, "");
  EXPECT_STREQ(library_.client().defaults.default_profile, "IP");
  EXPECT_EQ(library_.client().defaults.default_timeout, 25);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrNoKey) << "the last miss (Debuglevel) stays recorded";
}

TEST_F(LibraryDefaultsTest, QuestionsAndFallbacks) {
  EXPECT_EQ(cfg_loaddefaults(library_.client().defaults, FakeProvider::answer), 0);
  // Questions go out in this fixed order, all under the "Defaults" profile, and each is asked even
  // when earlier ones fail.
  const std::vector<std::pair<std::string, int>> expected = {
      {"Defaults", 1}, {"Defaults", 2}, {"Defaults", 3}, {"Defaults", 101},
      {"Defaults", 10}, {"Defaults", 4}, {"Defaults", 9}};
  EXPECT_EQ(FakeProvider::asked, expected);
  EXPECT_STREQ(library_.client().defaults.default_source_id, "") << "a non-answer is not copied";
  EXPECT_STREQ(library_.client().defaults.default_package_code, "");
  EXPECT_EQ(library_.client().defaults.validate_size, -1);
  // With no answers at all, the timeout falls back to 120, unlike the 25 seen with the settings
  // files above.
  EXPECT_EQ(library_.client().defaults.default_timeout, 120);

  // Numeric answers are parsed from their text, so "5000" becomes 5000 and "60" becomes 60.
  FakeProvider::answers = {{10, "5000"}, {4, "60"}};
  cfg_loaddefaults(library_.client().defaults, FakeProvider::answer);
  EXPECT_EQ(library_.client().defaults.validate_size, 5000);
  EXPECT_EQ(library_.client().defaults.default_timeout, 60);
}

TEST_F(LibraryDefaultsTest, LaterLoadKeepsUnansweredFieldsAndTheClientCode) {
  FakeProvider::answers = {{1, "SRC"}, {2, "PW"}, {3, "IP"}, {101, "PKG"}};
  cfg_loaddefaults(library_.client().defaults, FakeProvider::answer);
  // Changing the client code and version shows that a second load leaves them as the host set
  // them.
  std::strcpy(library_.client().defaults.client_code, "other");
  library_.client().defaults.client_version[1] = 99;

  FakeProvider::answers.clear();
  cfg_loaddefaults(library_.client().defaults, FakeProvider::answer);
  EXPECT_STREQ(library_.client().defaults.default_source_id, "SRC");
  EXPECT_STREQ(library_.client().defaults.default_password, "PW");
  EXPECT_STREQ(library_.client().defaults.default_profile, "IP");
  EXPECT_STREQ(library_.client().defaults.default_package_code, "") << "emptied when not answered";
  EXPECT_STREQ(library_.client().defaults.client_code, "other") << "formatted only while empty";
  EXPECT_EQ(library_.client().defaults.client_version[1], 99);
}

TEST_F(LibraryDefaultsTest, LongAnswersAreCutToTheirFields) {
  // Each field keeps at most its capacity: "ABCDEFGHIJKL" (12) becomes "ABCDEFGH" (8), 100 'p's
  // become 39, and "PACKAGE-CODE-TOO-LONG" becomes "PACKAGE-C" (9).
  FakeProvider::answers = {{1, "ABCDEFGHIJKL"}, {2, "0123456789"}, {3, std::string(100, 'p')},
                           {101, "PACKAGE-CODE-TOO-LONG"}};
  cfg_loaddefaults(library_.client().defaults, FakeProvider::answer);
  EXPECT_STREQ(library_.client().defaults.default_source_id, "ABCDEFGH");
  EXPECT_STREQ(library_.client().defaults.default_password, "01234567");
  EXPECT_EQ(std::strlen(library_.client().defaults.default_profile), 39u);
  EXPECT_STREQ(library_.client().defaults.default_package_code, "PACKAGE-C");
}

}  // namespace
