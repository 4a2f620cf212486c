// Many hosts at once: 50 processes, each with the library, store documents in
// one another's mailboxes through one qvswitch and fetch their own, 200 round
// trips each, on 127.0.0.1. Every document must arrive exactly once and the
// mailboxes must be empty at the end. Prints the round trips per second.
//
// Under the sanitizers the library and the switch run several times slower:
// there the same test runs 50 clients with 40 round trips each, so that it
// stays well inside the time CI gives it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "support/child_process.h"
#include "support/sanitized.h"
#include "switch_server.h"
#include "support/scratch_dir.h"


namespace {

namespace fs = std::filesystem;

constexpr int kClients = 50;
#ifdef QV_SANITIZED
constexpr int kRounds = 40;
#else
constexpr int kRounds = 200;
#endif
constexpr int kSeconds = 90;  // the whole run; a client gives up at the same time

std::string id_of(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "LOAD%04d", i % kClients + 1);
  return id;
}

TEST(Load, FiftyHostsStoreAndFetchEveryDocumentExactlyOnce) {
  ScratchDir scratch;
  qvs::SwitchConfig config;
  config.mailbox_dir = scratch.file("mail");
  // Each client reads every reply in full, so its next request confirms it.
  config.confirm_on_reply_seen = true;
  for (int i = 0; i < kClients; ++i) config.users.push_back({id_of(i), "pw" + std::to_string(i)});
  qvs::QvSwitch sw(config);
  std::string error;
  ASSERT_TRUE(sw.start(&error)) << error;
  std::ofstream(scratch.file("qvbroker.ini"))
      << "[settings]\nconnectiontype=IP\nVersion=qvbrok01\n[user]\nsourceid=" << id_of(0)
      << "\npassword=pw0\npackagecode=PKG01\n[IP]\naddress=127.0.0.1\nport=" << sw.port()
      << "\ndefaulttimeout=30\n";
  fs::copy_file(fs::path(QV_SOURCE_DIR) / "data" / "message.cfg", scratch.file("message.cfg"));

  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  for (int i = 0; i < kClients; ++i) {
    pids.push_back(child::spawn(QV_LOAD_CLIENT,
                                {id_of(i), id_of(i + 1), "pw" + std::to_string(i), std::to_string(kRounds),
                                 std::to_string(kSeconds), scratch.file("out" + std::to_string(i))},
                                {"QVDIR=" + scratch.str()}));
    ASSERT_GT(pids.back(), 0);
  }
  const auto outcomes = child::wait_all(pids, start + std::chrono::seconds(kSeconds + 5));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::map<std::pair<std::string, int>, int> arrived;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(outcomes[i].exited && outcomes[i].status == 0) << "client " << id_of(i) << " failed";
    std::ifstream in(scratch.file("out" + std::to_string(i)));
    std::string sender;
    int number = 0;
    int rounds = -1;
    while (in >> sender >> number) {
      if (sender == "rounds") {
        rounds = number;
        continue;
      }
      EXPECT_EQ(sender, id_of(i + kClients - 1)) << "delivered to the wrong mailbox";
      ++arrived[{sender, number}];
    }
    EXPECT_EQ(rounds, kRounds) << id_of(i) << " did not finish its round trips";
  }
  int duplicates = 0;
  for (const auto& [doc, times] : arrived) duplicates += times > 1;
  EXPECT_EQ(arrived.size(), static_cast<std::size_t>(kClients * kRounds)) << "documents lost";
  EXPECT_EQ(duplicates, 0) << "documents delivered twice";
  ASSERT_TRUE(sw.wait_until([](const qvs::QvSwitch& s) { return s.connections_closed() == kClients; }, 10000));
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(sw.documents(id_of(i)).empty()) << id_of(i) << " not emptied";

  const double per_second = kClients * kRounds / seconds;
  std::printf("load: %d clients x %d store-and-fetch round trips in %.2f s: %.0f round trips/s\n", kClients,
              kRounds, seconds, per_second);
  ::testing::Test::RecordProperty("round_trips_per_second", static_cast<int>(per_second));
}

}  // namespace
