// The switch over real sockets: storing, delivering, refusing, confirming,
// and the faults other tests rely on.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "support/json_lite.h"
#include "switch_client.h"
#include "switch_server.h"

namespace fs = std::filesystem;
using switch_test::Client;
using switch_test::plain_of;
using switch_test::Req;

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Each test gets its own directory, named after the test and the process id and emptied at the
// start. LONGSOURCEID is the one configured id longer than 8 characters.
class SwitchServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) /
           ("qvswitch_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    config_.mailbox_dir = (dir_ / "boxes").string();
    config_.users = {{"SRC00001", "pass"}, {"CLIENTAB", "Secret12"}, {"MAILBOX1", "box"}, {"LONGSOURCEID", "pw"}};
  }
  void TearDown() override {
    // The switch is stopped before its directory is removed, so it is not writing there while the
    // files go.
    sw_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // start replaces any switch held in sw_. Tests that restart with a new config reset sw_ first.
  void start() {
    sw_ = std::make_unique<qvs::QvSwitch>(config_);
    std::string error;
    ASSERT_TRUE(sw_->start(&error)) << error;
  }
  uint16_t port() const { return sw_->port(); }
  // The references of the documents waiting for SRC00001, oldest first.
  std::vector<uint32_t> refs() const {
    std::vector<uint32_t> out;
    for (const auto& d : sw_->documents("SRC00001")) out.push_back(d.meta.reference);
    return out;
  }

  fs::path dir_;
  qvs::SwitchConfig config_;
  std::unique_ptr<qvs::QvSwitch> sw_;
};

// A request of kind 0 from SRC00001 whose payload is the Fetch command. Passing encipher asks for
// an enciphered reply.
Req fetch(bool encipher = false) {
  Req r;
  r.payload = "Fetch";
  r.encipher = encipher;
  return r;
}

TEST_F(SwitchServer, VectorRequestsAreStoredAndFetchedBack) {
  config_.create_mailboxes = true;  // the first vector goes to VUDU0000, nobody's mailbox
  start();
  // Case 0 carries its payload plain. Case 1 carries a wire payload together with the plain
  // payload that the wire bytes stand for.
  const auto file = json_lite::load_file(std::string(QV_VECTORS_DIR) + "/request_frames.json");
  const auto& plain_case = file["cases"].items[0];
  const auto& packed_case = file["cases"].items[1];
  Client c(port());
  ASSERT_TRUE(c.ok());

  // A typed request is a document even when its subject reads like a command.
  auto frame = json_lite::from_hex(plain_case["header_hex"].str());
  // The plain case's payload bytes go on the wire unchanged.
  const auto p1 = json_lite::from_hex(plain_case["payload_hex"].str());
  frame.insert(frame.end(), p1.begin(), p1.end());
  ASSERT_TRUE(c.send(frame));
  auto r1 = c.reply();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 0);
  EXPECT_TRUE(r1->checksum_ok);
  EXPECT_TRUE(r1->flags & qvs::kReplyResult);
  EXPECT_GT(r1->reference, 0u);

  frame = json_lite::from_hex(packed_case["header_hex"].str());
  // The wire payload is sent as it is. The switch must undo it before storing, and the test checks
  // that against plain_payload_hex.
  const auto w2 = json_lite::from_hex(packed_case["wire_payload_hex"].str());
  frame.insert(frame.end(), w2.begin(), w2.end());
  ASSERT_TRUE(c.send(frame));
  auto r2 = c.reply();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 0);
  EXPECT_GT(r2->reference, r1->reference) << "references increase";

  // The first vector's mailbox exists only because create_mailboxes is on.
  const auto vudu = sw_->documents("VUDU0000");
  ASSERT_EQ(vudu.size(), 1u);
  EXPECT_EQ(vudu[0].bytes, p1);
  EXPECT_EQ(vudu[0].meta.kind, 261);
  EXPECT_EQ(vudu[0].meta.subject, "InboxList");
  const auto plain2 = json_lite::from_hex(packed_case["plain_payload_hex"].str());
  const auto box = sw_->documents("MAILBOX1");
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0].bytes, plain2) << "stored deciphered and inflated";
  EXPECT_EQ(box[0].meta.file_name, "report.txt");
  EXPECT_EQ(box[0].meta.kind, 262);
  EXPECT_EQ(box[0].meta.reference, r2->reference);
  // last_request records the header as it arrived. Its data_size is the plain size, not the wire
  // size.
  const auto last = sw_->last_request();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header.request_kind, 262);
  EXPECT_EQ(last->header.frame_number, 7);
  EXPECT_EQ(last->header.data_size, plain2.size());

  // The mailbox's owner fetches it, enciphered because its request was.
  Client owner(port());
  // With the default configuration the reply is compressed as well as enciphered. That is why both
  // flags are expected.
  Req f = fetch(true);
  f.source_id = "MAILBOX1";
  f.password = "box";
  const auto got = owner.ask(f);
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(got.checksum_ok);
  EXPECT_EQ(got.file_name, "report.txt");
  EXPECT_EQ(got.kind, 262);
  EXPECT_EQ(got.reference, r2->reference);
  EXPECT_EQ(got.flags & (qvs::kReplyCompressed | qvs::kReplyEnciphered),
            qvs::kReplyCompressed | qvs::kReplyEnciphered);
  EXPECT_EQ(got.data_size, plain2.size());
  EXPECT_EQ(plain_of(got), std::string(plain2.begin(), plain2.end()));
}

