// Storing a reply's payload in a file: append, replace and numbered modes, the
// name from the far end kept inside its directory, and no half-written file
// left in place of a previous one.
#include <gtest/gtest.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/receive_loop.h"
#include "platform/files.h"
#include "support/exchange_fixture.h"

namespace {

namespace fs = std::filesystem;
using xtest::bytes;

// A full disk and a failing one, as the system numbers them.
#ifdef _WIN32
constexpr int kDiskFull = 112;   // ERROR_DISK_FULL
constexpr int kIoError = 1117;   // ERROR_IO_DEVICE
#else
constexpr int kDiskFull = ENOSPC;
constexpr int kIoError = EIO;
#endif
using xtest::read_file;
using xtest::write_file;

class SaveFileTest : public xtest::ExchangeTest {
 protected:
  // Sends a request and takes a reply delivering `payload` as `name`.
  Reply* reply_with(const std::string& name, const std::string& payload, uint8_t flags = 0) {
    conn->exchange.phase = ExchangePhase::Idle;
    EXPECT_EQ(xch_send(conn, {.payload = payload_bytes("x", 1), .kind = 261, .subject = "S",
                              .item_name = "I"}), 0);
    fake::ReplyShape shape;
    shape.file_name = name;
    shape.flags = flags;
    std::vector<uint8_t> wire = bytes(payload);
    if (flags & 0x40) {
      shape.data_size = static_cast<int64_t>(payload.size());
      wire = xtest::deflate_bytes(wire);
    }
    fake.feed(fake::build_reply(shape, wire));
    Received wait = xch_receive(library.client().connections, conn, 0);
    Reply* r = wait.reply;
    EXPECT_NE(r, nullptr);
    EXPECT_EQ(wait.failure.error_class, 0);
    return r;
  }

  static std::set<std::string> listing() {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(fs::current_path()))
      names.insert(fs::relative(e.path()).generic_string());
    return names;
  }
};

