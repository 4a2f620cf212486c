// Eight threads at once, each with a client of its own and a source id of its
// own, store messages and files at one switch and fetch them back, every
// byte checked; one client's errors and callbacks never reach another.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "diag/error_codes.h"
#include "e2e_support.h"
#include "qvclient.h"

namespace e2e {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 4;

std::string source_of(int n) { return "THR0000" + std::to_string(n); }

// What one thread's callbacks saw; any call on another thread is counted.
struct Seen {
  std::thread::id owner;
  std::atomic<int> foreign{0};
  int progress_calls = 0;
  int refusals = 0;  // error events of the switch's refusal
  unsigned long long last_done = 0, last_total = 0;
};

int QV_CALL on_progress(int /*direction*/, unsigned long long done, unsigned long long total, void* user) {
  auto* s = static_cast<Seen*>(user);
  if (std::this_thread::get_id() != s->owner) ++s->foreign;
  ++s->progress_calls;
  s->last_done = done;
  s->last_total = total;
  return 0;
}

void QV_CALL on_event(int /*level*/, int number, const char* text, void* user) {
  auto* s = static_cast<Seen*>(user);
  if (std::this_thread::get_id() != s->owner) ++s->foreign;
  if (number == 1006 && std::string(text).find("no such mailbox") != std::string::npos) ++s->refusals;
}

class HandleThreads : public SwitchFixture {
 protected:
  void SetUp() override {
    SwitchFixture::SetUp();
    for (int n = 0; n < kThreads; ++n) config_.users.push_back({source_of(n), kPassword});
    sw_ = std::make_unique<qvs::QvSwitch>(config_);
    std::string error;
    ASSERT_TRUE(sw_->start(&error)) << error;
    ::setenv("QVDIR", qvdir_.c_str(), 1);
  }

  std::string conninfo(int n) const {
    return "settings.connectiontype=IP settings.Version=qvbrok01 user.sourceid=" + source_of(n) +
           " user.password=" + std::string(kPassword) + " user.packagecode=PKG01 IP.address=127.0.0.1 IP.port=" +
           std::to_string(sw_->port()) + " IP.defaulttimeout=30";
  }
};

// One thread's work; every failure is collected as a text, so that the
// threads run to their end and the test reports them all.
void work(int n, const std::string& conninfo, const fs::path& dir, Seen& seen, std::vector<std::string>& failures) {
  seen.owner = std::this_thread::get_id();
  auto failed = [&](const std::string& what, qvc_client* c) {
    failures.push_back(source_of(n) + ": " + what + ": " + (c ? qvc_errmsg(c) : "no client"));
  };
  qvc_client* c = nullptr;
  if (qvc_openwith(conninfo.c_str(), nullptr, 0, &c) != 0) {
    failed("open", c);
    qvc_close(c);
    return;
  }
  qvc_setprogress(c, on_progress, &seen);
  qvc_setevents(c, on_event, &seen);
  const std::string own = source_of(n);
  for (int round = 0; round < kRounds; ++round) {
    // A message, compressed and enciphered by turns, of a size of its own.
    const Bytes message = pattern(1000 + static_cast<std::size_t>(n) * 7919 + static_cast<std::size_t>(round) * 65'537,
                                  static_cast<unsigned>(n * 16 + round));
    qvc_request store{};
    store.kind = 5;
    store.item_name = own.c_str();
    store.compress = round & 1;
    store.encrypt = (round >> 1) & 1;
    unsigned reference = 0;
    if (qvc_sendget(c, &store, message.data(), static_cast<unsigned>(message.size()), nullptr, 0, nullptr,
                    &reference) != 0) {
      failed("store", c);
      continue;
    }
    qvc_request fetch{};
    fetch.kind = QV_KIND_FETCH;
    fetch.item_name = "FETCH";
    fetch.compress = 1;
    qvc_reply info{};
    if (qvc_send(c, &fetch, nullptr, 0) != 0 || qvc_replyinfo(c, &info) != 0) {
      failed("fetch", c);
      continue;
    }
    Bytes back(info.size);
    unsigned received = 0;
    if (qvc_get(c, back.data(), info.size, &received, nullptr) != 0) failed("read", c);
    if (back != message || info.reference != reference) failed("the message came back otherwise", c);
    qvc_disconnect(c);

    // A file, out and back into the thread's own directory.
    const fs::path out = dir / ("out-" + std::to_string(round) + ".bin");
    const Bytes file = pattern(200'000 + static_cast<std::size_t>(round) * 3'000, static_cast<unsigned>(n + 100));
    write_file(out, file);
    if (qvc_sendfile(c, &store, out.c_str()) != 0 || qvc_get(c, nullptr, 0, nullptr, nullptr) != 0) {
      failed("sendfile", c);
      continue;
    }
    qvc_fileinfo stored{};
    int fetched = 0;
    if (qvc_fetchfile(c, (dir / "in").c_str(), QVC_KEEP, &stored, &fetched) != 0 || fetched != 1) {
      failed("fetchfile", c);
      continue;
    }
    if (read_file(stored.path) != file) failed("the file came back otherwise", c);
    if (seen.last_done != seen.last_total) failed("progress stopped short of its total", c);
  }
  // A failure of this client's own, in the middle of the others' work.
  qvc_request nobody{};
  nobody.kind = 5;
  nobody.item_name = "NOBODY";
  const char x = 'x';
  if (qvc_sendget(c, &nobody, &x, 1, nullptr, 0, nullptr, nullptr) != QVC_ERR_REMOTE || qvc_switchstatus(c) != 5)
    failed("the switch's refusal", c);
  qvc_close(c);
}

TEST_F(HandleThreads, EightClientsInEightThreadsExchangeEveryByteIntact) {
  std::vector<Seen> seen(kThreads);
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    const fs::path dir = scratch_->path() / source_of(n);
    fs::create_directories(dir / "in");
    threads.emplace_back(work, n, conninfo(n), dir, std::ref(seen[n]), std::ref(failures[n]));
  }
  for (std::thread& t : threads) t.join();
  for (int n = 0; n < kThreads; ++n) {
    for (const std::string& f : failures[n]) ADD_FAILURE() << f;
    EXPECT_EQ(seen[n].foreign.load(), 0) << source_of(n);
    EXPECT_GT(seen[n].progress_calls, 0) << source_of(n);
    // Its own refusal, and nobody else's: one such error event.
    EXPECT_EQ(seen[n].refusals, 1) << source_of(n);
  }
  ASSERT_TRUE(sw_->wait_until(
      [](const qvs::QvSwitch& sw) { return sw.connections_closed() == sw.connections_accepted(); }, 10'000));
  for (int n = 0; n < kThreads; ++n) EXPECT_TRUE(mailbox(source_of(n)).empty()) << source_of(n);
  // The library's own client saw none of it.
  EXPECT_STREQ(qv_errormsg(), kStatusOkText);
}

}  // namespace
}  // namespace e2e
