// The switch over real sockets: storing, delivering, refusing, confirming,
// and the faults other tests rely on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

class SwitchServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) /
           ("qvswitch_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    config_.mailbox_dir = (dir_ / "boxes").string();
    config_.users = {{"SRC00001", "pass"}, {"CLIENTAB", "Secret12"}, {"MAILBOX1", "box"}, {"SHORT", "pw"}};
  }
  void TearDown() override {
    sw_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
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

Req fetch(bool encipher = false) {
  Req r;
  r.payload = "Fetch";
  r.encipher = encipher;
  return r;
}

TEST_F(SwitchServer, VectorRequestsAreStoredAndFetchedBack) {
  start();
  const auto file = json_lite::load_file(std::string(QV_VECTORS_DIR) + "/request_frames.json");
  const auto& plain_case = file["cases"].items[0];
  const auto& packed_case = file["cases"].items[1];
  Client c(port());
  ASSERT_TRUE(c.ok());

  // A typed request is a document even when its subject reads like a command.
  auto frame = json_lite::from_hex(plain_case["header_hex"].str());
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
  const auto w2 = json_lite::from_hex(packed_case["wire_payload_hex"].str());
  frame.insert(frame.end(), w2.begin(), w2.end());
  ASSERT_TRUE(c.send(frame));
  auto r2 = c.reply();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 0);
  EXPECT_GT(r2->reference, r1->reference) << "references increase";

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
  const auto last = sw_->last_request();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header.request_kind, 262);
  EXPECT_EQ(last->header.frame_number, 7);
  EXPECT_EQ(last->header.data_size, plain2.size());

  // The mailbox's owner fetches it, enciphered because its request was.
  Client owner(port());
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
  EXPECT_EQ(empty.data_size, 0u);
  EXPECT_EQ(empty.file_name, "");
  EXPECT_EQ(empty.frame_length, 54u + empty.text.size());

  ASSERT_GT(sw_->put_document("SRC00001", 300, "a.txt", bytes_of("hello, host")), 0u);
  auto got = c.ask(fetch());
  EXPECT_EQ(got.flags & (qvs::kReplyCompressed | qvs::kReplyEnciphered), 0);
  EXPECT_EQ(std::string(got.payload.begin(), got.payload.end()), "hello, host");
}

struct Refusal {
  const char* what;
  uint8_t status;
  std::function<std::vector<uint8_t>()> frame;
};

TEST_F(SwitchServer, BadRequestsGetErrorRepliesAndStoreNothing) {
  start();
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
      {"short id with a key", qvs::kStatusBadKey,
       [&] {
         Req r = doc();
         r.source_id = "SHORT";
         r.key = 1234;
         return switch_test::frame_of(r);
       }},
      {"plain payload shorter than data_size", qvs::kStatusBadPayload,
       [&] {
         Req r = doc();
         r.data_size = 11;
         return switch_test::frame_of(r);
       }},
      {"stream inflating to another size", qvs::kStatusBadPayload,
       [&] {
         Req r = doc();
         r.compress = true;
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
  Client c(port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(c.send(k.frame()));
    auto r = c.reply();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->checksum_ok);
    EXPECT_EQ(r->status, k.status);
    EXPECT_FALSE(r->payload.empty()) << "an error carries its text";
    EXPECT_EQ(r->data_size, r->payload.size());
  }
  EXPECT_TRUE(sw_->documents("MAILBOX1").empty());
  EXPECT_FALSE(fs::exists(dir_ / "evil"));

  // The connection still serves, and a short id carries key 0.
  Req ok = doc();
  ok.source_id = "SHORT";
  ok.password = "pw";
  ok.key = 0;
  auto r = c.ask(ok);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sw_->documents("MAILBOX1").size(), 1u);
}

TEST_F(SwitchServer, MissingMailboxIsRefusedWhenNotCreated) {
  config_.create_mailboxes = false;
  start();
  fs::create_directories(fs::path(config_.mailbox_dir) / "MAILBOX1");
  Client c(port());
  Req r;
  r.kind = 262;
  r.payload = "x";
  r.item = "NOSUCHBX";
  EXPECT_EQ(c.ask(r).status, qvs::kStatusNoMailbox);
  r.item = "MAILBOX1";
  EXPECT_EQ(c.ask(r).status, 0);
}