TEST_F(SwitchServer, PlainRepliesWhenCompressionIsOffAndNothingWaitingIsEmpty) {
  config_.compress_replies = false;
  start();
  Client c(port());
  auto empty = c.ask(fetch());
  EXPECT_EQ(empty.status, 0);
  // With nothing waiting the reply carries no payload and no file name. Its length is the 54 fixed
  // bytes plus its texts.
  EXPECT_EQ(empty.data_size, 0u);
  EXPECT_EQ(empty.file_name, "");
  EXPECT_EQ(empty.frame_length, 54u + empty.text.size());

  ASSERT_GT(sw_->put_document("SRC00001", 300, "a.txt", bytes_of("hello, host")), 0u);
  auto got = c.ask(fetch());
  EXPECT_EQ(got.flags & (qvs::kReplyCompressed | qvs::kReplyEnciphered), 0);
  EXPECT_EQ(std::string(got.payload.begin(), got.payload.end()), "hello, host");
}

// Each frame is built only when its case runs, so one case cannot change another's request.
struct Refusal {
  const char* what;
  uint8_t status;
  std::function<std::vector<uint8_t>()> frame;
};

TEST_F(SwitchServer, BadRequestsGetErrorRepliesAndStoreNothing) {
  start();
  // kind 262 into MAILBOX1, a configured user, so the mailbox exists and only the defect named by
  // each case can cause a refusal.
  auto doc = [] {
    Req r;
    r.kind = 262;
    r.item = "MAILBOX1";
    r.payload = "a document";
    return r;
  };
  const std::vector<Refusal> cases = {
      {"checksum off by one", qvs::kStatusBadChecksum,
       [&] {
         auto f = switch_test::frame_of(doc());
         f[30] ^= 0x01;  // inside the key: the sum no longer matches
         return f;
       }},
      {"unknown user", qvs::kStatusUnknownUser,
       [&] {
         Req r = doc();
         r.source_id = "NOBODY01";
         return switch_test::frame_of(r);
       }},
      {"wrong password", qvs::kStatusBadKey,
       [&] {
         Req r = doc();
         r.password = "wrong";
         return switch_test::frame_of(r);
       }},
      {"wrong password, id of 12 characters", qvs::kStatusBadKey,
       [&] {
         Req r = doc();
         r.source_id = "LONGSOURCEID";
         r.password = "wrong";
         return switch_test::frame_of(r);
       }},
      // A client derives no key from a short id and sends 0, whatever the
      // password: no such user can be configured, so it is nobody.
      {"short id, key 0", qvs::kStatusUnknownUser,
       [&] {
         Req r = doc();
         r.source_id = "SHORT";
         r.key = 0;
         return switch_test::frame_of(r);
       }},
      {"plain payload shorter than data_size", qvs::kStatusBadPayload,
       [&] {
         Req r = doc();
         // "a document" is 10 bytes, so a declared size of 11 asks for one byte more than was
         // sent.
         r.data_size = 11;
         return switch_test::frame_of(r);
       }},
      {"stream inflating to another size", qvs::kStatusBadPayload,
       [&] {
         Req r = doc();
         r.compress = true;
         // The stream inflates to 10 bytes while the header declares 9.
         r.data_size = 9;
         return switch_test::frame_of(r);
       }},
      {"document in a mailbox outside the root", qvs::kStatusNoMailbox,
       [&] {
         Req r = doc();
         r.item = "../evil";
         return switch_test::frame_of(r);
       }},
      {"document without a mailbox", qvs::kStatusNoMailbox,
       [&] {
         Req r = doc();
         r.item = "";
         return switch_test::frame_of(r);
       }},
  };
  // All the refusals go over one connection, so each must leave it open and able to read the next
  // frame.
  Client c(port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(c.send(k.frame()));
    auto r = c.reply();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->checksum_ok);
    EXPECT_EQ(r->status, k.status);
    EXPECT_FALSE(r->payload.empty()) << "an error carries its text";
    // The error text is sent plain, so its declared size equals the bytes sent.
    EXPECT_EQ(r->data_size, r->payload.size());
  }
  EXPECT_TRUE(sw_->documents("MAILBOX1").empty());
  // The path in the item must not have been created beside the mailbox root.
  EXPECT_FALSE(fs::exists(dir_ / "evil"));

  // The connection still serves; a long id's key comes from its first 8.
  Req ok = doc();
  ok.source_id = "LONGSOURCEID";
  ok.password = "pw";
  auto r = c.ask(ok);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sw_->documents("MAILBOX1").size(), 1u);
}

// A source id under 8 characters gets no key from a client (it sends 0), so
// its password could not be checked: the switch does not start with one.
TEST_F(SwitchServer, ShortSourceIdsStopTheStart) {
  // BOB has fewer than 8 characters. This case tests the rule through the users file rather than
  // the configuration.
  const fs::path users = dir_ / "users.txt";
  fs::create_directories(dir_);
  std::ofstream(users) << "SRC00001 = pass\nBOB = builder\n";
  struct Case {
    const char* what;
    std::vector<qvs::User> users;
    std::string users_file;
  };
  const Case cases[] = {
      {"given in the configuration", {{"SRC00001", "pass"}, {"ALICE", "wonder"}}, ""},
      {"in the users file", {}, users.string()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    config_.users = k.users;
    config_.users_file = k.users_file;
    // A switch built on the stack that is expected never to start. The fixture's sw_ stays empty.
    qvs::QvSwitch sw(config_);
    std::string error;
    EXPECT_FALSE(sw.start(&error));
    EXPECT_NE(error.find("at least 8 characters"), std::string::npos) << error;
  }
}

// A document for a user goes to that user's mailbox, in whatever case the
// item name is written; another name must be an existing mailbox unless the
// switch creates mailboxes.
TEST_F(SwitchServer, MailboxesAreUsersOrExistingUnlessCreated) {
  struct Case {
    const char* item;
    bool create;
    uint8_t status;
    const char* stored_in;  // nullptr: stored nowhere
  };
  // "mailbox1" is the user MAILBOX1 written in lower case. OTHERBOX is not a user but its
  // directory is made by hand.
  const Case cases[] = {
      {"NOSUCHBX", false, qvs::kStatusNoMailbox, nullptr},
      {"NOSUCHBX", true, qvs::kStatusOk, "NOSUCHBX"},
      {"mailbox1", false, qvs::kStatusOk, "MAILBOX1"},
      {"OTHERBOX", false, qvs::kStatusOk, "OTHERBOX"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.item) + (k.create ? " creating" : ""));
    // Each case starts a fresh switch over an emptied root, so nothing one case stored is seen by
    // the next.
    sw_.reset();
    fs::remove_all(dir_);
    config_.create_mailboxes = k.create;
    start();
    // The directory is made after start. This shows the mailbox is looked up when the request
    // comes, not at start.
    fs::create_directories(fs::path(config_.mailbox_dir) / "OTHERBOX");
    Client c(port());
    Req r;
    r.kind = 262;
    r.payload = "x";
    r.item = k.item;
    EXPECT_EQ(c.ask(r).status, k.status);
    if (k.stored_in != nullptr) {
      EXPECT_EQ(sw_->documents(k.stored_in).size(), 1u);
    } else {
      EXPECT_FALSE(fs::exists(fs::path(config_.mailbox_dir) / k.item)) << "no mailbox made";
    }
    if (std::string(k.item) == "mailbox1") {
      // The lower-case item must not leave a directory of its own next to the user's.
      EXPECT_FALSE(fs::exists(fs::path(config_.mailbox_dir) / k.item)) << "no second mailbox for the user";
    }
  }
}