TEST_F(SaveFileTest, ModesOnAnExistingFile) {
  struct Case {
    int mode;
    const char* expect_file;
    const char* expect_text;
  } cases[] = {
      {kSaveReplace, "report.txt", "new"},
      {kSaveNumbered, "report.txt.1", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove("report.txt.1");
    write_file("report.txt", "old;");
    Reply* r = reply_with("ignored.txt", "new");
    char path[kSavePathSize] = "report.txt";
    ASSERT_EQ(xch_savefile(r, path, c.mode), 0);
    EXPECT_EQ(read_file(c.expect_file), c.expect_text);
    if (c.mode == kSaveNumbered) {
      EXPECT_EQ(read_file("report.txt"), "old;");
    }
    EXPECT_EQ(conn->exchange.phase, ExchangePhase::Idle);
  }
}

// A file that another program makes under the chosen name while the payload
// comes in keeps its contents: the numbered save takes the next free name.
TEST_F(SaveFileTest, NumberedSaveNeverReplacesAFileMadeDuringTheTransfer) {
  write_file("report.txt", "0");
  ASSERT_EQ(xch_send(conn, {.payload = payload_bytes("x", 1), .kind = 261, .subject = "S", .item_name = "I"}), 0);
  fake::ReplyShape shape;
  shape.file_name = "x";
  const std::vector<uint8_t> wire = fake::build_reply(shape, bytes(std::string(300000, 'n')));
  const std::size_t first = wire.size() / 3;
  fake.feed(wire.data(), first);
  bool rest_fed = false;
  fake.on_empty_read = [&] {
    if (rest_fed) return;
    rest_fed = true;
    write_file("report.txt.1", "theirs");
    fake.feed(wire.data() + first, wire.size() - first);
  };
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(wait.failure.error_class, 0) << library.client().diag.errors.text;
  char path[kSavePathSize] = "report.txt";
  ASSERT_EQ(xch_savefile(r, path, kSaveNumbered), 0) << library.client().diag.errors.text;
  EXPECT_TRUE(rest_fed);
  EXPECT_EQ(read_file("report.txt"), "0");
  EXPECT_EQ(read_file("report.txt.1"), "theirs");
  EXPECT_TRUE(read_file("report.txt.2") == std::string(300000, 'n'));
  EXPECT_STREQ(path, "report.txt.2");
}

TEST_F(SaveFileTest, NumberedNamesCountUp) {
  write_file("report.txt", "0");
  write_file("report.txt.1", "1");
  Reply* r = reply_with("x", "two");
  char path[kSavePathSize] = "report.txt";
  ASSERT_EQ(xch_savefile(r, path, kSaveNumbered), 0);
  EXPECT_EQ(read_file("report.txt.2"), "two");
  EXPECT_STREQ(r->file_name, "report.txt.2");
  EXPECT_STREQ(path, "report.txt.2");
}

TEST_F(SaveFileTest, NameFromTheReplyGoesIntoTheDirectory) {
  fs::create_directory("in");
  Reply* r = reply_with("delivered.dat", "content");
  char path[kSavePathSize] = "in\\";
  ASSERT_EQ(xch_savefile(r, path, kSaveReplace), 0);
  EXPECT_EQ(read_file("in/delivered.dat"), "content");
  EXPECT_STREQ(path, "in\\delivered.dat");

  r = reply_with("here.dat", "plain");
  char empty[kSavePathSize] = "";
  ASSERT_EQ(xch_savefile(r, empty, kSaveReplace), 0);
  EXPECT_EQ(read_file("here.dat"), "plain");
}

// A name from the far end that would leave the directory, or that no file
// can take, gives way to the stand-in made from the document; the Reply's
// file_name and the path say which. Nothing lands outside the directory.
TEST_F(SaveFileTest, HostileNamesGiveWayToTheStandIn) {
  fs::create_directory("in");
  for (const char* name : {"../escape.txt", "..\\escape.txt", "a/b.txt", "a\\b.txt", "c:evil.txt", ".", "..", ""}) {
    for (const char* where : {"in\\", "in/", ""}) {
      SCOPED_TRACE(testing::Message() << "name '" << name << "' in '" << where << "'");
      Reply* r = reply_with(name, "payload");
      char standin[64];
      xch_standinname(r, standin, sizeof standin);
      EXPECT_EQ(std::string(standin).rfind("document-", 0), 0u) << standin;
      char path[kSavePathSize];
      std::snprintf(path, sizeof path, "%s", where);
      ASSERT_EQ(xch_savefile(r, path, kSaveReplace), 0);
      EXPECT_EQ(std::string(path), std::string(where) + standin);
      EXPECT_STREQ(r->file_name, standin);
      // The library's backslash is the native separator.
      std::string native = path;
      std::replace(native.begin(), native.end(), '\\', '/');
      EXPECT_EQ(read_file(native), "payload");
      EXPECT_FALSE(fs::exists(root / "escape.txt"));
      fs::remove(native);
    }
  }
  EXPECT_TRUE(fs::is_empty("in"));
}

// A name of up to 255 characters is kept whole: the temporary file beside it
// has a name of its own length. None is left behind.
TEST_F(SaveFileTest, LongestNamesAreKeptWhole) {
  const std::set<std::string> before = listing();
  for (std::size_t length : {240u, 249u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'x');
    Reply* r = reply_with(name, "long");
    char path[kSavePathSize] = "";
    ASSERT_EQ(xch_savefile(r, path, kSaveReplace), 0) << length;
    EXPECT_EQ(std::string(path), name);
    EXPECT_EQ(read_file(name), "long");
    fs::remove(name);
  }
  EXPECT_EQ(listing(), before);
}

// What Windows cannot give a file, whichever system tells it.
TEST(WindowsNames, DevicesAndCharactersItRefuses) {
  for (const char* name : {"NUL", "con", "CON.txt", "Aux", "prn.tar.gz", "COM1", "lpt9.log", "NUL .txt", "a<b", "a|b",
                           "what?", "star*", "quote\"", "ends.", "ends ", "tab\t", ""})
    EXPECT_TRUE(xch_windowsrefuses(name)) << name;
  for (const char* name : {"NULL", "console.txt", "COM", "COM10", "LPT", "xNUL", "report.txt", "a b.txt", ".hidden",
                           "CONFIG.SYS"})
    EXPECT_FALSE(xch_windowsrefuses(name)) << name;
}

TEST_F(SaveFileTest, CompressedPayloadIsInflatedIntoTheFile) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += static_cast<char>('a' + i % 26);
  Reply* r = reply_with("big.txt", text, 0x40);
  char path[kSavePathSize] = "";
  ASSERT_EQ(xch_savefile(r, path, kSaveReplace), 0);
  EXPECT_EQ(read_file("big.txt"), text);
  EXPECT_EQ(conn->exchange.phase, ExchangePhase::Idle);
}

// The file is read in large pieces, yet the host hears of it in the 1 KiB
// pieces it always has: each with the bytes still on the wire before it.
TEST_F(SaveFileTest, PlainPayloadIsReportedInKibPieces) {
  std::string text;
  for (int i = 0; i < 2600; ++i) text += static_cast<char>('A' + i % 26);
  Reply* r = reply_with("plain.txt", text);
  char path[kSavePathSize] = "";
  ASSERT_EQ(xch_savefile(r, path, kSaveReplace), 0);
  EXPECT_EQ(read_file("plain.txt"), text);
  EXPECT_EQ(events_starting("E1009"),
            (std::vector<std::string>{"E1009 1024 2600", "E1009 1024 1576", "E1009 552 552"}));
}

