// The handle API (qvclient.h) against a real switch: clients opened with
// settings in code, each call's own error, callbacks with the host's pointer,
// progress that reaches its total and stops a transfer, a reply's size
// before it is read, the inbox as entries.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "diag/error_codes.h"
#include "e2e_support.h"
#include "qvclient.h"

namespace e2e {
namespace {

struct Progress {
  struct Step {
    int direction;
    unsigned long long done, total;
  };
  std::vector<Step> steps;
  int stop_direction = 0;  // the direction stopped
  int stop_after = -1;      // its steps before the callback asks to stop; -1: never
  int calls = 0;            // steps in that direction
};

int QV_CALL on_progress(int direction, unsigned long long done, unsigned long long total, void* user) {
  auto* p = static_cast<Progress*>(user);
  p->steps.push_back({direction, done, total});
  if (direction != p->stop_direction) return 0;
  ++p->calls;
  return p->stop_after >= 0 && p->calls > p->stop_after ? 1 : 0;
}

struct Events {
  std::vector<std::pair<int, std::string>> seen;  // number, text
  bool has(int number) const {
    for (const auto& e : seen)
      if (e.first == number) return true;
    return false;
  }
};

void QV_CALL on_event(int /*level*/, int number, const char* text, void* user) {
  static_cast<Events*>(user)->seen.emplace_back(number, text);
}

// Closes a client at the end of a scope.
struct ClientGuard {
  qvc_client* c = nullptr;
  ~ClientGuard() { qvc_close(c); }
};

class HandleApi : public SwitchFixture {
 protected:
  void start_switch() {
    sw_ = std::make_unique<qvs::QvSwitch>(config_);
    std::string error;
    ASSERT_TRUE(sw_->start(&error)) << error;
    ::setenv("QVDIR", qvdir_.c_str(), 1);  // where the catalogue is
  }

  std::string conninfo(const std::string& source = kSource, const std::string& password = kPassword) const {
    return "settings.connectiontype=IP settings.Version=qvbrok01 user.sourceid=" + source +
           " user.password=" + password + " user.packagecode=PKG01 IP.address=127.0.0.1 IP.port=" +
           std::to_string(sw_->port()) + " IP.defaulttimeout=10";
  }

  qvc_client* open_in_code(ClientGuard& g, const std::string& source = kSource) {
    EXPECT_EQ(qvc_openwith(conninfo(source).c_str(), nullptr, 0, &g.c), 0) << (g.c ? qvc_errmsg(g.c) : "");
    return g.c;
  }

  static qvc_request document(const char* mailbox = kSource, int compress = 1) {
    qvc_request r{};
    r.kind = 5;
    r.item_name = mailbox;
    r.subject = "e2e";
    r.compress = compress;
    return r;
  }
  static qvc_request fetch() {
    qvc_request r{};
    r.kind = QV_KIND_FETCH;
    r.item_name = "FETCH";
    r.compress = 1;
    return r;
  }

  // Every connection the switch accepted has ended: what a close confirmed
  // or refused has been acted on.
  void settle() const {
    ASSERT_TRUE(sw_->wait_until(
        [](const qvs::QvSwitch& sw) { return sw.connections_closed() == sw.connections_accepted(); }, 5000));
  }

  static void expect_no_error(qvc_client* c) {
    qvc_errorinfo e{};
    qvc_error(c, &e);
    EXPECT_EQ(e.error_class, 0);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.switch_status, 0);
    EXPECT_STREQ(e.text, "SUCCESS");
    EXPECT_STREQ(e.concerns, "");
  }

