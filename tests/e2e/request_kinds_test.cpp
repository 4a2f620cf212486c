// Request kinds as the switch sees them on the wire, and the reply kind
// mapping handed to the host.
#include <gtest/gtest.h>

#include <cstring>

#include "api/client.h"
#include "api/request_staging.h"
#include "diag/error_codes.h"
#include "e2e_support.h"

namespace e2e {
namespace {

struct KindCase {
  int host_kind;
  uint16_t wire_kind;
  const char* payload_sent;  // what the host passes (as a text)
  unsigned length;
  const char* payload_seen;  // what the switch receives
  bool extended;             // flag 0x0800: send_options bit 2
  int answer;                // what qv_get returns: the switch stores only documents
};

// The switch answers what it neither stores nor serves with its status 16.
constexpr int kNotServed = -16;

const KindCase kKindCases[] = {
    {0, 0, "ignored", 7, "Fetch", false, 0},
    {121, 0, "42", 6, "121|42", false, kNotServed},
    {121, 0, "42", 2, "12", false, kNotServed},
    {122, 0, "abc", 7, "122|abc", false, kNotServed},
    {127, 127, "hello", 5, "hello", false, kNotServed},
    {253, 253, "hello", 5, "hello", false, kNotServed},
    {139, 262, "hello", 5, "hello", true, 0},
    {200, 456, "hello", 5, "hello", true, 0},
    {5, 261, "hello", 5, "hello", false, 0},
    {-1, 255, "hello", 5, "hello", false, kNotServed},
};

TEST_F(SwitchFixture, RequestKindsArriveAsStaged) {
  start();
  for (const KindCase& c : kKindCases) {
    SCOPED_TRACE(c.host_kind);
    char data[64] = {};
    std::strcpy(data, c.payload_sent);
    ASSERT_EQ(qv_send(data, c.length, 0, 0, nullptr, nullptr, kSource, c.host_kind, 3, "kinds"), 0)
        << qv_errormsg();
    uint8_t buffer[16];
    unsigned received = 0;
    ASSERT_EQ(qv_get(buffer, sizeof buffer, &received, nullptr), c.answer) << qv_errormsg();
    const auto last = sw_->last_request();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->header.request_kind, c.wire_kind);
    EXPECT_EQ(last->header.request_option, 3);
    EXPECT_EQ(std::string(last->payload.begin(), last->payload.end()), c.payload_seen);
    EXPECT_EQ((last->header.flags & 0x0800) != 0, c.extended);
  }
}

TEST_F(SwitchFixture, ExtendedKindOptionLastsUntilTheNextRead) {
  start();
  Bytes doc = pattern(10);
  ASSERT_EQ(qv_send(doc.data(), 10, 0, 0, nullptr, nullptr, kSource, 139, 0, nullptr), 0);
  EXPECT_EQ(library_.client().settings.send_options & 0x04, 0x04);
  ASSERT_EQ(qv_get(nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(library_.client().settings.send_options, 0);
  ASSERT_EQ(qv_send(doc.data(), 10, 0, 0, nullptr, nullptr, kSource, 5, 0, nullptr), 0);
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& sw) { return sw.requests().size() == 2; }, 3000));
  EXPECT_EQ(sw_->requests()[1].header.flags & 0x0800, 0);
}

// A command text fits the stage buffer with up to 1019 characters behind
// "121|"; a longer one is refused whole, since a cut command is another
// command, and nothing reaches the switch.
TEST_F(SwitchFixture, LongCommandTextIsSentWholeOrRefused) {
  start();
  const std::string fits(1019, 'x');
  ASSERT_EQ(qv_send(fits.c_str(), 1900, 0, 0, nullptr, nullptr, kSource, 121, 0, nullptr), 0) << qv_errormsg();
  ASSERT_EQ(qv_get(nullptr, 0, nullptr, nullptr), kNotServed);
  const auto last = sw_->last_request();
  ASSERT_TRUE(last.has_value());
  // The length asked for is larger than the staged text: no byte from beyond it.
  ASSERT_EQ(last->payload.size(), 1024u);
  EXPECT_EQ(std::string(last->payload.begin(), last->payload.end() - 1), "121|" + fits);
  EXPECT_EQ(last->payload.back(), 0);

  for (int kind : {121, 122}) {
    SCOPED_TRACE(kind);
    const std::string too_long(1020, 'y');
    EXPECT_EQ(qv_send(too_long.c_str(), 1024, 0, 0, nullptr, nullptr, kSource, kind, 0, nullptr), QV_ERR_ARGUMENT);
    EXPECT_EQ(library_.client().diag.errors.error_code, kErrTooLong);
    EXPECT_TRUE(saw_error_event());
  }
  // Nothing went out, and the connection takes the next request.
  EXPECT_EQ(sw_->requests().size(), 1u);
  ASSERT_EQ(send_document(pattern(10), 0, 0), 0) << qv_errormsg();
  expect_stored_reply();
}