TEST_F(SaveFileTest, EmptyPayloadWritesAnEmptyFileWithoutAnError) {
  Reply* r = reply_with("empty.txt", "");
  char path[kSavePathSize] = "";
  ASSERT_EQ(xch_savefile(r, path, kSaveReplace), 0);
  EXPECT_TRUE(fs::exists("empty.txt"));
  EXPECT_EQ(fs::file_size("empty.txt"), 0u);
  EXPECT_EQ(library.client().diag.errors.error_class, 0);
  EXPECT_EQ(conn->exchange.phase, ExchangePhase::Idle);
}

TEST_F(SaveFileTest, FailurePartWayLeavesThePreviousFile) {
  write_file("keep.txt", "previous");
  for (int mode : {kSaveReplace, kSaveNumbered}) {
    SCOPED_TRACE(mode);
    const std::set<std::string> before = listing();
    // The stream breaks off after part of the payload: the data is not what
    // data_size promised.
    conn->exchange.phase = ExchangePhase::Idle;
    ASSERT_EQ(xch_send(conn, {.payload = payload_bytes("x", 1), .kind = 261, .subject = "S",
                              .item_name = "I"}), 0);
    std::string text(5000, 'n');
    auto packed = xtest::deflate_bytes(bytes(text));
    packed.resize(packed.size() - 6);
    fake::ReplyShape shape;
    shape.flags = 0x40;
    shape.data_size = 5000;
    fake.feed(fake::build_reply(shape, packed));
    Received wait = xch_receive(library.client().connections, conn, 0);
    Reply* r = wait.reply;
    ASSERT_NE(r, nullptr);
    char path[kSavePathSize] = "keep.txt";
    EXPECT_EQ(xch_savefile(r, path, mode), QV_ERR_COMM);
    EXPECT_EQ(read_file("keep.txt"), "previous");
    EXPECT_EQ(listing(), before) << "no temporary or partial file is left";
  }
}

// A disk that fills up or fails while the file is written, at each step of
// the save: a write of the payload, the flush before the rename, the rename.
// The library must not take any of them for a stored file: the result is -7
// with the code of the step, the error and its event name the file and the
// system's reason, no file is left under the name nor beside it (a previous
// file of that name stays as it was), and the reply is rejected at the close,
// so the switch keeps it.
TEST_F(SaveFileTest, DiskFailureLeavesNoFileAndTheReplyIsRejected) {
  struct Case {
    const char* what;
    FileStep step;
    unsigned calls;      // 0: the failure comes once `bytes` are written
    uint64_t bytes;
    int os_error;
    std::size_t size;    // of the payload
    int mode;
    int16_t code;
  } cases[] = {
      {"the disk fills up during a write", FileStep::Write, 0, 70000, kDiskFull, 200000, kSaveReplace, kErrNotOnDisk},
      {"the first write finds the disk full", FileStep::Write, 1, 0, kDiskFull, 1500, kSaveReplace, kErrNotOnDisk},
      {"a later write fails", FileStep::Write, 2, 0, kIoError, 200000, kSaveNumbered, kErrNotOnDisk},
      {"the flush finds the disk full", FileStep::Sync, 1, 0, kDiskFull, 1500, kSaveReplace, kErrNotOnDisk},
      {"the flush fails", FileStep::Sync, 1, 0, kIoError, 1500, kSaveNumbered, kErrNotOnDisk},
      {"the rename fails", FileStep::Rename, 1, 0, kIoError, 1500, kSaveReplace, kErrNotStored},
      {"the numbered rename fails", FileStep::Rename, 1, 0, kDiskFull, 1500, kSaveNumbered, kErrNotStored},
  };
  for (const Case& c : cases) {
    for (const bool previous : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (previous ? ", over a previous file" : ""));
      fs::remove("big.bin");
      if (previous) write_file("big.bin", "previous");
      Reply* r = reply_with("ignored.bin", std::string(c.size, 'd'));
      const std::set<std::string> before = listing();
      PlatformSeams& seams = library.client().seams;
      if (c.calls != 0)
        plat_failfile_after(seams, c.step, c.calls, c.os_error);
      else
        plat_failfile_afterbytes(seams, c.step, c.bytes, c.os_error);
      xtest::events.clear();
      char path[kSavePathSize] = "big.bin";
      EXPECT_EQ(xch_savefile(r, path, c.mode), QV_ERR_FILE);
      plat_failfile_after(seams, FileStep::None, 0, 0);
      EXPECT_EQ(library.client().diag.errors.error_code, c.code);
      char expected[kErrorDetailSize];
      err_filedetail(expected, sizeof expected, "big.bin", c.os_error);
      EXPECT_STREQ(library.client().diag.errors.detail.text, expected);
      EXPECT_TRUE(std::any_of(xtest::events.begin(), xtest::events.end(), [&](const xtest::Event& e) {
        return e.text.find(expected) != std::string::npos;
      })) << "an event names " << expected;
      EXPECT_EQ(conn->exchange.verdict, ReplyVerdict::Refused);
      EXPECT_EQ(listing(), before) << "no temporary or partial file is left";
      if (previous) {
        EXPECT_EQ(read_file("big.bin"), "previous");
      }
      fake.clear_written();
      xtest::close_connection(conn);
      EXPECT_EQ(fake.written, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x07, 0x7E, 0xAC, 0xDC}));
      ASSERT_NO_FATAL_FAILURE(open_connection(test_config()));
    }
  }
}

