// The switch at its edges: a client that stalls, documents held by another
// connection, guessed transfer keys, more connections than it serves, the
// limit on open files, and the operator's log.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/child_process.h"
#include "support/json_lite.h"
#include "switch_client.h"
#include "switch_server.h"

namespace fs = std::filesystem;
using switch_test::Client;
using switch_test::Req;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

Req fetch_req(const std::string& source_id = "SRC00001", const std::string& password = "pass") {
  Req r;
  r.source_id = source_id;
  r.password = password;
  r.payload = "Fetch";
  return r;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class SwitchEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) / ("qvswitch_edges_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_.mailbox_dir = (dir_ / "boxes").string();
    config_.users = {{"SRC00001", "pass"}, {"SRC00002", "other"}, {"SRC00003", "third"}};
    config_.key_guard.delay_ms = 0;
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

  fs::path dir_;
  qvs::SwitchConfig config_;
  std::unique_ptr<qvs::QvSwitch> sw_;
};

// A host that fetched and then went silent: its connection is closed after
// the idle time-out and the document it held is delivered again.
TEST_F(SwitchEdges, ASilentConnectionIsClosedAndItsDocumentOfferedAgain) {
  config_.idle_timeout_seconds = 3;  // past the other fetch's short wait for held documents
  start();
  const uint32_t ref = sw_->put_document("SRC00001", 300, "a.txt", bytes_of("held by a stalled host"));
  Client stalled(port());
  ASSERT_EQ(stalled.ask(fetch_req()).reference, ref);
  {
    Client other(port());
    EXPECT_EQ(other.ask(fetch_req()).reference, 0u) << "held by the open connection";
  }
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.connections_closed() == 2; }, 10000))
      << "the silent connection was never closed";
  bool closed = false;
  stalled.drain(1000, closed);
  EXPECT_TRUE(closed);
  Client again(port());
  const auto r = again.ask(fetch_req());
  EXPECT_EQ(r.reference, ref);
  EXPECT_EQ(switch_test::plain_of(r), "held by a stalled host");
}

// One connection holds 70 documents without confirming any: every other
// fetch of the same inbox is served the documents behind them at once, and
// a fetch that finds nothing but held documents waits at most briefly.
TEST_F(SwitchEdges, DocumentsHeldByOneConnectionDoNotDelayTheOthers) {
  config_.compress_replies = false;
  start();
  constexpr int kHeld = 70;
  constexpr int kFree = 10;
  std::vector<uint32_t> refs;
  for (int i = 0; i < kHeld + kFree; ++i)
    refs.push_back(sw_->put_document("SRC00001", 300, "d" + std::to_string(i), bytes_of("doc " + std::to_string(i))));
  Client holder(port());
  for (int i = 0; i < kHeld; ++i) ASSERT_EQ(holder.ask(fetch_req()).reference, refs[i]);

  const auto t0 = Clock::now();
  int served = 0;
  for (int i = 0; i < kFree; ++i) {
    Client c(port());
    ASSERT_TRUE(c.send(fetch_req()));
    const auto r = c.reply(5000);
    ASSERT_TRUE(r) << "fetch " << i << " got no answer while " << kHeld << " documents are held";
    EXPECT_EQ(r->reference, refs[kHeld + i]);
    c.control(true);
    ++served;
    ASSERT_TRUE(sw_->wait_until([&](const qvs::QvSwitch& s) { return s.documents("SRC00001").size() == std::size_t(kHeld + kFree - 1 - i); }, 5000));
  }
  std::printf("fetches served while %d documents are held: %d of %d, in %lld ms\n", kHeld, served, kFree, ms_since(t0));

  Client last(port());
  const auto t1 = Clock::now();
  ASSERT_TRUE(last.send(fetch_req()));
  const auto none = last.reply(5000);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->reference, 0u) << "everything left is held";
  EXPECT_LT(ms_since(t1), 3000) << "one short wait, not one per held document";
}