// A request the switch neither stores nor answers is refused with its own
// status: an empty status 0 would read as "stored as document 0".
TEST_F(SwitchServer, RequestsNotServedGetAStatusAndStoreNothing) {
  // Mailboxes are created on demand here, so a refusal cannot come from a missing mailbox.
  config_.create_mailboxes = true;
  start();
  auto request = [](uint16_t kind, std::string payload, std::string subject = "", uint16_t flags = 0) {
    Req r;
    r.kind = kind;
    r.item = "MAILBOX1";
    r.payload = std::move(payload);
    r.subject = std::move(subject);
    r.extra_flags = flags;
    return r;
  };
  struct Case {
    const char* what;
    Req req;
  };
  // Kinds 127, 253 and 256 are refused while 257 is stored. The kind-0 cases differ only in the
  // command text of their payload. The long command is "Fetch" followed by 20000 spaces.
  const Case cases[] = {
      {"host kind 127", request(127, "a document")},
      {"host kind 253", request(253, "a document")},
      {"kind 256", request(256, "a document")},
      {"host kind 121", request(0, "121|42")},
      {"host kind 122", request(0, "122|abc")},
      {"kind 30 without its subject", request(30, "SRC00001||w3cor|")},
      {"a Fetch of the wrong kind", request(5, "Fetch")},
      {"a command too long to read", request(0, "Fetch" + std::string(20000, ' '))},
      {"announcement of kind 127", request(127, "", "", qvs::kFlagAnnouncement)},
  };
  Client c(port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The same connection serves every case, so each refusal leaves it usable.
    const auto r = c.ask(k.req);
    EXPECT_TRUE(r.checksum_ok);
    EXPECT_EQ(r.status, qvs::kStatusNotServed);
    EXPECT_EQ(r.reference, 0u);
    EXPECT_EQ(plain_of(r), "request not served");
  }
  EXPECT_TRUE(sw_->documents("MAILBOX1").empty());
  EXPECT_EQ(c.ask(request(257, "a document")).status, 0) << "the smallest kind stored";
  EXPECT_EQ(c.ask(fetch()).status, 0) << "nothing waiting is an answer, not a refusal";
}

// Here a later request carrying the reply-seen flag also confirms the previous delivery.
TEST_F(SwitchServer, AckRemovesRejectAndLostConnectionKeep) {
  config_.confirm_on_reply_seen = true;
  start();
  const uint32_t a = sw_->put_document("SRC00001", 300, "a.txt", bytes_of("first"));
  const uint32_t b = sw_->put_document("SRC00001", 301, "b.txt", bytes_of("second"));
  {
    Client c(port());
    // The connection closes without an ack at the end of this block.
    EXPECT_EQ(c.ask(fetch()).reference, a) << "oldest first";
  }
  // The switch notices the close only when it reads it, so the test waits for the count before
  // looking at the mailbox.
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.connections_closed() == 1; }, 5000));
  EXPECT_EQ(refs(), (std::vector<uint32_t>{a, b})) << "a connection that just ends keeps it";
  {
    Client c(port());
    EXPECT_EQ(c.ask(fetch()).reference, a);
    c.control(false);
    ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.control_frames(qvs::FrameType::Reject) == 1; }, 5000));
  }
  EXPECT_EQ(refs(), (std::vector<uint32_t>{a, b})) << "a rejection keeps it";
  {
    Client c(port());
    EXPECT_EQ(c.ask(fetch()).reference, a);
    // a is held by this connection, so the second fetch moves on to b.
    EXPECT_EQ(c.ask(fetch()).reference, b) << "not offered twice on one connection";
    c.control(true);
    ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.control_frames(qvs::FrameType::Ack) == 1; }, 5000));
  }
  // Only b, the last delivery, is confirmed. a stays, and it is no longer held once the connection
  // closes.
  EXPECT_EQ(refs(), (std::vector<uint32_t>{a})) << "the ack confirms the last delivery only";
  {
    Client c(port());
    EXPECT_EQ(c.ask(fetch()).reference, a);
    Req next = fetch();
    // The flag on the next request confirms a. The request itself finds nothing left to deliver.
    next.extra_flags = qvs::kFlagReplySeen;
    const auto empty = c.ask(next);
    EXPECT_EQ(empty.data_size, 0u);
    EXPECT_TRUE(refs().empty()) << "a next request with 0x0100 confirms the previous reply";
  }
  // A control frame with a bad checksum confirms nothing.
  const uint32_t d = sw_->put_document("SRC00001", 300, "d.txt", bytes_of("third"));
  Client c(port());
  EXPECT_EQ(c.ask(fetch()).reference, d);
  // Seven bytes shaped like a control frame whose checksum does not match. The switch counts it as
  // Unknown and confirms nothing.
  std::vector<uint8_t> bad = {0, 0, 0, 7, 0xFB, 0x5C, 0x0A};
  c.send(bad);
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.control_frames(qvs::FrameType::Unknown) == 1; }, 5000));
  EXPECT_EQ(refs(), (std::vector<uint32_t>{d}));
  // The one ack is the one from the earlier block, so this frame added none.
  EXPECT_EQ(sw_->control_frames(qvs::FrameType::Ack), 1);
}