// A file that cannot be opened, a zero-byte reply included: the reply is
// refused, so the close rejects it.
TEST_F(SaveFileTest, FileThatCannotBeOpenedRefusesTheReply) {
  Reply* r = reply_with("x", "");
  ASSERT_EQ(conn->exchange.phase, ExchangePhase::Idle);
  char path[kSavePathSize] = "no-such-folder\\x.bin";
  EXPECT_EQ(xch_savefile(r, path, kSaveReplace), QV_ERR_FILE);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrNotStored);
  // The text names the file and the system's reason.
  int os_error = 0;
  FileHolder none(plat_fopen("no-such-folder\\x.bin", "wb", &os_error));
  ASSERT_NE(os_error, 0);
  char expected[kErrorDetailSize];
  err_filedetail(expected, sizeof expected, "no-such-folder\\x.bin", os_error);
  EXPECT_STREQ(library.client().diag.errors.detail.text, expected);
  EXPECT_NE(std::string(expected).find("x.bin ("), std::string::npos) << expected;
  EXPECT_EQ(conn->exchange.verdict, ReplyVerdict::Refused);
  fake.clear_written();
  xtest::close_connection(conn);
  EXPECT_EQ(fake.written, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x07, 0x7E, 0xAC, 0xDC}));
}

// No memory for the piece the payload passes through: a failure with its class
// and code, never an exception through the exports; the previous file stays,
// no temporary file is left, and the reply is refused with its rest read off
// the line, so the connection stays in step.
TEST_F(SaveFileTest, NoMemoryToStoreRefusesTheReply) {
  write_file("keep.txt", "previous");
  Reply* r = reply_with("keep.txt", std::string(3000, 'm'));
  const std::set<std::string> before = listing();
  char path[kSavePathSize] = "keep.txt";
  plat_failalloc_after(library.client().seams, 1);
  const int16_t result = xch_savefile(r, path, kSaveReplace);
  plat_failalloc_after(library.client().seams, 0);
  EXPECT_EQ(result, QV_ERR_RESOURCE);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrReplyMemory);
  EXPECT_EQ(read_file("keep.txt"), "previous");
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(conn->exchange.verdict, ReplyVerdict::Refused);
  EXPECT_EQ(conn->exchange.phase, ExchangePhase::Idle);
  EXPECT_FALSE(xch_inputwaiting(conn)) << "the rest of the reply was read off the line";
}

TEST_F(SaveFileTest, UnknownModeOnAnExistingFile) {
  write_file("keep.txt", "previous");
  Reply* r = reply_with("x", "data");
  conn->exchange.verdict = ReplyVerdict::Accepted;
  char path[kSavePathSize] = "keep.txt";
  EXPECT_EQ(xch_savefile(r, path, 7), QV_ERR_FILE);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrNotStored);
  EXPECT_EQ(conn->exchange.verdict, ReplyVerdict::Refused);
  EXPECT_EQ(read_file("keep.txt"), "previous");
}

TEST_F(SaveFileTest, PathTooLongForTheName) {
  Reply* r = reply_with("name.txt", "data");
  char path[kSavePathSize];
  std::memset(path, 'd', kSavePathSize - 5);
  path[kSavePathSize - 5] = '\\';
  path[kSavePathSize - 4] = '\0';
  EXPECT_EQ(xch_savefile(r, path, kSaveReplace), QV_ERR_FILE);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrNotStored);
  EXPECT_EQ(std::string(library.client().diag.errors.detail.text).rfind("the path is too long", 0), 0u)
      << library.client().diag.errors.detail.text;
}

}  // namespace
