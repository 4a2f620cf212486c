// Closing a connection: which control frame tells the switch how the last
// reply was taken, and the catalogue update pass that may run first.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "diag/error_codes.h"
#include "exchange/receive_loop.h"
#include "support/exchange_fixture.h"

namespace {

namespace fs = std::filesystem;
using xtest::bytes;
using xtest::read_file;
using xtest::write_file;

// The two seven-byte control frames a close may write; the tests compare fake.written with them
// byte for byte, kAck after a reply taken in full and kReject otherwise.
const std::vector<uint8_t> kAck = {0x00, 0x00, 0x00, 0x07, 0xFB, 0x5C, 0x09};
const std::vector<uint8_t> kReject = {0x00, 0x00, 0x00, 0x07, 0x7E, 0xAC, 0xDC};

// The last seven bytes of what was written, or all of it when shorter; after an update pass the
// request frames come first, so only the closing control frame is compared.
std::vector<uint8_t> tail7(const std::vector<uint8_t>& w) {
  return w.size() < 7 ? w : std::vector<uint8_t>(w.end() - 7, w.end());
}

// As these helpers read a frame, its fixed part is 67 bytes plus ten per unit of byte 49 plus the
// values of bytes 64 and 65; with those at 0, 9 and 0 the payload starts at byte 76.
std::size_t fixed_size(const std::vector<uint8_t>& f) { return 67u + 10u * f[49] + f[64] + f[65]; }
std::string subject_of(const std::vector<uint8_t>& f) {
  // The subject starts at 66 plus ten per unit of byte 49 and runs for byte 64's count, so a
  // nine-byte subject such as InboxList, with byte 49 at 0, fills bytes 66 to 74.
  const std::size_t at = 66u + 10u * f[49];
  return {f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + f[64])};
}
std::string payload_of(const std::vector<uint8_t>& f) {
  return {f.begin() + static_cast<long>(fixed_size(f)), f.end()};
}
// Bytes 4 and 5 single out a request; kAck and kReject carry other values at byte 4, so control
// frames never count.
bool is_request(const std::vector<uint8_t>& f) { return f.size() > 6 && f[4] == 0xAF && f[5] == 0xD3; }

class CloseTest : public xtest::ExchangeTest {
 protected:
  // One exchange whose reply is read completely.
  void take_reply(const fake::ReplyShape& shape, const std::string& payload = "") {
    // What was written is cleared last, so later checks see only what the close itself writes.
    start_exchange();
    fake.feed(fake::build_reply(shape, bytes(payload)));
    Received wait = xch_receive(library.client().connections, conn, 0);
    Reply* r = wait.reply;
    ASSERT_NE(r, nullptr);
    read_all(r);
    fake.clear_written();
  }

  // Keeps, in order, only the request frames among those the fake saw written.
  std::vector<std::vector<uint8_t>> requests() const {
    std::vector<std::vector<uint8_t>> out;
    for (auto& f : fake.frames())
      if (is_request(f)) out.push_back(f);
    return out;
  }

  void close() {
    // Read before the close gives the slot back; the slot must end free and the transport be
    // closed exactly once.
    const uint16_t slot = conn->slot_index;
    EXPECT_EQ(xtest::close_connection(conn), 0);
    EXPECT_FALSE(library.client().connections.slots[slot].in_use);
    EXPECT_EQ(fake.close_calls, 1);
  }
};

TEST_F(CloseTest, NoReplyTakenMeansNoControlFrame) {
  close();
  EXPECT_TRUE(fake.written.empty());
}

TEST_F(CloseTest, ClosedRightAfterARequest) {
  start_exchange();
  close();
  EXPECT_TRUE(fake.written.empty());
}