// A document delivered on a connection that is still open is not offered on
// another: a client that acknowledges and at once fetches on a new
// connection must not be handed it again before the switch has read the
// acknowledgement. A refusal, or the end of the holding connection, gives it
// back to the others.
TEST_F(SwitchServer, ADeliveryHeldByAnOpenConnectionIsNotOfferedOnAnother) {
  start();
  const uint32_t a = sw_->put_document("SRC00001", 300, "a.txt", bytes_of("first"));
  const uint32_t b = sw_->put_document("SRC00001", 301, "b.txt", bytes_of("second"));
  // first stays open for the whole test and holds a.
  Client first(port());
  EXPECT_EQ(first.ask(fetch()).reference, a);
  {
    Client second(port());
    EXPECT_EQ(second.ask(fetch()).reference, b) << "a is held by the first connection";
    Client third(port());
    const auto none = third.ask(fetch());
    EXPECT_EQ(none.reference, 0u);
    EXPECT_EQ(none.data_size, 0u) << "both are held: nothing waits for a third";
    second.control(false);
    EXPECT_EQ(third.ask(fetch()).reference, b) << "refused, b is offered to the others at once";
    // The acknowledgement goes out just before the next fetch on another
    // connection: the fetch waits for it to be read rather than hand a out
    // again.
    first.control(true);
    // fourth's fetch arrives just after first's ack. It must find a already confirmed and b held
    // by third, so it gets nothing.
    Client fourth(port());
    const auto after_ack = fourth.ask(fetch());
    EXPECT_EQ(after_ack.reference, 0u) << "a went with the acknowledgement; b is held by the third";
  }
  EXPECT_EQ(refs(), (std::vector<uint32_t>{b}));
  // second, third and fourth have closed while first is still open. third's close releases b.
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.connections_closed() == 3; }, 5000));
  Client again(port());
  EXPECT_EQ(again.ask(fetch()).reference, b) << "the connection holding b ended without confirming it";
}

// With the reply-seen flag not counting as confirmation, only an ack removes a document.
TEST_F(SwitchServer, OnlyTheAckConfirmsWhenImplicitConfirmationIsOff) {
  config_.confirm_on_reply_seen = false;
  start();
  const uint32_t a = sw_->put_document("SRC00001", 300, "a.txt", bytes_of("first"));
  Client c(port());
  EXPECT_EQ(c.ask(fetch()).reference, a);
  Req next = fetch();
  next.extra_flags = qvs::kFlagReplySeen;
  EXPECT_EQ(c.ask(next).data_size, 0u);
  EXPECT_EQ(sw_->documents("SRC00001").size(), 1u) << "an unread reply followed by 0x0100 loses nothing";
}

// The size limit is inclusive. A declared size of 1000 is accepted and 1001 is refused.
TEST_F(SwitchServer, AnnouncementsAreCheckedAgainstTheLimit) {
  config_.max_document_size = 1000;
  start();
  Client c(port());
  Req r;
  r.kind = 262;
  r.item = "MAILBOX1";
  r.extra_flags = qvs::kFlagAnnouncement;
  // An announcement sends no payload, so data_size is set to the size being announced.
  r.data_size = 1000;
  EXPECT_EQ(c.ask(r).status, 0);
  r.data_size = 1001;
  const auto big = c.ask(r);
  EXPECT_EQ(big.status, qvs::kStatusTooLarge);
  EXPECT_EQ(plain_of(big), "document too large");
  EXPECT_TRUE(sw_->documents("MAILBOX1").empty()) << "an announcement stores nothing";
  const auto last = sw_->last_request();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header.flags & qvs::kFlagAnnouncement, qvs::kFlagAnnouncement);
  EXPECT_EQ(last->header.data_size, 1001u);
}

