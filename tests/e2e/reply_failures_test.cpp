// How the exports report what goes wrong at the switch's end: a busy
// connection, time-outs, the switch's own errors, replies without a file, a
// buffer too small, and every fault the switch can inject.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <functional>
#include <thread>

#include "api/client.h"
#include "diag/error_codes.h"
#include "e2e_support.h"
#include "exchange/reply.h"

namespace e2e {
namespace {

TEST_F(SwitchFixture, SecondRequestBeforeTheReplyIsReadFindsTheConnectionBusy) {
  start();
  ASSERT_EQ(send_document(pattern(10), 0, 0), 0);
  EXPECT_EQ(send_document(pattern(10), 0, 0), QV_ERR_SEQUENCE);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrBusy);
  EXPECT_TRUE(saw_error_event());
  expect_stored_reply();
  EXPECT_EQ(mailbox().size(), 1u);
  EXPECT_EQ(send_document(pattern(10), 0, 0), 0) << qv_errormsg();
  expect_stored_reply();
}

TEST_F(SwitchFixture, SilentSwitchTimesOutOnTheConnectionsTimeout) {
  start();
  ASSERT_EQ(qv_connect(), 0);
  qv_settimeout(10);
  EXPECT_EQ(library_.client().connection->choices.timeout, 10u);
  sw_->set_fault(qvs::Fault{.no_answer = true});
  ASSERT_EQ(send_document(pattern(10), 0, 0), 0);
  race_clock();
  unsigned received = 5;
  uint8_t buffer[4];
  EXPECT_EQ(qv_get(buffer, sizeof buffer, &received, nullptr), QV_ERR_SEQUENCE);
  plat_setclock(library_.client().seams, nullptr);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrTimeout);
  EXPECT_EQ(received, 5u);
  int status = -1;
  qv_getstatus(nullptr, nullptr, nullptr, nullptr, &status, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(saw_error_event());
  // The time-out ended the exchange: the connection takes the next request.
  EXPECT_EQ(send_document(pattern(10), 0, 0), 0) << qv_errormsg();
}

// A reply later than the time-out still reaches the old line. The next
// request goes out on a fresh connection, so that late reply is never taken
// for the next request's own.
TEST_F(SwitchFixture, LateReplyIsNotTakenForTheNextRequests) {
  start();
  ASSERT_EQ(qv_connect(), 0);
  sw_->set_fault(qvs::Fault{.delay_ms = 1200});
  ASSERT_EQ(send_document(pattern(10), 0, 0), 0);
  race_clock();
  unsigned received = 0, reference = 0;
  uint8_t none[1];
  EXPECT_EQ(qv_get(none, sizeof none, &received, &reference), QV_ERR_SEQUENCE);
  plat_setclock(library_.client().seams, nullptr);
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& sw) { return sw.faults_applied() >= 1; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the late reply is on the old line

  ASSERT_EQ(send_document(pattern(20), 0, 0), 0) << qv_errormsg();
  ASSERT_EQ(qv_get(none, sizeof none, &received, &reference), 0) << qv_errormsg();
  const auto docs = mailbox();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(reference, docs[1].meta.reference) << "the answer to the first request was taken";
  EXPECT_EQ(sw_->connections_accepted(), 2);
}

// One failure, one error event: a lost connection is reported by the
// transport where it happens, and not again by qv_get.
TEST_F(SwitchFixture, ALostConnectionIsReportedOnce) {
  start();
  sw_->set_fault(qvs::Fault{.close_after_bytes = 10});
  ASSERT_EQ(send_document(pattern(10), 0, 0), 0);
  chat_log.events.clear();
  unsigned received = 0, reference = 0;
  uint8_t none[1];
  EXPECT_EQ(qv_get(none, sizeof none, &received, &reference), QV_ERR_COMM);
  int errors = 0;
  for (const auto& e : chat_log.events) errors += e.first == 8 && e.second.find("ERROR") != std::string::npos;
  EXPECT_EQ(errors, 1);
}

// A huge time-out (or -1) waits rather than wrapping into the past.
TEST_F(SwitchFixture, HugeTimeOutWaitsForTheReply) {
  start();
  ASSERT_EQ(qv_connect(), 0);
  qv_settimeout(-1);
  sw_->set_fault(qvs::Fault{.delay_ms = 1300});
  ASSERT_EQ(send_document(pattern(10), 0, 0), 0);
  expect_stored_reply();
}

TEST_F(SwitchFixture, SettimeoutWithoutAConnectionIsNotKept) {
  start();
  qv_settimeout(77);
  ASSERT_EQ(qv_connect(), 0);
  EXPECT_EQ(library_.client().connection->choices.timeout, 10u);  // defaulttimeout of the profile
  EXPECT_EQ(qv_connect(), 0);  // already connected: nothing is opened
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& sw) { return sw.connections_accepted() >= 1; }, 3000));
  EXPECT_EQ(sw_->connections_accepted(), 1);
}

