// qvcli's pieces that need no switch: the pace of a transfer, the progress
// lines built from the library's progress numbers, the events a fetch acts
// on, the inbox list as the switch sends it, and the JSON strings qvcli
// prints.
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
    progress.transfer(true, 0, 1048576);
    now = 101;
    progress.transfer(true, 262144, 1048576);
    now = 102;
    progress.transfer(true, 524288, 1048576);
    progress.transfer(true, 600000, 1048576);  // within the same tenth: no line
    now = 104;
    progress.transfer(true, 1048576, 1048576);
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

// Replies fetched one after another, of the same size: each is a transfer of
// its own, timed from its own first report and paced by the bytes after it.
// Small payloads show nothing, and -v and -q show no progress.
TEST(ProgressDisplay, EachReplyIsTimedFromItsOwnFirstReport) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  double now = 0;
  {
    qvcli::Progress progress(out, false, qvcli::Verbosity::Normal, [&] { return now; });
    for (const double arrival : {10.0, 50.0}) {
      now = arrival;
      progress.transfer(false, 50000, 250000);
      now = arrival + 1;
      progress.transfer(false, 150000, 250000);
      now = arrival + 2;
      progress.transfer(false, 250000, 250000);
      progress.transfer(true, 1000, 1000);  // below the threshold
    }
    progress.finish();
  }
  for (const auto verbosity : {qvcli::Verbosity::Quiet, qvcli::Verbosity::Verbose}) {
    qvcli::Progress progress(out, false, verbosity);
    progress.transfer(false, 250000, 250000);
  }
  std::fclose(out);
  const std::string lines(text, size);
  std::free(text);
  const std::string one_reply =
      "qvcli: receiving 20% (50000 of 250000 bytes, --- B/s, --:-- left)\n"
      "qvcli: receiving 60% (150000 of 250000 bytes, 97.7 KiB/s, 0:01 left)\n"
      "qvcli: receiving 100% (250000 of 250000 bytes, 97.7 KiB/s, 0:00 left)\n";
  EXPECT_EQ(lines, one_reply + one_reply);
}

// What a fetch acts on is taken from the events at every verbosity, by their
// numbers: a close whose bytes the switch did not acknowledge (1026), and a
// received file stored under another name (1035). -v shows every event.
TEST(ProgressDisplay, ClosesNotConfirmedAndRenamedFilesAreTakenQuietToo) {
  const char* const renamed =
      "The file name ../x cannot be used here: the document is stored as document-0000000000000007-261.dat";
  for (const auto verbosity : {qvcli::Verbosity::Quiet, qvcli::Verbosity::Normal, qvcli::Verbosity::Verbose}) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    {
      qvcli::Progress progress(out, false, verbosity);
      progress.event(5, 1026, "Link channel 1 closed with 7 bytes the switch did not acknowledge");
      progress.event(5, 1010, "Request sent");
      progress.event(5, 1026, "Link channel 3 closed with 12 bytes the switch did not acknowledge");
      progress.event(5, 1035, renamed);
      EXPECT_EQ(progress.unconfirmed_closes(), 2u);
      EXPECT_EQ(progress.take_renamed(), std::vector<std::string>{renamed});
      EXPECT_TRUE(progress.take_renamed().empty());
    }
    std::fclose(out);
    const std::string shown(text, size);
    std::free(text);
    if (verbosity == qvcli::Verbosity::Verbose)
      EXPECT_EQ(shown, std::string("qvcli: [5] Link channel 1 closed with 7 bytes the switch did not acknowledge\n"
                                   "qvcli: [5] Request sent\n"
                                   "qvcli: [5] Link channel 3 closed with 12 bytes the switch did not acknowledge\n"
                                   "qvcli: [5] ") + renamed + "\n");
    else
      EXPECT_EQ(shown, "");
  }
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