TEST_F(SwitchServer, InboxListAndCatalogueUpdate) {
  start();
  // A subject goes into the list with the bars and line ends that would split
  // its line (or fake a waiting update) made harmless.
  const uint32_t a = sw_->put_document("SRC00001", 262, "a.txt", bytes_of("first"), "q|252|\r\nx");
  const auto catalogue = bytes_of("1|first message\r\n2|second message\r\n");
  ASSERT_TRUE(sw_->put_update("SRC00001", catalogue));
  Req list;
  list.kind = 30;
  list.subject = "InboxList";
  list.payload = "SRC00001||w3cor|";
  Req upd;
  upd.subject = "FetchUpdate";
  upd.payload = "252|";
  upd.encipher = true;
  {
    Client c(port());
    // A kind-0 request with a command the switch does not serve, used to show that even a refusal
    // carries the update flag.
    const auto other = c.ask(Req{.payload = "121|42"});
    EXPECT_EQ(other.status, qvs::kStatusNotServed);
    EXPECT_TRUE(other.flags & qvs::kReplyUpdate) << "any reply tells of a waiting update";

    const auto l = c.ask(list);
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.file_name, "inbox.txt");
    // The document's line is followed by a line with reference 0 for the waiting catalogue, kind
    // 252, named message.cfg.
    EXPECT_EQ(plain_of(l), std::to_string(a) + "|262|a.txt|q?252???x|\r\n0|252|message.cfg|\r\n");

    const auto u = c.ask(upd);
    EXPECT_EQ(u.status, 0);
    EXPECT_EQ(u.file_name, "message.cfg");
    EXPECT_EQ(plain_of(u), std::string(catalogue.begin(), catalogue.end()));
    EXPECT_FALSE(u.flags & qvs::kReplyUpdate) << "it is on its way on this connection";
    // Rejecting the update's reply leaves the update waiting.
    c.control(false);
    ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.control_frames(qvs::FrameType::Reject) == 1; }, 5000));
  }
  EXPECT_TRUE(sw_->update_waiting("SRC00001")) << "refused: still waiting";
  {
    Client c(port());
    EXPECT_EQ(c.ask(upd).file_name, "message.cfg");
    c.control(true);
    // The ack confirms the update, so it stops waiting and leaves the list.
    ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.control_frames(qvs::FrameType::Ack) == 1; }, 5000));
  }
  EXPECT_FALSE(sw_->update_waiting("SRC00001"));
  Client c(port());
  const auto l = c.ask(list);
  EXPECT_EQ(plain_of(l).find("|252|"), std::string::npos);
  EXPECT_FALSE(l.flags & qvs::kReplyUpdate);
  const auto none = c.ask(upd);
  EXPECT_EQ(none.status, 0);
  // With no update waiting, the same request gets status 0 and an empty reply rather than a
  // refusal.
  EXPECT_EQ(none.file_name, "") << "no update: an empty reply";
  EXPECT_EQ(sw_->documents("SRC00001").size(), 1u) << "the list delivers no document";
}

TEST_F(SwitchServer, InjectedFaultsShapeTheNextReply) {
  config_.compress_replies = false;
  start();
  const std::string body = "the waiting document";
  struct Case {
    const char* what;
    qvs::Fault fault;
    std::function<void(const std::vector<uint8_t>& raw, bool closed)> check;
  };
  // It uses EXPECT rather than ASSERT, so a frame that fails to parse is reported and the case's
  // checks still run on an empty reply.
  auto parsed = [](const std::vector<uint8_t>& raw) {
    qvs::ParsedReply r;
    EXPECT_TRUE(qvs::parse_reply(raw.data(), raw.size(), r));
    return r;
  };
  // Each case is set just before its own request on a new connection and shapes only that
  // connection's next reply.
  const std::vector<Case> cases = {
      {"close after 10 bytes", qvs::Fault{.close_after_bytes = 10},
       [](const std::vector<uint8_t>& raw, bool closed) {
         EXPECT_EQ(raw.size(), 10u);
         EXPECT_TRUE(closed);
       }},
      {"wrong checksum", qvs::Fault{.bad_checksum = true},
       [&](const std::vector<uint8_t>& raw, bool) {
         const auto r = parsed(raw);
         EXPECT_FALSE(r.checksum_ok);
         EXPECT_EQ(r.file_name, "a.txt");
       }},
      {"error status", qvs::Fault{.error_status = 7, .error_text = "boom"},
       [&](const std::vector<uint8_t>& raw, bool) {
         const auto r = parsed(raw);
         EXPECT_EQ(r.status, 7);
         EXPECT_EQ(plain_of(r), "boom");
       }},
      {"never answer", qvs::Fault{.no_answer = true},
       [](const std::vector<uint8_t>& raw, bool closed) {
         EXPECT_TRUE(raw.empty());
         EXPECT_FALSE(closed);
       }},
      {"data_size promises more", qvs::Fault{.data_size_excess = 100},
       [&](const std::vector<uint8_t>& raw, bool) {
         const auto r = parsed(raw);
         EXPECT_TRUE(r.checksum_ok);
         EXPECT_EQ(r.data_size, body.size() + 100);
         EXPECT_EQ(r.payload.size(), body.size()) << "compression is off here";
       }},
      {"frame_length below 54 + a + b", qvs::Fault{.short_frame_length = true},
       [&](const std::vector<uint8_t>& raw, bool) {
         ASSERT_GT(raw.size(), 53u);
         // The declared length is one below the smallest the header allows: 53 plus the two text
         // lengths instead of 54.
         EXPECT_EQ(qvs::get32(raw.data()), 53u + raw[50] + raw[51]);
         // The declared length is wrong, but the text and payload are still sent in full.
         EXPECT_EQ(raw.size(), 54u + raw[50] + raw[51] + body.size()) << "the bytes still follow";
       }},
      {"file name with a path", qvs::Fault{.reply_file_name = "../evil.txt"},
       [&](const std::vector<uint8_t>& raw, bool) {
         const auto r = parsed(raw);
         EXPECT_TRUE(r.checksum_ok);
         EXPECT_EQ(r.file_name, "../evil.txt");
       }},
      {"error text over 512 bytes", qvs::Fault{.long_error_text = 600},
       [&](const std::vector<uint8_t>& raw, bool) {
         const auto r = parsed(raw);
         EXPECT_EQ(r.status, qvs::kStatusInjected);
         EXPECT_EQ(r.data_size, 600u);
         ASSERT_EQ(r.payload.size(), 600u);
         EXPECT_EQ(r.payload.back(), '$');
       }},
  };
  sw_->put_document("SRC00001", 300, "a.txt", bytes_of(body));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Client c(port());
    sw_->set_fault(k.fault);
    ASSERT_TRUE(c.send(fetch()));
    bool closed = false;
    // A 300 ms quiet period ends the read, which is how "never answer" yields no bytes without the
    // connection closing.
    const auto raw = c.drain(300, closed);
    k.check(raw, closed);
    // Only the close-after-bytes case closes the connection. Every other case checks that the next
    // reply on it is sound.
    if (!closed) {
      // The fault was for one reply only: the next one is sound.
      const auto next = c.ask(fetch());
      EXPECT_TRUE(next.checksum_ok);
      EXPECT_EQ(next.status, 0);
    }
  }
  // Each case applied its fault exactly once.
  EXPECT_EQ(sw_->faults_applied(), static_cast<int>(cases.size()));
  EXPECT_EQ(sw_->documents("SRC00001").size(), 1u) << "no fault lost the document";
}

