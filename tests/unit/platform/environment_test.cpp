#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/environment.h"
#include "support/test_env.h"

namespace {

constexpr const char* kName = "QV_ENVIRONMENT_TEST";

class Environment : public testing::Test {
 protected:
  void TearDown() override { test_env::unset(kName); }
};

// A value set while the process runs (as a host does before qv_init) is
// seen; a value too long for the buffer is cut to fit, with its NUL.
TEST_F(Environment, ReadsTheCurrentValueCutToFit) {
  char out[8] = "unset";
  test_env::unset(kName);
  EXPECT_FALSE(plat_getenv(kName, out, sizeof out));

  test_env::set(kName, "C:\\qv");
  ASSERT_TRUE(plat_getenv(kName, out, sizeof out));
  EXPECT_STREQ(out, "C:\\qv");

  test_env::set(kName, "C:\\a\\longer\\folder");
  ASSERT_TRUE(plat_getenv(kName, out, sizeof out));
  EXPECT_STREQ(out, "C:\\a\\lo");
  EXPECT_TRUE(plat_getenv(kName, nullptr, 0)) << "set, whatever the room";
}

TEST_F(Environment, AnEmptyValueIsSetAndEmpty) {
  test_env::set(kName, "");
  char out[8] = "unset";
  ASSERT_TRUE(plat_getenv(kName, out, sizeof out));
  EXPECT_STREQ(out, "");
}

// The installed data directory: the build's data directory on POSIX systems,
// the folder of the library's own file (here the test program) on Windows. A
// buffer too small for it gets nothing rather than a cut path.
TEST_F(Environment, InstalledDirectoryIsWholeOrNothing) {
  char out[1024] = "";
  ASSERT_TRUE(plat_installeddir(out, sizeof out));
  const std::filesystem::path dir(out);
  EXPECT_TRUE(dir.is_absolute()) << out;
#ifdef _WIN32
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << out;
#else
  EXPECT_EQ(dir.filename(), "qvapi32a") << out;
#endif
  const std::size_t n = std::strlen(out);
  char small[1024];
  std::memset(small, 'x', sizeof small);
  EXPECT_FALSE(plat_installeddir(small, n));
  EXPECT_EQ(small[0], 'x');
  EXPECT_TRUE(plat_installeddir(small, n + 1));
  EXPECT_STREQ(small, out);
}

}  // namespace
