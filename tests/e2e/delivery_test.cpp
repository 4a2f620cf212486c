// What an acknowledgement promises, against the real switch: the close
// confirms a delivery only when the host has the whole document, and every
// other reply stays with the switch to be delivered again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/client.h"
#include "diag/error_codes.h"
#include "e2e_support.h"
#include "exchange/catalogue_update.h"
#include "exchange/connection.h"
#include "transport/transport.h"
#include "wire_frames.h"

namespace e2e {
namespace {

bool all_closed(const qvs::QvSwitch& sw) { return sw.connections_closed() == sw.connections_accepted(); }

// Stores `bytes` as a document of the host's `kind` in the user's own mailbox
// and confirms the switch's answer, on a connection of its own.
void store_document(const Bytes& bytes, int kind) {
  ASSERT_EQ(qv_send(bytes.data(), static_cast<unsigned>(bytes.size()), 0, 0, nullptr, nullptr, kSource, kind, 0,
                    "kinds"),
            0)
      << qv_errormsg();
  ASSERT_EQ(qv_get(nullptr, 0, nullptr, nullptr), 0) << qv_errormsg();
  ASSERT_EQ(qv_disconnect(), 0);
}

// The kind byte qv_getfile reports for a document stored with each kind, and
// whether the document reaches the host. A kind whose low byte is 0 reads as
// "no file": the document is not the host's, so it must stay with the switch.
TEST_F(SwitchFixture, FetchedDocumentKindsAndWhatTheCloseConfirms) {
  struct Case {
    int stored_kind;
    int result;
    uint8_t kind_byte;
    bool delivered;
  } cases[] = {
      {5, 0, 5, true},       {139, 0, 6, true},     {300, 0, 44, true},    {249, 0, 134, true},
      {254, 0, 251, true},
      {256, QV_ERR_SEQUENCE, 0, false},  {512, QV_ERR_SEQUENCE, 0, false},  {32512, QV_ERR_SEQUENCE, 0, false},
      {-512, QV_ERR_SEQUENCE, 0, false}, {-768, QV_ERR_SEQUENCE, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored_kind);
    TearDown();
    SetUp();
    start();
    const Bytes doc = pattern(300, static_cast<uint32_t>(c.stored_kind) + 1000);
    store_document(doc, c.stored_kind);
    ASSERT_EQ(mailbox().size(), 1u);

    ASSERT_EQ(send_fetch(), 0) << qv_errormsg();
    char path[kSavePathSize] = {};
    const std::string target = (save_ / "doc.bin").string();
    std::memcpy(path, target.c_str(), target.size() + 1);
    uint8_t kind = 0xEE;
    EXPECT_EQ(qv_getfile(path, nullptr, &kind, nullptr), c.result) << qv_errormsg();
    EXPECT_EQ(kind, c.kind_byte);
    EXPECT_EQ(fs::exists(save_ / "doc.bin"), c.delivered);
    if (c.delivered) {
      EXPECT_EQ(read_file(save_ / "doc.bin"), doc);
    } else {
      // Told apart from "nothing waits" (code 65): a document waits.
      EXPECT_EQ(library_.client().diag.errors.error_code, kErrKindNoFile);
    }
    ASSERT_EQ(qv_disconnect(), 0);
    ASSERT_TRUE(sw_->wait_until(all_closed, 3000));
    EXPECT_EQ(sw_->control_frames(qvs::FrameType::Reject), c.delivered ? 0 : 1);
    EXPECT_EQ(mailbox().size(), c.delivered ? 0u : 1u);
  }
}

// A document the kind byte hides from qv_getfile is not lost: qv_get reads it,
// and that delivery is confirmed.
TEST_F(SwitchFixture, DocumentRefusedAsNoFileIsReadByGet) {
  start();
  const Bytes doc = pattern(200);
  store_document(doc, 512);
  ASSERT_EQ(send_fetch(), 0);
  char path[kSavePathSize] = {};
  EXPECT_EQ(qv_getfile(path, nullptr, nullptr, nullptr), QV_ERR_SEQUENCE);
  ASSERT_EQ(qv_disconnect(), 0);

  ASSERT_EQ(send_fetch(), 0);
  Bytes buffer(400);
  unsigned received = 0;
  ASSERT_EQ(qv_get(buffer.data(), 400, &received, nullptr), 0) << qv_errormsg();
  buffer.resize(received);
  EXPECT_EQ(buffer, doc);
  ASSERT_EQ(qv_disconnect(), 0);
  ASSERT_TRUE(sw_->wait_until(all_closed, 3000));
  EXPECT_TRUE(mailbox().empty());
}

// A switch that sends one reply too many: the host reads the first, while
// the second waits unread. Replies carry no request number, so the host may
// have read a stale copy: the close refuses and says why.
TEST_F(SwitchFixture, UnreadReplyWaitingAtTheCloseIsNotConfirmed) {
  start();
  store_document(pattern(40), 5);
  qvs::ReplyFields stale;
  stale.kind = 261;
  stale.reference = 77;
  stale.file_name = "stale.bin";
  stale.data_size = 6;
  stale.payload = bytes_of("stale!");
  std::vector<uint8_t> frames = qvs::build_reply(stale);
  stale.reference = 78;
  const std::vector<uint8_t> second = qvs::build_reply(stale);
  frames.insert(frames.end(), second.begin(), second.end());
  sw_->set_fault(qvs::Fault{.raw_reply = frames});

  ASSERT_EQ(send_fetch(), 0);
  Bytes buffer(16);
  unsigned received = 0, reference = 0;
  ASSERT_EQ(qv_get(buffer.data(), 16, &received, &reference), 0) << qv_errormsg();
  EXPECT_EQ(reference, 77u);
  // Both frames have reached the host's socket before it closes.
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& sw) { return sw.faults_applied() == 1; }, 3000));
  ASSERT_EQ(qv_disconnect(), 0);
  ASSERT_TRUE(sw_->wait_until(all_closed, 3000));
  EXPECT_EQ(sw_->control_frames(qvs::FrameType::Ack), 1) << "only the store of the document";
  EXPECT_EQ(sw_->control_frames(qvs::FrameType::Reject), 1);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrUnreadInput);
  EXPECT_EQ(mailbox().size(), 1u);
}