TEST_F(SwitchFixture, SwitchErrorReadsAsRemoteError) {
  start();
  sw_->set_fault(qvs::Fault{.error_status = 7, .error_text = "mailbox full"});
  ASSERT_EQ(send_document(pattern(10), 0, 0), 0);
  uint8_t buffer[64];
  EXPECT_EQ(qv_get(buffer, sizeof buffer, nullptr, nullptr), QV_ERR_FILE);
  EXPECT_EQ(std::string(qv_errormsg()), "REMOTE ERROR : mailbox full");
  int code = -1, status = -1;
  char* text = nullptr;
  qv_getstatus(nullptr, nullptr, nullptr, &code, &status, &text);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(text, "REMOTE ERROR : mailbox full");
  EXPECT_TRUE(saw_error_event());
}

TEST_F(SwitchFixture, UnknownUserIsTheSwitchsOwnError) {
  start();
  Bytes doc = pattern(10);
  ASSERT_EQ(qv_send(doc.data(), 10, 0, 0, "NOBODY99", "x", kSource, 5, 0, nullptr), 0);
  EXPECT_EQ(qv_get(nullptr, 0, nullptr, nullptr), -qvs::kStatusUnknownUser);
  EXPECT_EQ(std::string(qv_errormsg()), "REMOTE ERROR : unknown user");
  EXPECT_TRUE(mailbox().empty());
}

TEST_F(SwitchFixture, GetfileOnAReplyWithoutAFile) {
  start();
  ASSERT_EQ(send_fetch(), 0);  // nothing waits: an empty reply of kind 0
  char path[kSavePathSize] = {};
  const std::string dir = save_.string() + "\\";
  std::memcpy(path, dir.c_str(), dir.size() + 1);
  uint8_t kind = 9;
  EXPECT_EQ(qv_getfile(path, nullptr, &kind, nullptr), QV_ERR_SEQUENCE);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrNoFile);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(std::string(path), dir);
  EXPECT_TRUE(files_in(save_).empty());
  EXPECT_TRUE(saw_error_event());
  // The reply was taken: the connection goes on.
  ASSERT_EQ(send_document(pattern(10), 0, 0), 0) << qv_errormsg();
  expect_stored_reply();
}

TEST_F(SwitchFixture, TooSmallBufferLeavesTheReplyForALargerOne) {
  start();
  ASSERT_EQ(send_document(bytes_of("eleven byte"), 1, 0), 0);
  expect_stored_reply();
  ASSERT_EQ(send_fetch(), 0);
  Bytes buffer(10, 0xEE);
  unsigned received = 77, reference = 0;
  EXPECT_EQ(qv_get(buffer.data(), 10, &received, &reference), QV_ERR_RESOURCE);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrBufferTooSmall);
  EXPECT_STREQ(qv_errormsg(),
               "API ERROR The buffer is too small for the reply: the reply needs 11 bytes, the buffer holds 10");
  EXPECT_TRUE(buffer == Bytes(10, 0xEE));
  EXPECT_EQ(received, 77u);
  Bytes larger(11, 0);
  ASSERT_EQ(qv_get(larger.data(), 11, &received, &reference), 0) << qv_errormsg();
  EXPECT_EQ(received, 11u);
  EXPECT_TRUE(larger == bytes_of("eleven byte"));
  EXPECT_EQ(reference, mailbox()[0].meta.reference);
}

TEST_F(SwitchFixture, NullOutputsAreSkippedAndANullPathIsRefused) {
  start();
  ASSERT_EQ(send_document(pattern(10), 0, 0), 0);
  ASSERT_EQ(qv_get(nullptr, 0, nullptr, nullptr), 0);
  ASSERT_EQ(send_fetch(), 0);
  EXPECT_EQ(qv_getfile(nullptr, nullptr, nullptr, nullptr), QV_ERR_ARGUMENT);
  EXPECT_TRUE(saw_error_event());
  qv_disconnect();
  // Null payloads are refused before anything goes out.
  EXPECT_LT(qv_send(nullptr, 10, 0, 0, nullptr, nullptr, kSource, 5, 0, nullptr), 0);
  EXPECT_LT(qv_sendfile(nullptr, 0, 0, nullptr, nullptr, nullptr, 5, 0, nullptr), 0);
  EXPECT_EQ(mailbox().size(), 1u);
}