TEST_F(SwitchServer, AckRemovesRejectAndLostConnectionKeep) {
  config_.confirm_on_reply_seen = true;
  start();
  const uint32_t a = sw_->put_document("SRC00001", 300, "a.txt", bytes_of("first"));
  const uint32_t b = sw_->put_document("SRC00001", 301, "b.txt", bytes_of("second"));
  {
    Client c(port());
    EXPECT_EQ(c.ask(fetch()).reference, a) << "oldest first";
  }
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
    EXPECT_EQ(c.ask(fetch()).reference, b) << "not offered twice on one connection";
    c.control(true);
    ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.control_frames(qvs::FrameType::Ack) == 1; }, 5000));
  }
  EXPECT_EQ(refs(), (std::vector<uint32_t>{a})) << "the ack confirms the last delivery only";
  {
    Client c(port());
    EXPECT_EQ(c.ask(fetch()).reference, a);
    Req next = fetch();
    next.extra_flags = qvs::kFlagReplySeen;
    const auto empty = c.ask(next);
    EXPECT_EQ(empty.data_size, 0u);
    EXPECT_TRUE(refs().empty()) << "a next request with 0x0100 confirms the previous reply";
  }
  // A control frame with a bad checksum confirms nothing.
  const uint32_t d = sw_->put_document("SRC00001", 300, "d.txt", bytes_of("third"));
  Client c(port());
  EXPECT_EQ(c.ask(fetch()).reference, d);
  std::vector<uint8_t> bad = {0, 0, 0, 7, 0xFB, 0x5C, 0x0A};
  c.send(bad);
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.control_frames(qvs::FrameType::Unknown) == 1; }, 5000));
  EXPECT_EQ(refs(), (std::vector<uint32_t>{d}));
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
    Client fourth(port());
    const auto after_ack = fourth.ask(fetch());
    EXPECT_EQ(after_ack.reference, 0u) << "a went with the acknowledgement; b is held by the third";
  }
  EXPECT_EQ(refs(), (std::vector<uint32_t>{b}));
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.connections_closed() == 3; }, 5000));
  Client again(port());
  EXPECT_EQ(again.ask(fetch()).reference, b) << "the connection holding b ended without confirming it";
}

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

TEST_F(SwitchServer, AnnouncementsAreCheckedAgainstTheLimit) {
  config_.max_document_size = 1000;
  start();
  Client c(port());
  Req r;
  r.kind = 262;
  r.item = "MAILBOX1";
  r.extra_flags = qvs::kFlagAnnouncement;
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
  const uint32_t a = sw_->put_document("SRC00001", 262, "a.txt", bytes_of("first"));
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
    const auto other = c.ask(Req{.payload = "121|42"});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.data_size, 0u);
    EXPECT_TRUE(other.flags & qvs::kReplyUpdate) << "any reply tells of a waiting update";

    const auto l = c.ask(list);
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.file_name, "inbox.txt");
    EXPECT_EQ(plain_of(l), std::to_string(a) + "|262|a.txt|\r\n0|252|message.cfg|\r\n");

    const auto u = c.ask(upd);
    EXPECT_EQ(u.status, 0);
    EXPECT_EQ(u.file_name, "message.cfg");
    EXPECT_EQ(plain_of(u), std::string(catalogue.begin(), catalogue.end()));
    EXPECT_FALSE(u.flags & qvs::kReplyUpdate) << "it is on its way on this connection";
    c.control(false);
    ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.control_frames(qvs::FrameType::Reject) == 1; }, 5000));
  }
  EXPECT_TRUE(sw_->update_waiting("SRC00001")) << "refused: still waiting";
  {
    Client c(port());
    EXPECT_EQ(c.ask(upd).file_name, "message.cfg");
    c.control(true);
    ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.control_frames(qvs::FrameType::Ack) == 1; }, 5000));
  }
  EXPECT_FALSE(sw_->update_waiting("SRC00001"));
  Client c(port());
  const auto l = c.ask(list);
  EXPECT_EQ(plain_of(l).find("|252|"), std::string::npos);
  EXPECT_FALSE(l.flags & qvs::kReplyUpdate);
  const auto none = c.ask(upd);
  EXPECT_EQ(none.status, 0);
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
  auto parsed = [](const std::vector<uint8_t>& raw) {
    qvs::ParsedReply r;
    EXPECT_TRUE(qvs::parse_reply(raw.data(), raw.size(), r));
    return r;
  };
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
         EXPECT_EQ(qvs::get32(raw.data()), 53u + raw[50] + raw[51]);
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
    const auto raw = c.drain(300, closed);
    k.check(raw, closed);
    if (!closed) {
      // The fault was for one reply only: the next one is sound.
      const auto next = c.ask(fetch());
      EXPECT_TRUE(next.checksum_ok);
      EXPECT_EQ(next.status, 0);
    }
  }
  EXPECT_EQ(sw_->faults_applied(), static_cast<int>(cases.size()));
  EXPECT_EQ(sw_->documents("SRC00001").size(), 1u) << "no fault lost the document";
}