// The item name of a document is the mailbox that stores it, and a request
// carries 8 characters of it: a longer name would store the document in
// another mailbox, so it is refused whole. Other kinds carry any name.
TEST_F(SwitchFixture, DocumentForAMailboxNameLongerThanEightIsRefused) {
  config_.create_mailboxes = true;
  start();
  const Bytes doc = pattern(10);
  write_file(work_ / "doc.bin", doc);
  const std::string file = (work_ / "doc.bin").string();
  for (int kind : {5, 139, 300, -512}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(qv_send(doc.data(), 10, 0, 0, nullptr, nullptr, "MAILBOX12", kind, 0, nullptr), QV_ERR_ARGUMENT);
    EXPECT_EQ(library_.client().diag.errors.error_code, kErrTooLong);
    EXPECT_EQ(qv_sendfile(file.c_str(), 0, 0, nullptr, nullptr, "MAILBOX12", kind, 0, nullptr), QV_ERR_ARGUMENT);
  }
  EXPECT_TRUE(sw_->requests().empty());
  EXPECT_TRUE(mailbox("MAILBOX1").empty());

  ASSERT_EQ(qv_send(doc.data(), 10, 0, 0, nullptr, nullptr, "MAILBOX1", 5, 0, nullptr), 0) << qv_errormsg();
  expect_stored_reply();
  EXPECT_EQ(mailbox("MAILBOX1").size(), 1u);
  ASSERT_EQ(qv_send("x", 1, 0, 0, nullptr, nullptr, "ANY-LONG-ITEM-NAME", 127, 0, nullptr), 0) << qv_errormsg();
  ASSERT_EQ(qv_get(nullptr, 0, nullptr, nullptr), kNotServed);
}

// A host that fills fixed-width fields pads the mailbox name with spaces:
// cut to 8 characters it is the same mailbox, and the document is stored
// there. A name the cut would change stays refused.
TEST_F(SwitchFixture, MailboxNamePaddedWithSpacesGoesOutAsItsFirstEight) {
  config_.create_mailboxes = true;
  start();
  const Bytes doc = pattern(10);
  write_file(work_ / "doc.bin", doc);
  const std::string file = (work_ / "doc.bin").string();
  struct Case {
    const char* name;
    bool stored;
  };
  const Case cases[] = {
      {"MAILBOX1    ", true}, {"MAILBOX1 ", true},     {"MAILBOX1  x ", false},
      {"MAILBOX1\t", false},  {"MAILBOX12   ", false},
  };
  std::size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool as_file : {false, true}) {
      const int result = as_file ? qv_sendfile(file.c_str(), 0, 0, nullptr, nullptr, c.name, 5, 0, nullptr)
                                 : qv_send(doc.data(), 10, 0, 0, nullptr, nullptr, c.name, 5, 0, nullptr);
      if (!c.stored) {
        EXPECT_EQ(result, QV_ERR_ARGUMENT);
        EXPECT_EQ(library_.client().diag.errors.error_code, kErrTooLong);
        continue;
      }
      ASSERT_EQ(result, 0) << qv_errormsg();
      expect_stored_reply();
      ++stored;
      EXPECT_EQ(sw_->last_request()->header.items.at(0).name, "MAILBOX1");
    }
  }
  EXPECT_EQ(mailbox("MAILBOX1").size(), stored);
  EXPECT_EQ(sw_->requests().size(), stored);
}

TEST_F(SwitchFixture, ResultFlagOfATypedRequestReachesGetstatus) {
  start();
  ASSERT_EQ(send_document(pattern(20), 1, 0), 0);
  expect_stored_reply();
  int notice = -1, result = -1, code = -1, status = -1;
  char* text = nullptr;
  qv_getstatus(nullptr, &notice, &result, &code, &status, &text);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(notice, 0);
  EXPECT_EQ(status, 1);
  qv_getstatus(nullptr, nullptr, &result, nullptr, nullptr, nullptr);
  EXPECT_EQ(result, 0);
}

// Every low byte a reply's kind can have (the callers map the low byte of
// the kind on the wire): 249 and 254 are told as 134 and 251, 127 leaves the
// host's kind as it was, every other byte is told as itself.
TEST(ReplyKindMapping, RulesForTheHost) {
  for (int v = 0; v <= 255; ++v) {
    const auto byte = static_cast<uint8_t>(v);
    uint8_t told = byte;
    if (v == 249) told = 134;
    if (v == 254) told = 251;
    for (const uint8_t before : {uint8_t{0}, uint8_t{9}}) {
      uint8_t out = before;
      req_replykind(byte, &out);
      EXPECT_EQ(out, v == 127 ? before : told) << v << " over " << int{before};
    }
  }
  req_replykind(249, nullptr);  // no output: nothing written, no crash
}

}  // namespace
}  // namespace e2e