TEST_F(SwitchFixture, EncipheringLeavesTheHostsBufferAsItWas) {
  start();
  Bytes doc = pattern(500);
  ASSERT_EQ(qv_send(doc.data(), 500, 0, 1, nullptr, nullptr, kSource, 5, 0, nullptr), 0);
  EXPECT_TRUE(doc == pattern(500));
  expect_stored_reply();
  EXPECT_TRUE(mailbox()[0].bytes == pattern(500));
}

// A file name that would leave the directory, or that this system cannot
// give a file, never blocks the document: it is stored under a name made from
// its reference and kind, the host's path tells the name used, an event says
// so, and the document is acknowledged. Names of up to 255 characters are
// kept whole: the temporary file's name does not grow with them.
TEST_F(SwitchFixture, AFileNameThisSystemCannotUseGivesWayToOneMadeFromTheDocument) {
  start();
  struct Case {
    std::string name;
    bool kept;  // stored under its own name
  };
  const std::vector<Case> cases = {
      {"../evil.txt", false}, {"..\\evil.txt", false}, {"..", false},          {"sub/evil.txt", false},
      {"c:evil.txt", false},  {std::string(255, 'n'), true}, {std::string(249, 'm'), true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(send_document(pattern(10 + i, static_cast<uint32_t>(i)), 0, 0), 0);
    expect_stored_reply();
    qv_disconnect();
  }
  std::vector<qvs::StoredDocument> waiting = mailbox();
  ASSERT_EQ(waiting.size(), cases.size());
  // The switch serves the oldest first.
  std::sort(waiting.begin(), waiting.end(),
            [](const auto& a, const auto& b) { return a.meta.reference < b.meta.reference; });
  const std::string dir = save_.string() + "/";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name.substr(0, 20));
    chat_log.events.clear();
    sw_->set_fault(qvs::Fault{.reply_file_name = c.name});
    ASSERT_EQ(send_fetch(), 0) << qv_errormsg();
    char path[kSavePathSize] = {};
    std::memcpy(path, dir.c_str(), dir.size() + 1);
    unsigned reference = 0;
    ASSERT_EQ(qv_getfile(path, &reference, nullptr, nullptr), 0) << qv_errormsg();
    qv_disconnect();
    const qvs::StoredDocument& doc = waiting[i];
    EXPECT_EQ(reference, doc.meta.reference);
    char standin[64];
    std::snprintf(standin, sizeof standin, "document-%016x-261.dat", doc.meta.reference);
    const std::string expected = c.kept ? c.name : standin;
    EXPECT_EQ(std::string(path), dir + expected);
    EXPECT_EQ(read_file(save_ / expected), doc.bytes);
    bool told = false;
    for (const auto& e : chat_log.events)
      told = told || e.second.find("cannot be used here: the document is stored as " + std::string(standin)) !=
                         std::string::npos;
    EXPECT_EQ(told, !c.kept);
  }
  EXPECT_EQ(files_in(save_).size(), cases.size());
  EXPECT_FALSE(fs::exists(scratch_->path() / "evil.txt"));
  EXPECT_FALSE(fs::exists(work_ / "evil.txt"));
  EXPECT_TRUE(sw_->wait_until([](const qvs::QvSwitch& sw) { return sw.documents(kSource).empty(); }, 3000));
  EXPECT_EQ(sw_->control_frames(qvs::FrameType::Reject), 0);
}

// The name appended to the host's path never runs past its buffer: a name
// that does not fit gives way to the shorter stand-in, and where even that
// does not fit the reply is refused and the path left as it was given.
TEST_F(SwitchFixture, AppendingMustFitTheHostsPathBuffer) {
  start();
  ASSERT_EQ(send_document(pattern(10), 0, 0), 0);
  expect_stored_reply();
  qv_disconnect();
  const uint32_t reference = mailbox().at(0).meta.reference;
  char standin[64];
  std::snprintf(standin, sizeof standin, "document-%016x-261.dat", reference);
  struct Case {
    std::size_t dir_length;
    bool stored;
  };
  for (const Case c : {Case{1000, false}, Case{900, true}}) {
    SCOPED_TRACE(c.dir_length);
    sw_->set_fault(qvs::Fault{.reply_file_name = std::string(200, 'n')});
    ASSERT_EQ(send_fetch(), 0);
    // Directories of 99 characters each, as many as make up the length.
    std::string dir = save_.string();
    while (dir.size() + 100 < c.dir_length) dir += "/" + std::string(99, 'd');
    dir += "/" + std::string(c.dir_length - dir.size() - 1, 'e');
    ASSERT_EQ(dir.size(), c.dir_length);
    std::error_code ec;
    fs::create_directories(dir, ec);
    dir += "/";
    char path[kSavePathSize] = {};
    std::memcpy(path, dir.c_str(), dir.size() + 1);
    if (!c.stored) {
      EXPECT_EQ(qv_getfile(path, nullptr, nullptr, nullptr), QV_ERR_FILE);
      EXPECT_EQ(std::string(path), dir);
    } else {
      ASSERT_EQ(qv_getfile(path, nullptr, nullptr, nullptr), 0) << qv_errormsg();
      EXPECT_EQ(std::string(path), dir + standin);
      EXPECT_EQ(read_file(path), pattern(10));
    }
    qv_disconnect();
  }
}