// A reply counts as taken once its payload is read, even with a remote error status; an unread
// payload or a checksum mismatch makes the close reject.
TEST_F(CloseTest, ControlFrameFollowsHowTheLastReplyWasTaken) {
  struct Case {
    const char* what;
    int checksum_delta;
    bool read_payload;
    uint8_t status;
    std::vector<uint8_t> expect;
  } cases[] = {
      {"reply read", 0, true, 0, kAck},
      {"remote error taken", 0, true, 5, kAck},
      {"payload left unread", 0, false, 0, kReject},
      {"frame refused", 1, false, 0, kReject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // TearDown then SetUp gives each case a fresh library, fake and connection inside the one
    // test.
    TearDown();
    SetUp();
    start_exchange();
    fake::ReplyShape shape;
    shape.checksum_delta = c.checksum_delta;
    shape.status = c.status;
    fake.feed(fake::build_reply(shape, bytes("payload")));
    Received wait = xch_receive(library.client().connections, conn, 0);
    Reply* r = wait.reply;
    ASSERT_NE(r, nullptr);
    if (c.read_payload) read_all(r);
    fake.clear_written();
    close();
    EXPECT_EQ(fake.written, c.expect);
  }
}

// Only the last reply counts: an accepted first exchange must not become an acknowledgement after
// a second reply fails its checksum.
TEST_F(CloseTest, RefusedFrameAfterAnAcceptedOneIsNotAcknowledged) {
  take_reply({}, "first");
  start_exchange();
  fake::ReplyShape bad;
  bad.checksum_delta = 3;
  fake.feed(fake::build_reply(bad, bytes("second")));
  fake.incoming.resize(54);  // only its front arrived
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_NE(r, nullptr);
  // The checksum failure is reported from the 54 bytes that came, and a Reply is still handed
  // back.
  EXPECT_EQ(wait.failure.error_code, kErrChecksum);
  fake.clear_written();
  close();
  EXPECT_EQ(fake.written, kReject);
}

// Replies carry no request number: input that waits once the last reply was
// read may be the host's own reply behind a stale copy, so nothing is
// confirmed, and the host hears why. The look does not wait for the switch.
TEST_F(CloseTest, InputWaitingAfterTheLastReplyIsNotConfirmed) {
  struct Case {
    const char* what;
    std::vector<uint8_t> after;
    ErrorPair read_result;
    std::vector<uint8_t> expect;
    int16_t code;
  } cases[] = {
      {"nothing after the reply", {}, {}, kAck, 0},
      {"a second reply frame", fake::build_reply({}, bytes("again")), {}, kReject, kErrUnreadInput},
      {"one stray byte", {0x00}, {}, kReject, kErrUnreadInput},
      {"the line failed", {}, {QV_ERR_COMM, kErrReceive}, kReject, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    take_reply({}, "first");
    fake.feed(c.after);
    // Only the line-failure case sets a failing read result; the others keep the default empty
    // pair.
    fake.read_result = c.read_result;
    const int reads_before = fake.read_calls;
    close();
    EXPECT_EQ(fake.written, c.expect);
    EXPECT_EQ(fake.read_calls, reads_before) << "only looks that do not wait";
    // A code of 0 marks the cases with nothing to check in the diagnostics.
    if (c.code != 0) {
      EXPECT_EQ(library.client().diag.errors.error_code, c.code);
      EXPECT_FALSE(events_starting("E1006").empty());
    }
  }
}

// Refused; a connection is what knows its Client's diagnostics, so without
// one nothing is recorded.
TEST_F(CloseTest, SendingAControlFrameWithoutAConnection) {
  EXPECT_EQ(xch_sendack(nullptr), QV_ERR_NOCONN);
  EXPECT_EQ(xch_sendreject(nullptr), QV_ERR_NOCONN);
  EXPECT_EQ(xtest::close_connection(nullptr), QV_ERR_NOCONN);
  EXPECT_EQ(library.client().diag.errors.error_class, 0);
}

TEST_F(CloseTest, CloseMidSendReleasesThePayload) {
  // A 100-byte write limit keeps the 20000-byte file from going out at once, so the send is still
  // under way, with send_file set, when the close comes.
  fake.max_write = 100;
  xtest::write_file("doc.bin", std::string(20000, 'b'));
  ASSERT_EQ(xch_send(conn, {.payload = PayloadFile{"doc.bin"}, .kind = 261, .item_name = "I"}), 0);
  ASSERT_NE(conn->exchange.writer.send_file, nullptr);
  close();
  EXPECT_EQ(conn->exchange.writer.send_file, nullptr);
}

// The catalogue update pass.
class UpdateTest : public CloseTest {
 protected:
  // On top of the base set-up, opens a connection with auto_update set so the pass may run.
  void SetUp() override {
    CloseTest::SetUp();
    ConnectionConfig config = test_config();
    config.auto_update = 1;
    ASSERT_NO_FATAL_FAILURE(open_connection(config));
  }
  // A reply as the switch gives one for a fetch, carrying a file name and a status.
  static std::vector<uint8_t> fetched(const std::string& name, const std::string& content, uint8_t status = 0) {
    fake::ReplyShape shape;
    shape.file_name = name;
    shape.status = status;
    return fake::build_reply(shape, bytes(content));
  }
  // The reply to the pass's inbox-list request; after_request entries are queued in the order the
  // pass's requests go out.
  void queue_inbox(const std::string& list) { fake.after_request.push_back(fake::build_reply({}, bytes(list))); }
  // The 0x10 flag on the last reply is what asks for the pass; without it none runs, as
  // NoUpdateWithoutTheFlagOrTheSetting shows.
  void last_reply_asks_for_update() {
    fake::ReplyShape shape;
    shape.flags = 0x10;
    take_reply(shape, "done");
  }
};

// Only a line whose second field is 252 is fetched, by that number; the old catalogue is kept as
// message.bck, and neither kreupdt/message.cfg nor $$inbox.txt remains.
TEST_F(UpdateTest, NewCatalogueReplacesTheOldOne) {
  const std::string old_catalogue = read_file("message.cfg");
  last_reply_asks_for_update();
  queue_inbox("SRC00001|252|w3cor\n");
  fake.after_request.push_back(fetched("message.cfg", "1|new catalogue\n"));
  close();

  const auto req = requests();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(subject_of(req[0]), "InboxList");
  // Bytes 53 and 54, read high byte first, hold 30 for the inbox-list request.
  EXPECT_EQ(req[0][53] << 8 | req[0][54], 30);
  EXPECT_EQ(std::string(req[0].begin() + 33, req[0].begin() + 41), std::string("w3cor\0\0\0", 8))
      << "the pass goes out under the client code";
  EXPECT_EQ(payload_of(req[0]), "SRC00001||w3cor|");
  EXPECT_EQ(subject_of(req[1]), "FetchUpdate");
  EXPECT_EQ(payload_of(req[1]), "252|");
  EXPECT_EQ(tail7(fake.written), kAck);

  EXPECT_EQ(read_file("message.cfg"), "1|new catalogue\n");
  EXPECT_EQ(read_file("message.bck"), old_catalogue);
  EXPECT_FALSE(fs::exists("kreupdt/message.cfg"));
  EXPECT_FALSE(fs::exists("$$inbox.txt"));
  EXPECT_STREQ(conn->config().package_code, "PKG1");
}

TEST_F(UpdateTest, EveryLineOfTheListIsExamined) {
  last_reply_asks_for_update();
  // Lines without fields are skipped and the last needs no newline: second and fourth each give a
  // fetch, three requests in all.
  queue_inbox("first\nsecond|252|a\nthird\nfourth|252|b");
  fake.after_request.push_back(fetched("other.dat", "other update"));
  // The catalogue name matches whatever its case and is installed as message.cfg.
  fake.after_request.push_back(fetched("MESSAGE.CFG", "1|capital\n"));
  close();
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(read_file("kreupdt/other.dat"), "other update") << "other updates stay where they were stored";
  EXPECT_EQ(read_file("message.cfg"), "1|capital\n");
  EXPECT_TRUE(fs::exists("message.bck"));
  EXPECT_EQ(tail7(fake.written), kAck);
}

// With no 252 line only the list goes out, the close still acknowledges, and the catalogue is
// unchanged.
TEST_F(UpdateTest, ListWithoutWaitingUpdates) {
  const std::string old_catalogue = read_file("message.cfg");
  last_reply_asks_for_update();
  queue_inbox("SRC00001|17|x\nSRC00001|25|y\n");
  close();
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(tail7(fake.written), kAck);
  EXPECT_FALSE(fs::exists("$$inbox.txt"));
  EXPECT_EQ(read_file("message.cfg"), old_catalogue);
}

// Each failed fetch leaves the old catalogue with no backup, writes nothing at root, and keeps the
// package code; a name with .. or a drive prefix counts as a failure.
TEST_F(UpdateTest, FailedFetchEndsThePassWithARejection) {
  const std::string old_catalogue = read_file("message.cfg");
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
  } cases[] = {
      {"remote error", fetched("message.cfg", "no update", 3)},
      {"no file named", fetched("", "data")},
      {"name leaving the directory", fetched("..\\message.cfg", "1|hostile\n")},
      {"absolute name", fetched("c:message.cfg", "1|hostile\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    last_reply_asks_for_update();
    queue_inbox("x|252|\n");
    fake.after_request.push_back(c.reply);
    close();
    EXPECT_EQ(tail7(fake.written), kReject);
    EXPECT_FALSE(fs::exists("$$inbox.txt"));
    EXPECT_EQ(read_file("message.cfg"), old_catalogue);
    EXPECT_FALSE(fs::exists("message.bck"));
    EXPECT_FALSE(fs::exists(root / "message.cfg"));
    EXPECT_STREQ(conn->config().package_code, "PKG1");
  }
}

// An inbox list the switch answers with a status is no list, even when the
// payload reads like one: nothing is fetched and the close does not confirm.
TEST_F(UpdateTest, InboxListAnsweredWithAStatusFetchesNothing) {
  // Status 4 on the list reply stops the pass before its lines are used, so the queued fetch is
  // never asked for.
  const std::string old_catalogue = read_file("message.cfg");
  last_reply_asks_for_update();
  fake::ReplyShape shape;
  shape.status = 4;
  fake.after_request.push_back(fake::build_reply(shape, bytes("SRC00001|252|w3cor\n")));
  fake.after_request.push_back(fetched("message.cfg", "1|new catalogue\n"));
  close();
  ASSERT_EQ(requests().size(), 1u) << "only the list was asked for";
  EXPECT_EQ(tail7(fake.written), kReject);
  EXPECT_FALSE(fs::exists("$$inbox.txt"));
  EXPECT_EQ(read_file("message.cfg"), old_catalogue);
}

TEST_F(UpdateTest, NoUpdateWithoutTheFlagOrTheSetting) {
  // Variant 0 reopens with test_config as it stands, without the auto_update change SetUp makes;
  // variant 1 keeps the setting, but its reply lacks the flag; either way only kAck is written, so
  // no request went out.
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant);
    TearDown();
    SetUp();
    if (variant == 0) {
      ASSERT_NO_FATAL_FAILURE(open_connection(test_config()));
      last_reply_asks_for_update();
    } else {
      take_reply({}, "no flag");
    }
    queue_inbox("x|252|\n");
    close();
    EXPECT_EQ(fake.written, kAck);
  }
}

// A frame waiting before the pass stops it: no request is sent and the close rejects.
TEST_F(UpdateTest, InputWaitingRunsNoUpdate) {
  last_reply_asks_for_update();
  fake.feed(fake::build_reply({}, bytes("stray")));
  queue_inbox("x|252|\n");
  close();
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(fake.written, kReject);
}

// The update's own last reply is held to the same rule.
TEST_F(UpdateTest, InputWaitingAfterThePassIsNotConfirmed) {
  last_reply_asks_for_update();
  // The stray frame arrives in the same chunk as the list, which has no 252 line, so it is left
  // unread.
  std::vector<uint8_t> list_and_more = fake::build_reply({}, bytes("x|17|\n"));
  const std::vector<uint8_t> stray = fake::build_reply({}, bytes("stray"));
  list_and_more.insert(list_and_more.end(), stray.begin(), stray.end());
  fake.after_request.push_back(list_and_more);
  close();
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(tail7(fake.written), kReject);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrUnreadInput);
}

// The new catalogue must be in place before the update is confirmed: one
// that cannot be put there is offered again.
TEST_F(UpdateTest, CatalogueThatCannotBeInstalledIsNotConfirmed) {
  last_reply_asks_for_update();
  queue_inbox("x|252|\n");
  fake.after_request.push_back(fetched("message.cfg", "1|new\n"));
  // Folders where the catalogue and its backup go: neither can be moved aside.
  fs::remove("message.cfg");
  fs::create_directories("message.cfg/occupied");
  fs::create_directories("message.bck/occupied");
  close();
  EXPECT_EQ(tail7(fake.written), kReject);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrNotOnDisk);
}

// The flagged reply's payload is never read, so the pass does not run and the close rejects.
TEST_F(UpdateTest, UnreadPayloadRunsNoUpdate) {
  start_exchange();
  fake::ReplyShape shape;
  shape.flags = 0x10;
  fake.feed(fake::build_reply(shape, bytes("unread")));
  ASSERT_NE(xch_receive(library.client().connections, conn, 0).reply, nullptr);
  fake.clear_written();
  queue_inbox("x|252|\n");
  close();
  EXPECT_EQ(fake.written, kReject);
}

}  // namespace