  // Sends bytes as a document to the client's own mailbox and takes the
  // switch's empty reply.
  void store(qvc_client* c, const Bytes& bytes) {
    const qvc_request r = document();
    ASSERT_EQ(qvc_send(c, &r, bytes.data(), static_cast<unsigned>(bytes.size())), 0) << qvc_errmsg(c);
    unsigned received = 1, reference = 0;
    ASSERT_EQ(qvc_get(c, nullptr, 0, &received, &reference), 0) << qvc_errmsg(c);
    EXPECT_EQ(received, 0u);
    EXPECT_NE(reference, 0u);
  }
};

TEST_F(HandleApi, SettingsInCodeCarryAMessageToTheSwitchAndItsSizeIsKnownBeforeItIsRead) {
  start_switch();
  ClientGuard g;
  qvc_client* c = open_in_code(g);
  ASSERT_NE(c, nullptr);
  expect_no_error(c);
  // The settings lack optional keys (Debuglevel, address2...): the calls
  // that succeed still report no error.
  ASSERT_EQ(qvc_connect(c), 0) << qvc_errmsg(c);
  expect_no_error(c);

  const Bytes original = pattern(100'000, 7);
  store(c, original);
  ASSERT_EQ(mailbox().size(), 1u);
  EXPECT_TRUE(mailbox()[0].bytes == original);
  EXPECT_EQ(mailbox()[0].meta.kind, 261);

  const qvc_request f = fetch();
  ASSERT_EQ(qvc_send(c, &f, nullptr, 0), 0) << qvc_errmsg(c);
  qvc_reply info{};
  ASSERT_EQ(qvc_replyinfo(c, &info), 0) << qvc_errmsg(c);
  EXPECT_EQ(info.size, original.size());
  EXPECT_EQ(info.reference, mailbox()[0].meta.reference);
  EXPECT_EQ(info.kind, 5);
  // Asked again, the same answer: nothing was read.
  qvc_reply again{};
  ASSERT_EQ(qvc_replyinfo(c, &again), 0);
  EXPECT_EQ(again.size, info.size);
  // A buffer too small is refused and the reply stays, with the needed size
  // named; then the payload is read in pieces.
  unsigned char small[10];
  EXPECT_EQ(qvc_get(c, small, sizeof small, nullptr, nullptr), QV_ERR_RESOURCE);
  EXPECT_EQ(qvc_errcode(c), kErrBufferTooSmall);
  EXPECT_NE(std::string(qvc_errmsg(c)).find("needs 100000 bytes"), std::string::npos) << qvc_errmsg(c);
  Bytes back;
  for (;;) {
    unsigned char piece[4000];
    unsigned n = 0;
    ASSERT_EQ(qvc_read(c, piece, sizeof piece, &n), 0) << qvc_errmsg(c);
    if (n == 0) break;
    back.insert(back.end(), piece, piece + n);
  }
  EXPECT_TRUE(back == original);
  expect_no_error(c);
  // Read whole: the close lets it go.
  ASSERT_EQ(qvc_disconnect(c), 0);
  settle();
  EXPECT_TRUE(mailbox().empty());
}

// A reply looked at with qvc_replyinfo is the one the next call takes, even
// when nothing is left to read of it: an empty reply, a switch's refusal, an
// empty inbox.
TEST_F(HandleApi, AReplyLookedAtIsTheOneTaken) {
  start_switch();
  ClientGuard g;
  qvc_client* c = open_in_code(g);
  qvc_inboxentry entries[2];
  unsigned count = 9;
  ASSERT_EQ(qvc_inbox(c, entries, 2, &count, nullptr), 0) << qvc_errmsg(c);
  EXPECT_EQ(count, 0u);

  const Bytes bytes = pattern(50);
  const qvc_request r = document();
  for (int take_in_pieces = 0; take_in_pieces < 2; ++take_in_pieces) {
    SCOPED_TRACE(take_in_pieces);
    ASSERT_EQ(qvc_send(c, &r, bytes.data(), 50), 0) << qvc_errmsg(c);
    qvc_reply info{};
    ASSERT_EQ(qvc_replyinfo(c, &info), 0) << qvc_errmsg(c);
    EXPECT_EQ(info.size, 0u);
    EXPECT_NE(info.reference, 0u);
    unsigned received = 1, reference = 0;
    if (take_in_pieces) {
      unsigned char piece[16];
      ASSERT_EQ(qvc_read(c, piece, sizeof piece, &received), 0) << qvc_errmsg(c);
    } else {
      ASSERT_EQ(qvc_get(c, nullptr, 0, &received, &reference), 0) << qvc_errmsg(c);
      EXPECT_EQ(reference, info.reference);
    }
    EXPECT_EQ(received, 0u);
  }
  EXPECT_EQ(mailbox().size(), 2u);

  const qvc_request nobody = document("NOBODY");
  ASSERT_EQ(qvc_send(c, &nobody, bytes.data(), 50), 0) << qvc_errmsg(c);
  qvc_reply info{};
  EXPECT_EQ(qvc_replyinfo(c, &info), QVC_ERR_REMOTE);
  EXPECT_EQ(qvc_switchstatus(c), 5);
  EXPECT_NE(std::string(qvc_errmsg(c)).find("no such mailbox"), std::string::npos) << qvc_errmsg(c);
}

TEST_F(HandleApi, SettingsAsAListAndAsAFileOpenClientsThatWork) {
  start_switch();
  const std::string port = std::to_string(sw_->port());
  const qvc_setting list[] = {{"settings", "connectiontype", "IP"}, {"user", "sourceid", kSource},
                              {"user", "password", kPassword},      {"user", "packagecode", "PKG01"},
                              {"IP", "address", "127.0.0.1"},       {"IP", "port", port.c_str()}};
  std::ofstream(qvdir_ / "own.ini") << settings_text(sw_->port());
  for (int from_file = 0; from_file < 2; ++from_file) {
    ClientGuard g;
    const int opened = from_file ? qvc_open((qvdir_ / "own.ini").c_str(), &g.c)
                                 : qvc_openwith(nullptr, list, sizeof list / sizeof list[0], &g.c);
    ASSERT_EQ(opened, 0) << qvc_errmsg(g.c);
    store(g.c, pattern(300, from_file));
  }
  EXPECT_EQ(mailbox().size(), 2u);
}

TEST_F(HandleApi, EachCallHasItsOwnErrorWithWhatItConcernsAndTheSwitchStatusApart) {
  start_switch();
  // A settings file that does not open: the class, the code and the path.
  {
    ClientGuard g;
    const std::string missing = (scratch_->path() / "nowhere" / "qvbroker.ini").string();
    EXPECT_EQ(qvc_open(missing.c_str(), &g.c), QV_ERR_CONFIG);
    ASSERT_NE(g.c, nullptr);
    qvc_errorinfo e{};
    qvc_error(g.c, &e);
    EXPECT_EQ(e.error_class, QV_ERR_CONFIG);
    EXPECT_EQ(e.code, kErrSettingsFile);
    // The path and the system's reason.
    EXPECT_EQ(std::string(e.concerns).rfind(missing, 0), 0u) << e.concerns;
    EXPECT_NE(std::string(e.concerns).find("No such file"), std::string::npos) << e.concerns;
    EXPECT_EQ(e.os_error, ENOENT);
    EXPECT_NE(std::string(e.text).find(missing), std::string::npos) << e.text;
  }
  // Conninfo that is not one.
  {
    ClientGuard g;
    EXPECT_EQ(qvc_openwith("settings.connectiontype", nullptr, 0, &g.c), QV_ERR_CONFIG);
    EXPECT_NE(std::string(qvc_errmsg(g.c)).find("conninfo: at position 24"), std::string::npos) << qvc_errmsg(g.c);
  }
  ClientGuard g;
  qvc_client* c = open_in_code(g);
  // The switch's status, apart from the class: a mailbox it does not have.
  const Bytes bytes = pattern(50);
  const qvc_request nobody = document("NOBODY");
  ASSERT_EQ(qvc_send(c, &nobody, bytes.data(), 50), 0) << qvc_errmsg(c);
  EXPECT_EQ(qvc_get(c, nullptr, 0, nullptr, nullptr), QVC_ERR_REMOTE);
  qvc_errorinfo e{};
  qvc_error(c, &e);
  EXPECT_EQ(e.error_class, QVC_ERR_REMOTE);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.switch_status, 5);
  EXPECT_NE(std::string(e.text).find("no such mailbox"), std::string::npos) << e.text;
  // A retry that succeeds clears it.
  store(c, bytes);
  expect_no_error(c);
  // A file to send that is not there: class and code; the next call's
  // success clears them again.
  const qvc_request r = document();
  const std::string nosuch = (scratch_->path() / "nosuch.bin").string();
  EXPECT_EQ(qvc_sendfile(c, &r, nosuch.c_str()), QV_ERR_FILE);
  EXPECT_EQ(qvc_errcode(c), kErrSendFile);
  EXPECT_EQ(qvc_errclass(c), QV_ERR_FILE);
  qvc_error(c, &e);
  EXPECT_NE(std::string(e.concerns).find(nosuch), std::string::npos) << e.concerns;
  EXPECT_NE(std::string(e.concerns).find("No such file"), std::string::npos) << e.concerns;
  EXPECT_EQ(e.os_error, ENOENT);
  EXPECT_EQ(qvc_oserror(c), ENOENT);
  EXPECT_EQ(qvc_sendfile(c, nullptr, "x"), QV_ERR_ARGUMENT);
  EXPECT_EQ(qvc_errcode(c), kErrMissingArgument);
  store(c, bytes);
  expect_no_error(c);
  // None of it reached the library's own client.
  EXPECT_STREQ(qv_errormsg(), kStatusOkText);
}

TEST_F(HandleApi, OneClientsErrorsAndCallbacksNeverReachAnother) {
  config_.users.push_back({"SRC00002", kPassword});
  start_switch();
  // The callbacks' data outlive the clients, whose close still reports.
  Events ea, eb;
  Progress pa, pb;
  ClientGuard g1, g2;
  qvc_client* a = open_in_code(g1);
  qvc_client* b = open_in_code(g2, "SRC00002");
  ASSERT_EQ(qvc_setevents(a, on_event, &ea), 0);
  ASSERT_EQ(qvc_setevents(b, on_event, &eb), 0);
  ASSERT_EQ(qvc_setprogress(a, on_progress, &pa), 0);
  ASSERT_EQ(qvc_setprogress(b, on_progress, &pb), 0);
  ASSERT_EQ(qvc_connect(a), 0);
  ASSERT_EQ(qvc_connect(b), 0);
  ea.seen.clear();
  eb.seen.clear();
  // a fails; b, in between, succeeds and sees none of it.
  const Bytes bytes = pattern(20'000);
  const qvc_request nobody = document("NOBODY");
  ASSERT_EQ(qvc_send(a, &nobody, bytes.data(), 20'000), 0);
  store(b, bytes);
  EXPECT_EQ(qvc_get(a, nullptr, 0, nullptr, nullptr), QVC_ERR_REMOTE);
  expect_no_error(b);
  EXPECT_EQ(qvc_switchstatus(a), 5);
  EXPECT_TRUE(ea.has(1006));
  EXPECT_FALSE(eb.has(1006));
  EXPECT_TRUE(eb.has(1008));
  ASSERT_FALSE(pa.steps.empty());
  ASSERT_FALSE(pb.steps.empty());
  // Each progress saw only its own client's payload.
  for (const auto& s : pb.steps) EXPECT_EQ(s.total, pb.steps.back().total);
  EXPECT_EQ(mailbox().size(), 1u);
}

TEST_F(HandleApi, ProgressReachesItsTotalBothWays) {
  start_switch();
  Progress p;  // outlives the client
  ClientGuard g;
  qvc_client* c = open_in_code(g);
  ASSERT_EQ(qvc_setprogress(c, on_progress, &p), 0);
  const Bytes original = pattern(2'000'000, 3);
  const fs::path out = scratch_->path() / "big.bin";
  write_file(out, original);
  qvc_request r = document(kSource, 0);
  ASSERT_EQ(qvc_sendfile(c, &r, out.c_str()), 0) << qvc_errmsg(c);
  ASSERT_EQ(qvc_get(c, nullptr, 0, nullptr, nullptr), 0) << qvc_errmsg(c);
  ASSERT_FALSE(p.steps.empty());
  EXPECT_EQ(p.steps.back().direction, QVC_SENDING);
  EXPECT_EQ(p.steps.back().done, original.size());
  EXPECT_EQ(p.steps.back().total, original.size());
  for (std::size_t i = 1; i < p.steps.size(); ++i) EXPECT_GE(p.steps[i].done, p.steps[i - 1].done);
  ASSERT_EQ(qvc_disconnect(c), 0);

  p.steps.clear();
  qvc_fileinfo info{};
  int fetched = 0;
  ASSERT_EQ(qvc_fetchfile(c, save_.c_str(), QVC_REPLACE, &info, &fetched), 0) << qvc_errmsg(c);
  ASSERT_EQ(fetched, 1);
  EXPECT_TRUE(read_file(info.path) == original);
  ASSERT_FALSE(p.steps.empty());
  const auto last = p.steps.back();
  EXPECT_EQ(last.direction, QVC_RECEIVING);
  EXPECT_EQ(last.done, last.total);
  EXPECT_GT(last.total, 0u);
  settle();
  EXPECT_TRUE(mailbox().empty());
}

TEST_F(HandleApi, AStoppedReplyStaysWithTheSwitchAndAStoppedSendIsReported) {
  start_switch();
  Progress p;  // outlives the client
  ClientGuard g;
  qvc_client* c = open_in_code(g);
  ASSERT_EQ(qvc_setprogress(c, on_progress, &p), 0);
  const Bytes original = pattern(500'000, 11);
  store(c, original);

  // The reply: stopped at its first piece, refused, still at the switch.
  p.stop_direction = QVC_RECEIVING;
  p.stop_after = 0;
  p.calls = 0;
  const qvc_request f = fetch();
  ASSERT_EQ(qvc_send(c, &f, nullptr, 0), 0);
  Bytes back(original.size());
  EXPECT_EQ(qvc_get(c, back.data(), static_cast<unsigned>(back.size()), nullptr, nullptr), QV_ERR_SEQUENCE);
  EXPECT_EQ(qvc_errcode(c), kErrCancelled);
  settle();
  ASSERT_EQ(mailbox().size(), 1u);
  // Fetched again without a stop: whole, and then gone from the switch.
  p.stop_after = -1;
  qvc_fileinfo info{};
  int fetched = 0;
  ASSERT_EQ(qvc_fetchfile(c, save_.c_str(), QVC_REPLACE, &info, &fetched), 0) << qvc_errmsg(c);
  ASSERT_EQ(fetched, 1);
  EXPECT_TRUE(read_file(info.path) == original);
  settle();
  EXPECT_TRUE(mailbox().empty());

  // The send: stopped at its first piece (a file goes out 64 KiB at a
  // time); the call says so, and the client goes on with a new connection.
  const fs::path out = scratch_->path() / "out.bin";
  write_file(out, original);
  p.stop_direction = QVC_SENDING;
  p.stop_after = 0;
  p.calls = 0;
  const qvc_request r = document(kSource, 0);
  EXPECT_EQ(qvc_sendfile(c, &r, out.c_str()), QV_ERR_SEQUENCE);
  EXPECT_EQ(qvc_errcode(c), kErrCancelled);
  EXPECT_NE(std::string(qvc_errmsg(c)).find("cancelled"), std::string::npos) << qvc_errmsg(c);
  EXPECT_EQ(p.calls, 1);
  EXPECT_LT(p.steps.back().done, p.steps.back().total);
  settle();
  EXPECT_TRUE(mailbox().empty());  // a frame cut short is not stored
  p.stop_after = -1;
  store(c, original);
  EXPECT_EQ(mailbox().size(), 1u);
}

TEST_F(HandleApi, TheInboxComesAsEntriesAndFilesAreNeverReplacedWhenAsked) {
  start_switch();
  ClientGuard g;
  qvc_client* c = open_in_code(g);
  const fs::path out = scratch_->path() / "report.txt";
  write_file(out, bytes_of("first"));
  qvc_request r = document();
  r.subject = "the report";
  ASSERT_EQ(qvc_sendfile(c, &r, out.c_str()), 0) << qvc_errmsg(c);
  ASSERT_EQ(qvc_get(c, nullptr, 0, nullptr, nullptr), 0);
  write_file(out, bytes_of("second"));
  ASSERT_EQ(qvc_sendfile(c, &r, out.c_str()), 0);
  ASSERT_EQ(qvc_get(c, nullptr, 0, nullptr, nullptr), 0);

  qvc_inboxentry entries[1];
  unsigned count = 0;
  int update = 1;
  ASSERT_EQ(qvc_inbox(c, entries, 1, &count, &update), 0) << qvc_errmsg(c);
  EXPECT_EQ(count, 2u);  // more than the room given
  EXPECT_EQ(update, 0);
  EXPECT_EQ(entries[0].reference, mailbox()[0].meta.reference);
  EXPECT_EQ(entries[0].kind, 261);
  EXPECT_STREQ(entries[0].file_name, "report.txt");
  EXPECT_EQ(entries[0].has_subject, 1);
  EXPECT_STREQ(entries[0].subject, "the report");
  ASSERT_EQ(qvc_disconnect(c), 0);

  write_file(save_ / "report.txt", bytes_of("mine"));
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    qvc_fileinfo info{};
    int fetched = -1;
    ASSERT_EQ(qvc_fetchfile(c, save_.c_str(), QVC_KEEP, &info, &fetched), 0) << qvc_errmsg(c);
    if (i == 2) {
      EXPECT_EQ(fetched, 0);  // none waits: no error
      expect_no_error(c);
      break;
    }
    ASSERT_EQ(fetched, 1);
    paths.push_back(info.path);
  }
  EXPECT_TRUE(read_file(save_ / "report.txt") == bytes_of("mine"));
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(fs::path(paths[0]).filename(), "report.txt.1");
  EXPECT_EQ(fs::path(paths[1]).filename(), "report.txt.2");
  EXPECT_TRUE(read_file(paths[0]) == bytes_of("first"));
  EXPECT_TRUE(read_file(paths[1]) == bytes_of("second"));
  settle();
  EXPECT_TRUE(mailbox().empty());
}

TEST_F(HandleApi, CodeTextsAndTheVersionNeedNoFailure) {
  start_switch();
  char text[128] = "x";
  EXPECT_EQ(qvc_codetext(kErrSettingsFile, text, sizeof text), 1);
  EXPECT_STREQ(text, "The settings file cannot be opened");
  EXPECT_EQ(qvc_codetext(kErrCancelled, text, sizeof text), 1);
  EXPECT_STREQ(text, "The transfer was cancelled by the progress callback");
  EXPECT_EQ(qvc_codetext(kErrSettingsFile, text, 9), 1);
  EXPECT_STREQ(text, "The sett");  // cut to fit
  for (int none : {999, -3, 0}) {
    EXPECT_EQ(qvc_codetext(none, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
  }
  EXPECT_STREQ(qvc_version(), QV_VERSION_STRING);
}

TEST_F(HandleApi, ACallFromInsideItsOwnCallbackIsRefused) {
  start_switch();
  ClientGuard g;
  qvc_client* c = open_in_code(g);
  struct Ctx {
    qvc_client* c;
    int inner = 1;
  } ctx{c};
  auto cb = [](int, unsigned long long, unsigned long long, void* user) QV_CALL -> int {
    auto* x = static_cast<Ctx*>(user);
    x->inner = qvc_connect(x->c);
    return 0;
  };
  ASSERT_EQ(qvc_setprogress(c, cb, &ctx), 0);
  store(c, pattern(100));
  EXPECT_EQ(ctx.inner, QV_ERR_SEQUENCE);
  expect_no_error(c);
}

}  // namespace
}  // namespace e2e
