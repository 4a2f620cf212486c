// The catalogue we ship: every error has a text, every event template takes
// exactly the arguments the library passes with it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "api/client.h"
#include "diag/catalogue.h"
#include "diag/error_state.h"

namespace {

class ShippedCatalogue : public testing::Test {
 protected:
  void SetUp() override {
    state_reset_for_tests();
    err_reset_for_tests();
    // Copying with snprintf bounded by the buffer's own size always ends the directory string in a
    // terminator, so a source path longer than the buffer is cut rather than written past it.
    std::snprintf(err_catalogue().dir, sizeof err_catalogue().dir, "%s", QV_SOURCE_DIR "/data");
  }
  void TearDown() override {
    // Resetting again after the test keeps its recorded error, catalogue directory and any sink
    // from carrying into the next test.
    state_reset_for_tests();
    err_reset_for_tests();
  }
};

// Arguments of the kinds the library passes, each recognisable in the output.
struct SampleArgs {
  std::vector<std::string> texts;  // reserved up front: args point into it
  std::vector<EventArg> args;
  std::vector<std::string> shown;
  explicit SampleArgs(std::span<const EventArg::Kind> kinds) {
    // Reserving for every kind up front means no later push_back reallocates, so each c_str
    // pointer already stored in args stays valid.
    texts.reserve(kinds.size());
    // n numbers the arguments from 1, making every value distinct: kinds {Int, Double, Text} give
    // shown strings "40401", "14.25" and "arg3".
    int n = 0;
    for (EventArg::Kind k : kinds) {
      ++n;
      switch (k) {
        case EventArg::Kind::Int:
          args.emplace_back(40400 + n);
          shown.push_back(std::to_string(40400 + n));
          break;
        case EventArg::Kind::Double:
          args.emplace_back(12.25 + n);
          // 12.25 + n is exact in binary, so the check depends only on the template printing at
          // least two decimals.
          shown.push_back(std::to_string(12 + n) + ".25");
          break;
        case EventArg::Kind::Text:
          texts.push_back("arg" + std::to_string(n));
          args.emplace_back(texts.back().c_str());
          shown.push_back(texts.back());
          break;
      }
    }
  }
};

// Events 1001 to 1022 are the original set; the others were added since.
std::vector<int> event_numbers() {
  std::vector<int> numbers;
  // Numbers 1001 through 1029, then 1031: thirty event numbers, with 1030 not among them.
  for (int number = 1001; number <= 1029; ++number) numbers.push_back(number);
  numbers.push_back(1031);
  return numbers;
}

TEST_F(ShippedCatalogue, EveryEventTemplateTakesExactlyItsArguments) {
  for (int number : event_numbers()) {
    SCOPED_TRACE(number);
    char tmpl[kCatalogueLineSize];
    // A result of 1 means the catalogue holds a line for the number.
    ASSERT_EQ(err_lookup(tmpl, number), 1);
    ASSERT_LT(std::strlen(tmpl), kEventTextSize) << "templates are taken to 255 characters";
    std::span<const EventArg::Kind> kinds = err_event_signature(number);
    SampleArgs sample(kinds);
    char out[kEventTextSize];
    ASSERT_TRUE(err_format_checked(out, sizeof out, tmpl, sample.args)) << tmpl;
    // Every argument shows, in order: none is left unused.
    std::string text = out;
    std::size_t at = 0;
    for (const std::string& s : sample.shown) {
      // Searching from just past the previous match enforces the order: with shown {"40401",
      // "arg2"}, "arg2" must appear after "40401".
      std::size_t found = text.find(s, at);
      ASSERT_NE(found, std::string::npos) << s << " missing from " << text;
      at = found + s.size();
    }
    // One argument fewer must not fit: the template uses all of them.
    if (!sample.args.empty()) {
      // Only the last argument is dropped: three arguments become the first two, and formatting
      // must be refused because the template still asks for the third.
      std::span<const EventArg> fewer(sample.args.data(), sample.args.size() - 1);
      EXPECT_FALSE(err_format_checked(out, sizeof out, tmpl, fewer)) << tmpl;
    }
  }
}

// Codes 1 to 65 name the failures of the original set; the others were added since.
std::vector<int> error_codes() {
  std::vector<int> codes;
  // Codes 1 through 70, seventy in all.
  for (int code = 1; code <= 70; ++code) codes.push_back(code);
  return codes;
}

TEST_F(ShippedCatalogue, EveryErrorCodeHasAText) {
  for (int code : error_codes()) {
    SCOPED_TRACE(code);
    char text[kCatalogueLineSize];
    ASSERT_EQ(err_lookup(text, code), 1);
    EXPECT_GT(std::strlen(text), 3u);
    EXPECT_EQ(std::strchr(text, '%'), nullptr) << "error texts are plain text";
    // Recording the code as the current error makes err_text build its message from the same
    // catalogue line, so the two must agree exactly after the "API ERROR " prefix.
    err_set(-4, static_cast<int16_t>(code));
    EXPECT_EQ(std::string(err_text(nullptr)), std::string("API ERROR ") + text);
  }
}

TEST_F(ShippedCatalogue, NumbersAreUniqueAndKnown) {
  std::ifstream in(QV_SOURCE_DIR "/data/message.cfg");
  ASSERT_TRUE(in.good());
  std::set<long> seen;
  std::string line;
  while (std::getline(in, line)) {
    std::size_t bar = line.find('|');
    // Lines without a bar, such as blank ones, are skipped; stol then reads the digits before the
    // bar.
    if (bar == std::string::npos) continue;
    long n = std::stol(line.substr(0, bar));
    EXPECT_TRUE(seen.insert(n).second) << "number " << n << " twice";
    EXPECT_TRUE((n >= 1 && n <= 65) || (n >= 66 && n <= 84) || (n >= 1001 && n <= 1035))
        << n;
    EXPECT_LT(line.size(), 255u);
  }
  // Every catalogue line is accounted for when the distinct numbers equal the codes plus the
  // events listed above: 70 + 30 = 100.
  EXPECT_EQ(seen.size(), error_codes().size() + event_numbers().size());
}

TEST_F(ShippedCatalogue, EventsReachTheSinkFormatted) {
  static std::vector<std::string> texts;
  texts.clear();
  // The sink is a captureless lambda, so it converts to a plain function pointer; the static
  // vector lets it record without a capture.
  err_setsink([](int, const char* text, void*) { texts.push_back(text); });
  err_report(2, 1022, {1, "10.0.0.1:5000"});
  err_report(8, 1008, {50.0, 512, 1024});
  err_report(5, 1017, {"XFER_CMD_RESET", 3, 1});
  err_fail(-4, 20);
  ASSERT_EQ(texts.size(), 4u);
  for (const std::string& t : texts) EXPECT_EQ(t.find("not found in file"), std::string::npos) << t;
  EXPECT_NE(texts[0].find("10.0.0.1:5000"), std::string::npos);
  // The double 50.0 passed with this event is expected to print as "50.00%".
  EXPECT_NE(texts[1].find("50.00%"), std::string::npos);
  EXPECT_NE(texts[2].find("XFER_CMD_RESET"), std::string::npos);
  // A failure also reaches the sink, and its text must match what err_text gives afterwards.
  EXPECT_EQ(texts[3], std::string(err_text(nullptr)));
}

}  // namespace
