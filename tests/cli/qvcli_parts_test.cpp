// qvcli's pieces that need no switch: the pace of a transfer, the progress
// lines built from the library's events, the inbox list as the switch sends
// it, and the JSON strings qvcli prints.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "exchange/inbox_list.h"
#include "json_text.h"
#include "progress.h"
#include "support/json_lite.h"

namespace {

using qvcli::describe_pace;
using qvcli::transfer_pace;

TEST(TransferPace, RateAndTimeLeftFromBytesAndElapsedTime) {
  struct Case {
    std::uint64_t done, total;
    double elapsed;
    const char* shown;
  };
  const Case cases[] = {
      {0, 1000, 0, "--- B/s, --:-- left"},             // nothing to judge by yet
      {0, 1000, 5, "--- B/s, --:-- left"},             // stalled from the start
      {500, 1000, 0, "--- B/s, --:-- left"},           // no time measured
      {500, 1000, 1, "500 B/s, 0:01 left"},
      {1024 * 1024, 4 * 1024 * 1024, 2, "512.0 KiB/s, 0:06 left"},
      {3 * 1024 * 1024, 4 * 1024 * 1024, 1, "3.0 MiB/s, 0:01 left"},  // a third of a second, rounded up
      {1000, 1000, 4, "250 B/s, 0:00 left"},
      {100, 100, 0, "--- B/s, 0:00 left"},             // done at once
      {1, 1ull << 32, 1, "1 B/s, 99:59:59 left"},  // capped: a stalled line tells no absurd figure
      {10, 3610 * 10 + 10, 1, "10 B/s, 1:00:10 left"},
      {5ull << 30, 10ull << 30, 1, "5.0 GiB/s, 0:01 left"},
  };
  for (const Case& c : cases) {
    const qvcli::Pace pace = transfer_pace(c.done, c.total, c.elapsed);
    EXPECT_EQ(describe_pace(pace), c.shown) << c.done << " of " << c.total << " in " << c.elapsed;
  }
  // The figures themselves, for a script's sake.
  const qvcli::Pace half = transfer_pace(250, 1000, 0.5);
  EXPECT_DOUBLE_EQ(half.bytes_per_second, 500);
  ASSERT_TRUE(half.seconds_left);
  EXPECT_DOUBLE_EQ(*half.seconds_left, 1.5);
}

// Progress lines as a pipe sees them, with a clock the test moves.
TEST(ProgressDisplay, LinesCarryTheRateAndTimeLeft) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  double now = 100;
  {
    qvcli::Progress progress(out, false, qvcli::Verbosity::Normal, [&] { return now; });
    progress.event(8, "Sending: 0% (0 of 1048576 bytes)");
    now = 101;
    progress.event(8, "Sending: 25% (262144 of 1048576 bytes)");
    now = 102;
    progress.event(8, "Sending: 50% (524288 of 1048576 bytes)");
    // The reply's arrival means the switch has the whole request.
    now = 104;
    progress.event(5, "Reply received: frame length 54, data size 0");
    progress.finish();
  }
  std::fclose(out);
  const std::string lines(text, size);
  std::free(text);
  EXPECT_EQ(lines,
            "qvcli: sending 0% (0 of 1048576 bytes, --- B/s, --:-- left)\n"
            "qvcli: sending 25% (262144 of 1048576 bytes, 256.0 KiB/s, 0:03 left)\n"
            "qvcli: sending 50% (524288 of 1048576 bytes, 256.0 KiB/s, 0:02 left)\n"
            "qvcli: sending 100% (1048576 of 1048576 bytes, 256.0 KiB/s, 0:00 left)\n");
}

// Replies fetched one after another: each is timed from its own arrival.
TEST(ProgressDisplay, EachReplyIsTimedFromItsOwnArrival) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  double now = 0;
  {
    qvcli::Progress progress(out, false, qvcli::Verbosity::Normal, [&] { return now; });
    for (const double arrival : {10.0, 50.0}) {
      now = arrival;
      progress.event(5, "Reply received: frame length 200053, data size 300000");
      now = arrival + 1;
      progress.event(8, "Reply data: 100000 bytes read, 200000 bytes still to come");
      now = arrival + 2;
      progress.event(8, "Reply data: 100000 bytes read, 100000 bytes still to come");
    }
    progress.finish();
  }
  std::fclose(out);
  const std::string lines(text, size);
  std::free(text);
  const std::string one_reply =
      "qvcli: receiving 50% (100000 of 200000 bytes, 97.7 KiB/s, 0:01 left)\n"
      "qvcli: receiving 100% (200000 of 200000 bytes, 97.7 KiB/s, 0:00 left)\n";
  EXPECT_EQ(lines, one_reply + one_reply);
}

