// qvswitch's link options as a host developer types them.
#include <gtest/gtest.h>

#include "link_options.h"

namespace {

// Copies args into a writable argv and calls take_link_option from index 0; a result of 1 is
// replaced by where it left i, so an option and its value that leave i on the value's index give
// 1, while 0 and -1 pass through.
int take(std::vector<std::string> args, qvs::LinkOptions& o, std::string& error) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  int i = 0;
  const int r = qvs::take_link_option(static_cast<int>(argv.size()), argv.data(), i, o, error);
  return r == 1 ? i : r;
}

TEST(LinkOptions, TakesEveryOptionAndRefusesBadValues) {
  qvs::LinkOptions o;
  std::string error;
  EXPECT_EQ(take({"--link-speed", "9600"}, o, error), 1);
  EXPECT_EQ(o.baud, 9600);
  // Rates may be written as a fraction: 1/10000 gives 1e-4.
  EXPECT_EQ(take({"--link-replace", "1/10000"}, o, error), 1);
  EXPECT_DOUBLE_EQ(o.noise.replace, 1e-4);
  EXPECT_EQ(take({"--link-drop", "0.001"}, o, error), 1);
  EXPECT_DOUBLE_EQ(o.noise.drop, 1e-3);
  EXPECT_EQ(take({"--link-insert", "0.5"}, o, error), 1);
  EXPECT_EQ(take({"--link-cut", "0.25"}, o, error), 1);
  EXPECT_DOUBLE_EQ(o.noise.cut, 0.25);
  EXPECT_EQ(take({"--link-seed", "77"}, o, error), 1);
  EXPECT_EQ(o.noise.seed, 77u);
  EXPECT_EQ(take({"--link-control", "12:5"}, o, error), 1);
  // Each control appends rather than replaces, and a third field fills its parameter.
  EXPECT_EQ(take({"--link-control", "3:2:99"}, o, error), 1);
  ASSERT_EQ(o.engine.controls.size(), 2u);
  EXPECT_EQ(o.engine.controls[0].after_frames, 12u);
  EXPECT_EQ(o.engine.controls[0].command, 5);
  EXPECT_EQ(o.engine.controls[1].parameter, 99u);
  EXPECT_EQ(take({"--link-dead-after", "40"}, o, error), 1);
  EXPECT_EQ(o.engine.dead_after_frames, 40);
  EXPECT_EQ(take({"--link-repeat-ms", "250"}, o, error), 1);
  EXPECT_EQ(o.engine.quiet_ms, 250);
  EXPECT_EQ(take({"--link-spoil", "7:2"}, o, error), 1);
  EXPECT_EQ(o.engine.spoil_payload, 7);
  EXPECT_EQ(o.engine.spoil_count, 2);

  // 0 marks an argument that is not a link option, unlike -1 for a bad one.
  EXPECT_EQ(take({"--port", "5"}, o, error), 0) << "not a link option";
  const std::vector<std::vector<std::string>> bad = {
      {"--link-speed"},           {"--link-speed", "0"},        {"--link-speed", "fast"},
      {"--link-replace", "2"},    {"--link-drop", "-0.1"},      {"--link-control", "5"},
      {"--link-control", "a:5"},  {"--link-control", "3:300"},  {"--link-dead-after", "-1"},
      {"--link-repeat-ms", "0"},  {"--link-bogus", "1"},        {"--link-spoil", "7"},
      {"--link-spoil", "231:1"},  {"--link-spoil", "x:1"},
  };
  for (const auto& args : bad) {
    // Cleared first, so each refused case must write its own message.
    error.clear();
    EXPECT_EQ(take(args, o, error), -1) << args[0];
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
