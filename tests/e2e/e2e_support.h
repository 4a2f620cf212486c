// The real library against a real switch over a real socket: a switch started
// in-process on a free port, a settings file pointing at it, QVDIR set, a
// fresh working directory, and the host's chat events collected.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "diag/catalogue.h"
#include "diag/error_state.h"
#include "exchange/connection.h"
#include "exchange/reply.h"
#include "platform/clock.h"
#include "qvapi.h"
#include "switch_server.h"
#include "support/own_client.h"
#include "support/scratch_dir.h"
#include "support/test_bytes.h"

namespace e2e {

namespace fs = std::filesystem;

inline constexpr const char* kSource = "SRC00001";
inline constexpr const char* kPassword = "secret";
inline constexpr const char* kStatusOkText = "SUCCESS";

using test_bytes::Bytes;
using test_bytes::pattern;
using test_bytes::read_file;

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline void write_file(const fs::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What the host's chat callback received.
struct ChatLog {
  std::vector<std::pair<int, std::string>> events;
  int count_level(int level) const {
    int n = 0;
    for (const auto& e : events) n += e.first == level ? 1 : 0;
    return n;
  }
};
inline ChatLog chat_log;
inline void chat(int level, const char* text, int /*context*/) {
  chat_log.events.emplace_back(level, text ? text : "");
}

// A clock that moves on by more than the reply time-out (10 s in the settings)
// each time the library looks at it, so that the time-out passes at the first
// wait that finds nothing, instead of after real seconds.
inline uint64_t racing_now = 0;
inline uint64_t racing_clock() { return racing_now += 11'000; }
inline void race_clock() {
  racing_now = plat_steady_ms(api_default_client().seams);
  plat_setclock(api_default_client().seams, racing_clock);
}

inline std::string settings_text(uint16_t port, const std::string& extra_settings = "") {
  return "[settings]\nconnectiontype=IP\nVersion=qvbrok01\n" + extra_settings +
         "\n[user]\nsourceid=" + std::string(kSource) + "\npassword=" + kPassword +
         "\npackagecode=PKG01\n\n[IP]\naddress=127.0.0.1\nport=" + std::to_string(port) +
         "\ndefaulttimeout=10\n";
}

class SwitchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_library();
    scratch_ = std::make_unique<ScratchDir>();
    qvdir_ = scratch_->path() / "qvdir";
    work_ = scratch_->path() / "work";
    save_ = scratch_->path() / "save";
    for (const auto& d : {qvdir_, work_, save_}) fs::create_directories(d);
    cwd_ = std::make_unique<CwdGuard>(work_);
    fs::copy_file(fs::path(QV_SOURCE_DIR) / "data" / "message.cfg", qvdir_ / "message.cfg");
    config_.mailbox_dir = (scratch_->path() / "mail").string();
    config_.users = {{kSource, kPassword}};
  }

  void TearDown() override {
    qv_end();
    sw_.reset();
    ::unsetenv("QVDIR");
    cwd_.reset();
    scratch_.reset();
  }

  // A fresh library, and no chat seen.
  void reset_library() {
    library_.renew();
    chat_log.events.clear();
  }

  // Starts the switch with config_, writes the settings file for it and runs
  // qv_init as a host would.
  void start(const std::string& extra_settings = "") {
    sw_ = std::make_unique<qvs::QvSwitch>(config_);
    std::string error;
    ASSERT_TRUE(sw_->start(&error)) << error;
    std::ofstream(qvdir_ / "qvbroker.ini") << settings_text(sw_->port(), extra_settings);
    ::setenv("QVDIR", qvdir_.c_str(), 1);
    qv_setchat(chat);
    ASSERT_EQ(qv_init(), 0);
  }

  // Sends a typed document (host kind 5, stored by the switch in `mailbox`).
  int send_document(Bytes bytes, int compress, int encrypt, const std::string& mailbox = kSource) {
    return qv_send(bytes.data(), static_cast<unsigned>(bytes.size()), compress, encrypt, nullptr,
                   nullptr, mailbox.c_str(), 5, 0, "e2e");
  }
  // The switch's plain reply to a stored document.
  void expect_stored_reply() {
    unsigned received = 99, reference = 0;
    uint8_t none[1];
    ASSERT_EQ(qv_get(none, sizeof none, &received, &reference), 0) << qv_errormsg();
    EXPECT_EQ(received, 0u);
    EXPECT_NE(reference, 0u);
  }
  // Asks for the oldest document waiting in the user's own mailbox.
  int send_fetch(int compress = 1, int encrypt = 0) {
    return qv_send("", 0, compress, encrypt, nullptr, nullptr, "FETCH", 0, 0, nullptr);
  }

  std::vector<qvs::StoredDocument> mailbox(const std::string& name = kSource) const {
    return sw_->documents(name);
  }

  bool saw_error_event() const {
    for (const auto& e : chat_log.events)
      if (e.first == 8 && e.second.find("ERROR") != std::string::npos) return true;
    return false;
  }

  std::vector<fs::path> files_in(const fs::path& dir) const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.is_regular_file()) out.push_back(entry.path());
    return out;
  }

  support::OwnClient library_;
  std::unique_ptr<ScratchDir> scratch_;
  std::unique_ptr<CwdGuard> cwd_;
  fs::path qvdir_, work_, save_;
  qvs::SwitchConfig config_;
  std::unique_ptr<qvs::QvSwitch> sw_;
};

}  // namespace e2e
