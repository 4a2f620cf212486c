#include <gtest/gtest.h>

#include <string>

#include "api/version.h"
#include "qvapi.h"

namespace {

// The version a loaded library reports is the one its header was built with,
// in the form major.minor.patch of the header's numbers.
TEST(Version, TextIsTheHeadersVersion) {
  EXPECT_STREQ(lib_versiontext(), QV_VERSION_STRING);
  EXPECT_EQ(std::string(lib_versiontext()), std::to_string(QV_VERSION_MAJOR) + "." +
                                                std::to_string(QV_VERSION_MINOR) + "." +
                                                std::to_string(QV_VERSION_PATCH));
  EXPECT_EQ(lib_versiontext(), lib_versiontext()) << "one text for the life of the process";
}

}  // namespace