TEST_F(SwitchServer, FaultsCanDelayAndLastUntilCleared) {
  start();
  sw_->set_fault(qvs::Fault{.delay_ms = 200, .times = 0});
  Client c(port());
  for (int i = 0; i < 2; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.ask(fetch()).status, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  }
  sw_->clear_faults();
  EXPECT_EQ(c.ask(fetch()).status, 0);
  EXPECT_EQ(sw_->faults_applied(), 2);
  // A stop does not wait for a long injected delay.
  sw_->set_fault(qvs::Fault{.delay_ms = 60000});
  ASSERT_TRUE(c.send(fetch()));
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.faults_applied() == 3; }, 5000));
  const auto t0 = std::chrono::steady_clock::now();
  sw_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(SwitchServer, AbsurdFramesCloseTheConnectionOnly) {
  config_.max_frame_length = 1 << 20;
  start();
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
  qvs::put32(f.data(), 70);
  ASSERT_TRUE(c.send(f));
  bool closed = false;
  c.drain(5000, closed);
  EXPECT_TRUE(closed);

  Client fine(port());
  EXPECT_EQ(fine.ask(fetch()).status, 0) << "the switch still serves";
}

TEST_F(SwitchServer, ReferencesStayUniqueAcrossRestarts) {
  start();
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
    EXPECT_TRUE(box[0].bytes == bytes_of(*k.body));
    EXPECT_TRUE(sw_->last_request()->payload.empty()) << "a large payload is not held";
    const auto got = c.ask(fetch(k.encipher));
    EXPECT_TRUE(got.checksum_ok);
    EXPECT_EQ(got.reference, stored.reference);
    EXPECT_EQ(got.data_size, k.body->size());
    EXPECT_EQ(got.flags & qvs::kReplyCompressed, k.compress_replies ? qvs::kReplyCompressed : 0);
    EXPECT_TRUE(plain_of(got) == *k.body);
    c.control(true);
    ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.control_frames(qvs::FrameType::Ack) == 1; }, 5000));
    EXPECT_TRUE(sw_->documents("SRC00001").empty());
  }
  // Large payloads that do not match their size: refused, drained, nothing kept.
  Client c(port());
  Req bad;
  bad.kind = 262;
  bad.item = "SRC00001";
  bad.payload = noise;
  bad.data_size = static_cast<uint32_t>(noise.size() - 1);
  EXPECT_EQ(c.ask(bad).status, qvs::kStatusBadPayload);
  bad.compress = true;
  bad.data_size = static_cast<uint32_t>(noise.size() + 1);
  EXPECT_EQ(c.ask(bad).status, qvs::kStatusBadPayload);
  EXPECT_EQ(c.ask(fetch()).status, 0) << "the connection still serves";
  EXPECT_TRUE(sw_->documents("SRC00001").empty());
  std::size_t temporaries = 0;
  for (const auto& e : fs::recursive_directory_iterator(config_.mailbox_dir))
    temporaries += e.path().filename().string()[0] == '.' && e.path().filename() != ".reference";
  EXPECT_EQ(temporaries, 0u) << "a refused document leaves no temporary file";
}

TEST(SwitchUsers, FileLinesAndLookup) {
  const fs::path path = fs::path(::testing::TempDir()) / ("qvswitch_users_" + std::to_string(::getpid()));
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("# users\n  SRC00001 = pass \n\nLONGSOURCEID=PASSWORD1234\nEMPTYPW1 =\n", f);
    std::fclose(f);
  }
  qvs::Users users;
  std::string error;
  ASSERT_TRUE(users.load(path.string(), error)) << error;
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