// A host that dies after storing a document and before its close never
// confirmed it: the next Fetch delivers the same document again, under the
// same reference number, by which the host recognises it.
TEST_F(SwitchFixture, HostGoneBeforeTheCloseGetsTheDocumentAgain) {
  start();
  const Bytes doc = pattern(500);
  store_document(doc, 5);
  uint32_t first = 0;
  {
    ASSERT_EQ(send_fetch(), 0);
    char path[kSavePathSize] = {};
    const std::string target = (save_ / "first.bin").string();
    std::memcpy(path, target.c_str(), target.size() + 1);
    ASSERT_EQ(qv_getfile(path, &first, nullptr, nullptr), 0) << qv_errormsg();
    // What the switch sees of a killed host: the line ends without a control
    // frame. The library's own record goes with the host.
    Connection* conn = library_.client().connection;
    drv_close(conn->transport);
    conn->transport = nullptr;
    xch_close(conn, xch_updatepass(conn, xch_closeanswer(conn)));
    reset_library();
    ASSERT_TRUE(sw_->wait_until(all_closed, 3000));
  }
  ASSERT_EQ(qv_init(), 0);
  ASSERT_EQ(send_fetch(), 0);
  char path[kSavePathSize] = {};
  const std::string target = (save_ / "again.bin").string();
  std::memcpy(path, target.c_str(), target.size() + 1);
  uint32_t again = 0;
  ASSERT_EQ(qv_getfile(path, &again, nullptr, nullptr), 0) << qv_errormsg();
  EXPECT_EQ(again, first);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(read_file(save_ / "again.bin"), doc);
  ASSERT_EQ(qv_disconnect(), 0);
  ASSERT_TRUE(sw_->wait_until(all_closed, 3000));
  EXPECT_TRUE(mailbox().empty());
}

// The chat callback may not call the library: every export refuses from
// inside it and changes nothing, so the call that raised the event finishes
// as if the callback had done nothing.
int reentry_results[16];
int reentry_calls = 0;
void reentering_chat(int level, const char* text, int context) {
  chat(level, text, context);
  if (reentry_calls++ != 0) return;
  unsigned n = 0;
  char path[kSavePathSize] = {};
  uint8_t byte = 0;
  reentry_results[0] = qv_disconnect();
  reentry_results[1] = qv_end();
  reentry_results[2] = qv_connect();
  reentry_results[3] = qv_init();
  reentry_results[4] = qv_send("x", 1, 0, 0, nullptr, nullptr, kSource, 5, 0, nullptr);
  reentry_results[5] = qv_sendfile("x", 0, 0, nullptr, nullptr, kSource, 5, 0, nullptr);
  reentry_results[6] = qv_get(&byte, 1, &n, &n);
  reentry_results[7] = qv_getfile(path, &n, &byte, &byte);
  reentry_results[8] = qv_sendget("x", 1, 0, 0, nullptr, nullptr, kSource, 5, 0, nullptr, &byte, 1, &n, &n);
  reentry_results[9] = qv_setchat(nullptr) == nullptr ? QV_ERR_SEQUENCE : 0;
  int code = -99;
  qv_getstatus(nullptr, nullptr, nullptr, &code, nullptr, nullptr);
  reentry_results[10] = code == -99 ? QV_ERR_SEQUENCE : 0;
  qv_settimeout(1);
}

TEST_F(SwitchFixture, CallsFromInsideTheChatCallbackAreRefused) {
  start();
  const Bytes doc = pattern(3000);
  store_document(doc, 5);
  const uint32_t timeout = library_.client().connection->choices.timeout;
  ASSERT_EQ(send_fetch(), 0);
  const int16_t class_before = library_.client().diag.errors.error_class;
  const int16_t code_before = library_.client().diag.errors.error_code;
  reentry_calls = 0;
  std::fill(std::begin(reentry_results), std::end(reentry_results), 1);
  qv_setchat(reentering_chat);
  char path[kSavePathSize] = {};
  const std::string target = (save_ / "doc.bin").string();
  std::memcpy(path, target.c_str(), target.size() + 1);
  EXPECT_EQ(qv_getfile(path, nullptr, nullptr, nullptr), 0) << qv_errormsg();
  ASSERT_GT(reentry_calls, 0) << "the fetch raised no event";
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(reentry_results[i], QV_ERR_SEQUENCE) << "call " << i;
  EXPECT_EQ(library_.client().diag.errors.error_class, class_before);
  EXPECT_EQ(library_.client().diag.errors.error_code, code_before);
  EXPECT_EQ(library_.client().connected, 1);
  EXPECT_EQ(library_.client().connection->choices.timeout, timeout);
  EXPECT_EQ(library_.client().chat_callback, reentering_chat);
  EXPECT_EQ(read_file(save_ / "doc.bin"), doc);
  qv_setchat(chat);
  ASSERT_EQ(qv_disconnect(), 0);
  ASSERT_TRUE(sw_->wait_until(all_closed, 3000));
  EXPECT_TRUE(mailbox().empty());
}

}  // namespace
}  // namespace e2e