// Guessing keys: each wrong one is answered late; five in a row lock the
// source id out, and then even the right key is refused until the lock-out
// ends; the lock-out of an address follows many wrong keys over any ids.
TEST_F(SwitchEdges, WrongKeysAreDelayedAndLockTheSourceIdOut) {
  config_.key_guard = {.delay_ms = 200, .source_limit = 5, .peer_limit = 0, .lock_seconds = 2, .max_lock_seconds = 2};
  start();
  Client c(port());
  int guesses = 0;
  for (uint32_t key = 1; key <= 5; ++key) {
    Req r = fetch_req();
    r.key = key;
    const auto t = Clock::now();
    const auto rep = c.ask(r);
    ++guesses;
    EXPECT_EQ(rep.status, qvs::kStatusBadKey);
    EXPECT_GE(ms_since(t), 190) << "a wrong key is answered late";
  }
  const auto locked = c.ask(fetch_req());
  EXPECT_EQ(locked.status, qvs::kStatusLockedOut) << "the right key after " << guesses << " wrong ones";
  EXPECT_NE(switch_test::plain_of(locked).find("locked out"), std::string::npos);
  Req wrong = fetch_req();
  wrong.key = 99;
  EXPECT_EQ(c.ask(wrong).status, qvs::kStatusLockedOut) << "a guess during the lock-out learns nothing";
  Client other(port());
  EXPECT_EQ(other.ask(fetch_req("SRC00002", "other")).status, 0) << "other users are not locked out";
  std::printf("guesses before a lock-out: %d\n", guesses);

  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(c.ask(fetch_req()).status, 0) << "the lock-out ended";
  // A right key ends the run: four more wrong ones do not lock.
  for (uint32_t key = 1; key <= 4; ++key) {
    Req r = fetch_req();
    r.key = key;
    EXPECT_EQ(c.ask(r).status, qvs::kStatusBadKey);
  }
  EXPECT_EQ(c.ask(fetch_req()).status, 0);
}

TEST_F(SwitchEdges, ManyWrongKeysFromOneAddressLockItOut) {
  config_.key_guard = {.delay_ms = 0, .source_limit = 3, .peer_limit = 6, .lock_seconds = 60, .max_lock_seconds = 60};
  start();
  Client c(port());
  // Two wrong keys for each of three users: no id reaches its limit, the
  // address does.
  for (const auto& [id, pw] : std::vector<std::pair<std::string, std::string>>{
           {"SRC00001", "pass"}, {"SRC00002", "other"}, {"SRC00003", "third"}}) {
    for (uint32_t key = 1; key <= 2; ++key) {
      Req r = fetch_req(id, pw);
      r.key = key;
      EXPECT_EQ(c.ask(r).status, qvs::kStatusBadKey) << id;
    }
  }
  Client fresh(port());
  EXPECT_EQ(fresh.ask(fetch_req("SRC00002", "other")).status, qvs::kStatusLockedOut)
      << "the address is locked out, whatever the id";
}

// More connections than the switch serves at once: the surplus is answered
// "too many connections" and closed; once one ends, a new one is served.
TEST_F(SwitchEdges, TheSurplusOverTheConnectionCapIsRefusedPlainly) {
  config_.max_connections = 3;
  start();
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(port()));
    EXPECT_EQ(open.back()->ask(fetch_req()).status, 0);
  }
  {
    Client surplus(port());
    ASSERT_TRUE(surplus.ok());
    surplus.send(fetch_req());
    const auto r = surplus.reply(5000);
    ASSERT_TRUE(r) << "the surplus connection is told why";
    EXPECT_EQ(r->status, qvs::kStatusBusy);
    EXPECT_EQ(switch_test::plain_of(*r), "too many connections");
    bool closed = false;
    surplus.drain(2000, closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(sw_->connections_refused(), 1);
  open.pop_back();
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.connections_closed() == 1; }, 5000));
  Client next(port());
  EXPECT_EQ(next.ask(fetch_req()).status, 0) << "served again once a connection ended";
}

// The operator's log in both forms: one line per event, and never a
// password, a key or a payload.
TEST_F(SwitchEdges, TheLogHasALinePerEventAndNoSecrets) {
  for (const auto format : {qvs::LogFormat::Text, qvs::LogFormat::Json}) {
    const bool json = format == qvs::LogFormat::Json;
    SCOPED_TRACE(json ? "json" : "text");
    const fs::path log = dir_ / (json ? "switch.jsonl" : "switch.log");
    config_.log = log.string();
    config_.log_format = format;
    config_.users = {{"SRC00001", "Pa55word"}};
    start();
    const std::string payload = "PAYLOAD-MUST-NOT-BE-LOGGED";
    {
      Client c(port());
      Req doc = fetch_req("SRC00001", "Pa55word");
      doc.kind = 300;
      doc.item = "SRC00001";
      doc.file_name = "a.txt";
      doc.payload = payload;
      const auto stored = c.ask(doc);
      ASSERT_EQ(stored.status, 0);
      ASSERT_EQ(c.ask(fetch_req("SRC00001", "Pa55word")).reference, stored.reference);
      c.control(true);
      Req wrong = fetch_req("SRC00001", "Pa55word");
      wrong.key = 12345;
      EXPECT_EQ(c.ask(wrong).status, qvs::kStatusBadKey);
      // A mailbox name from the wire cannot forge a line.
      Req forged = fetch_req("SRC00001", "Pa55word");
      forged.kind = 300;
      forged.item = "X\nforged";
      c.ask(forged);
    }
    ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.connections_closed() == 1; }, 5000));
    sw_.reset();  // the stop line too

    std::map<std::string, int> events;
    const std::string key_text = std::to_string(qvs::cipher_transferkey("SRC00001", "Pa55word"));
    for (const auto& line : lines_of(log)) {
      EXPECT_EQ(line.find("Pa55word"), std::string::npos) << line;
      EXPECT_EQ(line.find(payload), std::string::npos) << line;
      EXPECT_EQ(line.find(key_text), std::string::npos) << line;
      EXPECT_EQ(line.find("forged"), line.rfind("forged")) << line;
      std::string event;
      if (json) {
        const auto v = json_lite::Parser(line).parse();  // every line is JSON
        event = v["event"].str();
        EXPECT_FALSE(v["time"].str().empty());
      } else {
        std::istringstream in(line);
        std::string time, name;
        in >> time >> name >> event;
        EXPECT_EQ(name, "qvswitch") << line;
      }
      ++events[event];
    }
    for (const char* e : {"start", "connection", "request", "stored", "delivered", "confirmed", "wrong-key", "closed", "stop"})
      EXPECT_GE(events[e], 1) << e;
    EXPECT_EQ(events["request"], 4);
    EXPECT_EQ(lines_of(log).front().find("forged"), std::string::npos);
  }
}