TEST_F(SwitchServer, FaultsCanDelayAndLastUntilCleared) {
  start();
  // times = 0 keeps the fault for every reply until clear_faults, so both requests below are
  // delayed.
  sw_->set_fault(qvs::Fault{.delay_ms = 200, .times = 0});
  Client c(port());
  for (int i = 0; i < 2; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.ask(fetch()).status, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  }
  sw_->clear_faults();
  EXPECT_EQ(c.ask(fetch()).status, 0);
  // The two delayed replies were counted. The request after clear_faults was not.
  EXPECT_EQ(sw_->faults_applied(), 2);
  // A stop does not wait for a long injected delay.
  sw_->set_fault(qvs::Fault{.delay_ms = 60000});
  ASSERT_TRUE(c.send(fetch()));
  // The wait for the count makes sure the 60-second delay is already under way when stop is
  // called.
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.faults_applied() == 3; }, 5000));
  const auto t0 = std::chrono::steady_clock::now();
  sw_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(SwitchServer, AbsurdFramesCloseTheConnectionOnly) {
  // The limit is 1 MiB, so the second case declares one byte over it.
  config_.max_frame_length = 1 << 20;
  start();
  // Each case is a frame the switch must drop without replying, by closing that connection.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"length far too large", {0xFF, 0xFF, 0xFF, 0xFF, 0xAF, 0xD3}},
      {"length above the limit", {0x00, 0x10, 0x00, 0x01, 0xAF, 0xD3}},
      {"length below a fixed part", {0x00, 0x00, 0x00, 0x0A, 0xAF, 0xD3, 0, 0, 0, 0}},
      {"control frame of another length", {0x00, 0x00, 0x00, 0x08, 0xFB, 0x5C, 0, 0}},
      {"unknown frame type", {0x00, 0x00, 0x00, 0x07, 0x12, 0x34, 0}},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    Client c(port());
    ASSERT_TRUE(c.send(bytes));
    bool closed = false;
    EXPECT_TRUE(c.drain(5000, closed).empty());
    EXPECT_TRUE(closed);
  }
  // A fixed part longer than the frame that claims it.
  Client c(port());
  auto f = switch_test::frame_of(fetch());
  // The frame now claims 70 bytes, fewer than its own fixed part.
  qvs::put32(f.data(), 70);
  ASSERT_TRUE(c.send(f));
  bool closed = false;
  c.drain(5000, closed);
  EXPECT_TRUE(closed);

  Client fine(port());
  // A new connection is still served after every one of those closes.
  EXPECT_EQ(fine.ask(fetch()).status, 0) << "the switch still serves";
}

TEST_F(SwitchServer, ReferencesStayUniqueAcrossRestarts) {
  start();
  // An empty file name makes the switch name the reply itself, from the reference.
  const uint32_t first = sw_->put_document("SRC00001", 300, "", bytes_of("x"));
  {
    Client c(port());
    const auto r = c.ask(fetch());
    EXPECT_EQ(r.file_name, "doc" + std::to_string(first) + ".dat") << "a name to save under";
    c.control(true);
    ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.control_frames(qvs::FrameType::Ack) == 1; }, 5000));
  }
  sw_.reset();
  start();
  // The reference counter outlives the restart, so a new document never reuses an earlier number,
  // even one already confirmed.
  const uint32_t second = sw_->put_document("SRC00001", 300, "b", bytes_of("y"));
  EXPECT_GT(second, first);
  std::size_t temporaries = 0;
  for (const auto& e : fs::recursive_directory_iterator(config_.mailbox_dir))
    temporaries += e.path().extension() == ".tmp";
  EXPECT_EQ(temporaries, 0u) << "nothing half written is left behind";
}

// Documents above what the switch holds whole (1 MiB) go to their mailbox
// file piece by piece and come back from it; the pieces of the cipher and of
// zlib must join up exactly, and a bad large payload must leave nothing.
TEST_F(SwitchServer, LargeDocumentsStreamThroughTheirFiles) {
  start();
  std::string text, noise(3u << 20, '\0');
  while (text.size() < (5u << 20) / 2) text += "mailbox document streamed through fixed buffers; ";
  uint32_t x = 5;
  // A fixed seed gives the same 3 MiB of pseudo-random bytes on every run.
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  struct Case {
    const char* what;
    const std::string* body;
    bool compress, encipher, compress_replies;
  };
  const Case cases[] = {
      {"text, compressed and enciphered both ways", &text, true, true, true},
      {"noise, plain in, compressed and enciphered out", &noise, false, true, true},
      {"noise, compressed in, plain out", &noise, true, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case restarts the switch, because compress_replies is read from the configuration.
    sw_.reset();
    config_.compress_replies = k.compress_replies;
    start();
    Client c(port());
    Req doc;
    doc.kind = 262;
    doc.item = "SRC00001";
    doc.payload = *k.body;
    doc.compress = k.compress;
    doc.encipher = k.encipher;
    const auto stored = c.ask(doc);
    ASSERT_EQ(stored.status, 0);
    const auto box = sw_->documents("SRC00001");
    ASSERT_EQ(box.size(), 1u);
    // Compared with == inside EXPECT_TRUE, so a failure does not print megabytes of payload.
    EXPECT_TRUE(box[0].bytes == bytes_of(*k.body));
    EXPECT_TRUE(sw_->last_request()->payload.empty()) << "a large payload is not held";
    const auto got = c.ask(fetch(k.encipher));
    EXPECT_TRUE(got.checksum_ok);
    EXPECT_EQ(got.reference, stored.reference);
    EXPECT_EQ(got.data_size, k.body->size());
    EXPECT_EQ(got.flags & qvs::kReplyCompressed, k.compress_replies ? qvs::kReplyCompressed : 0);
    EXPECT_TRUE(plain_of(got) == *k.body);
    c.control(true);
    // The ack removes the document, so each case starts with an empty mailbox for the next.
    ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.control_frames(qvs::FrameType::Ack) == 1; }, 5000));
    EXPECT_TRUE(sw_->documents("SRC00001").empty());
  }
  // Large payloads that do not match their size: refused, drained, nothing kept.
  Client c(port());
  Req bad;
  bad.kind = 262;
  bad.item = "SRC00001";
  bad.payload = noise;
  // The plain payload is one byte longer than it declares.
  bad.data_size = static_cast<uint32_t>(noise.size() - 1);
  EXPECT_EQ(c.ask(bad).status, qvs::kStatusBadPayload);
  bad.compress = true;
  // The compressed payload inflates to one byte less than it declares.
  bad.data_size = static_cast<uint32_t>(noise.size() + 1);
  EXPECT_EQ(c.ask(bad).status, qvs::kStatusBadPayload);
  EXPECT_EQ(c.ask(fetch()).status, 0) << "the connection still serves";
  EXPECT_TRUE(sw_->documents("SRC00001").empty());
  std::size_t temporaries = 0;
  for (const auto& e : fs::recursive_directory_iterator(config_.mailbox_dir))
    temporaries += e.path().filename().string()[0] == '.' && e.path().filename() != ".reference";
  EXPECT_EQ(temporaries, 0u) << "a refused document leaves no temporary file";
}