// What a fetch acts on is taken from the events at every verbosity, in the
// wording of the catalogue qvcli ships: a close whose bytes the switch did not
// acknowledge, and a received file stored under another name.
TEST(ProgressDisplay, ClosesNotConfirmedAndRenamedFilesAreTakenQuietToo) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  for (const auto verbosity : {qvcli::Verbosity::Quiet, qvcli::Verbosity::Normal, qvcli::Verbosity::Verbose}) {
    qvcli::Progress progress(out, false, verbosity);
    progress.event(5, "Link channel 1 closed with 7 bytes the switch did not acknowledge");
    progress.event(5, "Link channel 2 closed with 0 bytes");
    progress.event(5, "Link channel 3 closed with 12 bytes the switch did not acknowledge");
    progress.event(5, "The file name ../x cannot be used here: the document is stored as document-0000000000000007-261.dat");
    EXPECT_EQ(progress.unconfirmed_closes(), 2u);
    EXPECT_EQ(progress.take_renamed(),
              std::vector<std::string>{
                  "The file name ../x cannot be used here: the document is stored as document-0000000000000007-261.dat"});
    EXPECT_TRUE(progress.take_renamed().empty());
  }
  std::fclose(out);
}

TEST(InboxList, DocumentsUpdatesSubjectsAndLinesNotUnderstood) {
  const InboxList list = xch_parseinboxlist(
      "12|261|report.pdf|\r\n"
      "13|262|note.txt|Quarterly figures|\r\n"
      "0|252|message.cfg|\r\n"
      "\r\n"
      "4294967295|65535||\n"
      "x|261|bad.txt|\r\n"
      "14|70000|big.txt|\r\n"
      "15|261\r\n");
  ASSERT_EQ(list.entries.size(), 3u);
  EXPECT_EQ(list.entries[0].reference, 12u);
  EXPECT_EQ(list.entries[0].stored_kind, 261);
  EXPECT_EQ(list.entries[0].file_name, "report.pdf");
  EXPECT_FALSE(list.entries[0].subject);
  EXPECT_EQ(list.entries[1].stored_kind, 262);
  EXPECT_EQ(list.entries[1].subject.value_or("(none)"), "Quarterly figures");
  EXPECT_EQ(list.entries[2].reference, 4294967295u);
  EXPECT_EQ(list.entries[2].file_name, "");
  EXPECT_TRUE(list.update_waiting);
  EXPECT_EQ(list.unread, (std::vector<std::string>{"x|261|bad.txt|", "14|70000|big.txt|", "15|261"}));

  const InboxList empty = xch_parseinboxlist("");
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_FALSE(empty.update_waiting);
  EXPECT_TRUE(empty.unread.empty());
}

// Whatever bytes a name holds, the JSON is valid and reads back as the name
// (bytes that are not UTF-8 as their Latin-1 characters).
TEST(JsonString, EveryByteStringBecomesValidJson) {
  struct Case {
    std::string bytes;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain.txt", "\"plain.txt\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\rcr", "\"tab\\there\\nnl\\rcr\""},
      {std::string("nul\0x\x1b\x7f", 7), "\"nul\\u0000x\\u001b\\u007f\""},
      {"gr\xc3\xbc\xc3\x9f" "e", "\"gr\xc3\xbc\xc3\x9f" "e\""},          // UTF-8 passes
      {"caf\xe9", "\"caf\\u00e9\""},                                    // Latin-1 byte
      {"\xc3", "\"\\u00c3\""},                                          // cut sequence
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},                               // overlong form
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},                    // a surrogate
  };
  for (const Case& c : cases) {
    const std::string json = qvcli::json_string(c.bytes);
    EXPECT_EQ(json, c.escaped);
    EXPECT_NO_THROW(json_lite::Parser(json).parse()) << json;
  }
}

}  // namespace
