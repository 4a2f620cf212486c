#include <gtest/gtest.h>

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

}  // namespace