// A client runs the catalogue update pass at the close, after it took the
// last reply whole, and acknowledges only the pass's own last reply: the
// flag 0x0100 on the pass's first request is what confirms the document
// fetched before it, else that document would be delivered twice.
TEST_F(SwitchServer, TheUpdatePassConfirmsTheDocumentFetchedBeforeIt) {
  for (const bool ack_only : {false, true}) {
    SCOPED_TRACE(ack_only ? "ack only" : "by default");
    sw_.reset();
    fs::remove_all(dir_);
    // With the update-pass setting off, only the ack can confirm anything.
    config_.confirm_on_update_pass = !ack_only;
    start();
    // A subject goes into the list with the bars and line ends that would split
  // its line (or fake a waiting update) made harmless.
  const uint32_t a = sw_->put_document("SRC00001", 262, "a.txt", bytes_of("first"), "q|252|\r\nx");
    ASSERT_TRUE(sw_->put_update("SRC00001", bytes_of("1|a message\r\n")));
    {
      Client c(port());
      const auto got = c.ask(fetch());
      ASSERT_EQ(got.reference, a);
      EXPECT_TRUE(got.flags & qvs::kReplyUpdate);
      Req list;
      list.kind = 30;
      list.subject = "InboxList";
      list.payload = "SRC00001||w3cor|";
      // The flag on the list request confirms a before the list is built, so a is missing from it
      // unless only the ack confirms.
      list.extra_flags = qvs::kFlagReplySeen;
      const std::string listed = plain_of(c.ask(list));
      EXPECT_EQ(listed.find(std::to_string(a) + "|") == std::string::npos, !ack_only) << listed;
      Req upd;
      upd.subject = "FetchUpdate";
      upd.payload = "252|";
      upd.extra_flags = qvs::kFlagReplySeen;
      EXPECT_EQ(c.ask(upd).file_name, "message.cfg");
      // The ack confirms the update sent last. By then a is confirmed or not, depending on the
      // setting.
      c.control(true);
      ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.control_frames(qvs::FrameType::Ack) == 1; }, 5000));
    }
    EXPECT_FALSE(sw_->update_waiting("SRC00001"));
    EXPECT_EQ(refs().empty(), !ack_only);
  }
}

// A switch stopped part-way (killed, power lost) leaves hidden temporary
// files, and a document whose .doc was renamed but whose .meta was not (its
// sender never heard "stored"). The next start removes exactly those.
TEST_F(SwitchServer, StartRemovesWhatAnInterruptedRunLeft) {
  // One complete document is stored before the switch stops, to show the clean-up spares it.
  start();
  const uint32_t kept = sw_->put_document("SRC00001", 262, "kept.txt", bytes_of("complete"));
  sw_.reset();
  const fs::path root = config_.mailbox_dir, box = root / "SRC00001";
  const std::vector<fs::path> leftovers = {
      box / ".in-4711-3.tmp",         // a document arriving
      box / ".0000000099.meta.tmp",   // its metadata being written
      box / "0000000099.doc",         // renamed, but never made visible
      root / ".reference.tmp",        // the counter being written
      root / ".SRC00001.update.tmp",  // a catalogue being placed
      root / ".scratch-Ab12Cd",       // a compressed copy not yet unlinked
  };
  for (const auto& f : leftovers) std::ofstream(f) << "half";
  start();
  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
  auto removed = sw_->leftovers_removed();
  // Exactly the six planted files are reported, and nothing else.
  EXPECT_EQ(removed.size(), leftovers.size());
  const auto docs = sw_->documents("SRC00001");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].meta.reference, kept) << "a complete document is untouched";
  // The counter still works after its temporary file is removed, and the next reference follows
  // the kept one.
  EXPECT_GT(sw_->put_document("SRC00001", 262, "b", bytes_of("y")), kept);
}

