// The dial waits' matcher alone: bytes in, a position in the answer list out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/answer_matcher.h"
#include "transport/modem_dial.h"

namespace {

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Feeds the text byte by byte; the position seen after each byte.
std::vector<int> feed(ReceivedText& r, const std::string& s, AnswerList answers) {
  std::vector<int> out;
  for (char c : s) out.push_back(r.add(static_cast<uint8_t>(c), answers));
  return out;
}

TEST(AnswerMatcher, FindsTheEarliestAnswerOfTheListAnywhereInTheText) {
  struct Case {
    std::string text;
    AnswerList answers;
    int expected;
  };
  const std::vector<Case> cases = {
      {"", kDialAnswers, kNoAnswer},
      {"CONNEC", kDialAnswers, kNoAnswer},
      {"CONNECT", kDialAnswers, 0},
      {"\r\nCONNECT 9600\r\n", kDialAnswers, 0},
      {"\r\nBUSY\r\n", kDialAnswers, 4},
      // Two answers at once: the one earlier in the list wins, whatever came first.
      {"BUSY\r\nNO CARRIER\r\n", kDialAnswers, 2},
      {"NO CARRIER\r\nBUSY\r\n", kDialAnswers, 2},
      {"ERROR OK", kResetAnswers, 0},
      // "CONNECT" holds "CON": "CONNECT" comes first in the call answers.
      {"CONNECT", kCallAnswers, 0},
      {"COM", kCallAnswers, 1},
      {"x*", kCallAnswers, 3},
      {"connect", kDialAnswers, kNoAnswer},  // answers are compared exactly
      {"$", kReadyAnswers, kNoAnswer},
      {"$$", kReadyAnswers, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ans_find(bytes(c.text), c.answers), c.expected) << c.text;

  // An empty text ends the list: what follows it is not looked for.
  const char* const cut[] = {"OK", "", "ERROR"};
  EXPECT_EQ(ans_find(bytes("ERROR"), cut), kNoAnswer);
  EXPECT_EQ(ans_find(bytes("OK"), cut), 0);
}

TEST(AnswerMatcher, AnAnswerSplitAcrossBytesIsSeenAtItsLastByte) {
  ReceivedText r;
  EXPECT_EQ(feed(r, "CON", kDialAnswers), (std::vector<int>{kNoAnswer, kNoAnswer, kNoAnswer}));
  EXPECT_EQ(feed(r, "NECT", kDialAnswers), (std::vector<int>{kNoAnswer, kNoAnswer, kNoAnswer, 0}));
}

TEST(AnswerMatcher, AZeroByteEndsTheText) {
  ReceivedText r;
  feed(r, "CON", kDialAnswers);
  EXPECT_EQ(r.add(0, kDialAnswers), kNoAnswer);
  EXPECT_EQ(r.state(), ReceivedText::State::Ended);
  // Nothing after the zero byte is text: not even a whole answer matches.
  for (int seen : feed(r, "NECT\r\nCONNECT\r\nBUSY", kDialAnswers)) EXPECT_EQ(seen, kNoAnswer);
  EXPECT_EQ(std::string(r.text().begin(), r.text().end()), "CON");
}

TEST(AnswerMatcher, ALongBannerKeepsTheLatestBytes) {
  ReceivedText r;
  std::string banner;
  for (int i = 0; i < 1000; ++i) banner.push_back(static_cast<char>('a' + i % 26));
  for (int seen : feed(r, banner, kDialAnswers)) ASSERT_EQ(seen, kNoAnswer);
  EXPECT_EQ(r.text().size(), ReceivedText::kCapacity);
  EXPECT_EQ(std::string(r.text().begin(), r.text().end()), banner.substr(banner.size() - ReceivedText::kCapacity));

  // An answer that starts in the full text and ends after it is still whole.
  const std::vector<int> seen = feed(r, "\r\nNO CARRIER", kDialAnswers);
  EXPECT_EQ(seen.back(), 2);
  EXPECT_EQ(r.text().size(), ReceivedText::kCapacity);
}

}  // namespace