// The real program under a limit of 40 open files: a burst of 60
// connections never stops it accepting. With a cap it refuses the surplus
// plainly; without one (a cap above what the limit allows) accept runs out
// of descriptors, pauses and goes on once connections end.
TEST(SwitchProgram, ABurstAtTheFileLimitNeverStopsTheAccepting) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("qvswitch_fdlimit_" + std::to_string(::getpid()));
  struct Case {
    const char* what;
    std::vector<std::string> options;
  };
  for (const Case& k : {Case{"default cap", {}}, Case{"cap above the limit", {"--max-connections", "100"}}}) {
    SCOPED_TRACE(k.what);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks open pipes to probe memory; with every file
    // taken they fail and stop the program, which is none of the switch's doing.
    if (!k.options.empty()) continue;
#endif
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string command = "ulimit -n 40 && exec '" + std::string(QV_SWITCH_PROGRAM) + "' --mailboxes '" +
                          (dir / "mail").string() + "' --user SRC00001=pass --log '" + (dir / "log").string() + "'";
    for (const auto& o : k.options) command += " " + o;
    const pid_t pid = child::spawn("/bin/sh", {"-c", command}, {}, (dir / "out").string());
    ASSERT_GT(pid, 0);
    uint16_t port = 0;
    for (int i = 0; i < 200 && port == 0; ++i) {
      std::ifstream out(dir / "out");
      std::string word;
      if (out >> word >> port && word != "port") port = 0;
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_NE(port, 0) << "the switch did not tell its port";

    std::vector<std::unique_ptr<Client>> burst;
    for (int i = 0; i < 60; ++i) burst.push_back(std::make_unique<Client>(port));
    int served = 0, refused = 0, silent = 0;
    for (auto& c : burst) {
      c->send(fetch_req());
      // Those queued behind a full table of files wait: one long look is enough.
      const auto r = c->reply(silent == 0 ? 1500 : 100);
      if (!r) ++silent;
      else if (r->status == qvs::kStatusBusy) ++refused;
      else if (r->status == 0) ++served;
    }
    std::printf("%s, ulimit -n 40, 60 connections held open: served %d, refused %d, unanswered %d\n", k.what, served,
                refused, silent);
    EXPECT_GT(served, 0);
    EXPECT_EQ(served + refused + silent, 60);
    burst.clear();

    // The switch learns that the burst is gone as it reads each connection's
    // end; a request that comes before it has read them all may still find
    // the table full and be told "busy", so it asks again for a while.
    bool served_again = false;
    int last_status = -1;
    for (const auto until = Clock::now() + std::chrono::seconds(10); !served_again && Clock::now() < until;) {
      Client after(port);
      ASSERT_TRUE(after.ok());
      after.send(fetch_req());
      const auto r = after.reply(5000);
      if (r) last_status = r->status;
      served_again = r && r->status == 0;
      if (!served_again) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served_again) << "the switch serves again once the burst is gone (last status " << last_status
                              << ")";
    ::kill(pid, SIGTERM);
    const auto outcome = child::wait_all({pid}, Clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(outcome[0].exited);
    std::ifstream log(dir / "log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    if (k.options.empty()) EXPECT_NE(text.find("qvswitch refused"), std::string::npos);
    else EXPECT_NE(text.find("qvswitch resource-error"), std::string::npos);
  }
  fs::remove_all(dir);
}

}  // namespace