// A disk that takes no more (here a file size limit: writes fail with EFBIG
// as on a full disk with ENOSPC) is answered "cannot store", never "stored",
// and leaves no part of the document behind.
TEST_F(SwitchServer, AFullDiskIsAnsweredCannotStore) {
  start();
  // 256 KiB. The 1 MiB document below is larger than that once inflated on disk.
  constexpr rlim_t kLimit = 256 * 1024;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < kLimit) GTEST_SKIP() << "file size limit too low";
  // Ignoring SIGXFSZ makes an oversized write fail with EFBIG instead of ending the process, which
  // runs both the switch and the test.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Client c(port());
  Req big;
  big.kind = 262;
  big.item = "SRC00001";
  big.payload = std::string(1u << 20, 'x');
  big.compress = true;  // small on the wire, large on disk
  const auto refused = c.ask(big);
  Req small_doc = big;
  small_doc.payload = "fits";
  const auto stored = c.ask(small_doc);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(refused.status, qvs::kStatusStoreFailed);
  EXPECT_EQ(refused.reference, 0u);
  EXPECT_EQ(stored.status, 0) << "the switch goes on serving";
  const auto docs = sw_->documents("SRC00001");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].meta.reference, stored.reference);
  for (const auto& e : fs::recursive_directory_iterator(config_.mailbox_dir))
    EXPECT_TRUE(e.path().filename() == ".reference" || e.path().filename().string()[0] != '.') << e.path();
}

// IPv6 literals and host names: the switch is reached at the address it
// was told, and a name listens on every address it stands for.
TEST_F(SwitchServer, ListensOnIPv6AndHostNames) {
  // The IPv6 cases run only if this host can bind the IPv6 loopback.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 loop6{};
  loop6.sin6_family = AF_INET6;
  loop6.sin6_addr = in6addr_loopback;
  const bool ipv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loop6), sizeof loop6) == 0;
  if (probe >= 0) ::close(probe);
  if (!ipv6) GTEST_SKIP() << "no IPv6 loopback here";
  struct Case {
    const char* listen;
    std::vector<const char*> reached;
    std::vector<const char*> not_reached;
  };
  // Whatever this machine's localhost stands for (one address or both), the
  // switch is reached at each.
  std::vector<std::string> local_names;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // With the socket type fixed to stream, each address localhost resolves to appears once.
  ASSERT_EQ(::getaddrinfo("localhost", nullptr, &hints, &found), 0);
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    ::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    local_names.push_back(text);
  }
  ::freeaddrinfo(found);
  std::vector<const char*> localhost;
  for (const auto& n : local_names) localhost.push_back(n.c_str());
  // A literal address listens only there, so the other family's loopback is expected to refuse.
  const Case cases[] = {
      {"::1", {"::1"}, {"127.0.0.1"}},
      {"127.0.0.1", {"127.0.0.1"}, {"::1"}},
      {"localhost", localhost, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.listen);
    sw_.reset();
    config_.listen_address = k.listen;
    start();
    for (const char* address : k.reached) {
      SCOPED_TRACE(address);
      const int fd = qvs::tcp_connect(address, port());
      ASSERT_GE(fd, 0);
      qvs::tcp_close(fd);
    }
    for (const char* address : k.not_reached) {
      const int fd = qvs::tcp_connect(address, port());
      EXPECT_LT(fd, 0) << address;
      qvs::tcp_close(fd);
    }
  }
  // And a whole exchange over IPv6.
  sw_.reset();
  config_.listen_address = "::1";
  start();
  const uint32_t a = sw_->put_document("SRC00001", 262, "a.txt", bytes_of("over IPv6"));
  const int fd = qvs::tcp_connect("::1", port());
  ASSERT_GE(fd, 0);
  // This exchange reads the frame by its declared length, without Client::reply, over an IPv6
  // socket.
  qvs::SocketStream io(fd);
  const auto frame = switch_test::frame_of(fetch());
  ASSERT_TRUE(io.write_all(frame.data(), frame.size()));
  uint8_t head[4];
  ASSERT_TRUE(io.read_exact(head, 4));
  std::vector<uint8_t> reply(head, head + 4);
  reply.resize(qvs::get32(head));
  ASSERT_TRUE(io.read_exact(reply.data() + 4, reply.size() - 4));
  qvs::ParsedReply r;
  ASSERT_TRUE(qvs::parse_reply(reply.data(), reply.size(), r));
  EXPECT_EQ(r.reference, a);
  EXPECT_EQ(plain_of(r), "over IPv6");
  qvs::tcp_close(fd);
}

TEST_F(SwitchServer, AnAddressThatCannotBeListenedOnStopsTheStart) {
  // A name that cannot resolve, an address this test expects bind to refuse, and text that is no
  // address.
  for (const char* address : {"no-such-host.invalid", "192.0.2.1", "not an address"}) {
    SCOPED_TRACE(address);
    config_.listen_address = address;
    qvs::QvSwitch sw(config_);
    std::string error;
    EXPECT_FALSE(sw.start(&error));
    // The start error names the address that failed.
    EXPECT_NE(error.find(address), std::string::npos) << error;
  }
}

TEST(SwitchUsers, FileLinesAndLookup) {
  const fs::path path = fs::path(::testing::TempDir()) / ("qvswitch_users_" + std::to_string(::getpid()));
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The file has a comment line, spaces around the id and password, a blank line, an id longer
    // than 8 characters, and an empty password.
    std::fputs("# users\n  SRC00001 = pass \n\nLONGSOURCEID=PASSWORD1234\nEMPTYPW1 =\n", f);
    std::fclose(f);
  }
  qvs::Users users;
  std::string error;
  ASSERT_TRUE(users.load(path.string(), error)) << error;
  // Lookup ignores case. A request's id finds a longer configured id through its first 8
  // characters.
  EXPECT_EQ(users.find("src00001")->password, "pass");
  EXPECT_EQ(users.find("LONGSOUR")->source_id, "LONGSOURCEID") << "requests carry 8 characters";
  EXPECT_EQ(users.find("EMPTYPW1")->password, "");
  EXPECT_FALSE(users.find("NOBODY"));
  EXPECT_FALSE(users.find(""));
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("no equals sign\n", f);
    std::fclose(f);
  }
  EXPECT_FALSE(users.load(path.string(), error));
  EXPECT_NE(error.find(":1:"), std::string::npos);
  fs::remove(path);
}

}  // namespace