// Every injected fault gives a negative result, an error event, no crash,
// and no file reported as received.
struct FaultCase {
  const char* name;
  qvs::Fault fault;
  bool race_clock;  // the fault is a wait: let the time-out pass quickly
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SwitchFaults : public SwitchFixture, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // A document waits in the mailbox; the fault is armed and a Fetch sent for it.
  void fetch_with_fault() {
    start();
    ASSERT_EQ(send_document(pattern(3000), 1, 0), 0);
    expect_stored_reply();
    sw_->set_fault(GetParam().fault);
    ASSERT_EQ(send_fetch(), 0) << qv_errormsg();
    if (GetParam().race_clock) race_clock();
  }
};

TEST_P(SwitchFaults, GetReportsTheFailure) {
  fetch_with_fault();
  if (HasFatalFailure()) return;
  Bytes buffer(8192, 0);
  unsigned received = 0;
  const int result = qv_get(buffer.data(), static_cast<unsigned>(buffer.size()), &received, nullptr);
  plat_setclock(library_.client().seams, nullptr);
  EXPECT_LT(result, 0);
  EXPECT_TRUE(saw_error_event());
  EXPECT_NE(std::string(qv_errormsg()), kStatusOkText);
  qv_disconnect();
  // Nothing was confirmed to the switch: the document still waits.
  EXPECT_EQ(mailbox().size(), 1u);
}

TEST_P(SwitchFaults, GetfileWritesNoFile) {
  fetch_with_fault();
  if (HasFatalFailure()) return;
  char path[kSavePathSize] = {};
  const std::string target = (save_ / "fetched.bin").string();
  std::memcpy(path, target.c_str(), target.size() + 1);
  unsigned reference = 12345;
  const int result = qv_getfile(path, &reference, nullptr, nullptr);
  plat_setclock(library_.client().seams, nullptr);
  EXPECT_LT(result, 0);
  EXPECT_EQ(reference, 12345u);
  EXPECT_TRUE(saw_error_event());
  qv_disconnect();
  EXPECT_EQ(mailbox().size(), 1u);
}

const FaultCase kFaults[] = {
    {"delay_beyond_timeout", qvs::Fault{.delay_ms = 1500}, true},
    {"close_in_fixed_part", qvs::Fault{.close_after_bytes = 20}, false},
    {"close_in_payload", qvs::Fault{.close_after_bytes = 100}, false},
    {"wrong_checksum", qvs::Fault{.bad_checksum = true}, false},
    {"error_status", qvs::Fault{.error_status = 42, .error_text = "switch says no"}, false},
    {"never_answer", qvs::Fault{.no_answer = true}, true},
    {"short_frame_length", qvs::Fault{.short_frame_length = true}, false},
    {"data_size_too_large", qvs::Fault{.data_size_excess = 1000}, false},
    {"long_error_text", qvs::Fault{.long_error_text = 5000}, false},
};

INSTANTIATE_TEST_SUITE_P(Injected, SwitchFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& fault) { return fault.param.name; });

TEST_F(SwitchFixture, LongErrorTextIsCutNotOverrun) {
  start();
  sw_->set_fault(qvs::Fault{.long_error_text = 5000});
  ASSERT_EQ(send_document(pattern(10), 0, 0), 0);
  EXPECT_EQ(qv_get(nullptr, 0, nullptr, nullptr), -qvs::kStatusInjected);
  const std::string text = qv_errormsg();
  EXPECT_EQ(text.rfind("REMOTE ERROR : ERROR EEE", 0), 0u);
  EXPECT_LT(text.size(), 1024u);
  char* status = nullptr;
  qv_getstatus(nullptr, nullptr, nullptr, nullptr, nullptr, &status);
  EXPECT_LT(std::strlen(status), 128u);
}

}  // namespace
}  // namespace e2e
