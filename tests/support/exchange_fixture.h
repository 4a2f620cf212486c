// A fixture for tests of the exchange layer: a fresh library (a Client of its
// own), a fake clock, a temporary current directory with a small message
// catalogue whose templates name their event, captured events, and one
// connection on a fake transport.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "api/client.h"
#include "diag/error_state.h"
#include "exchange/catalogue_update.h"
#include "exchange/connection.h"
#include "exchange/reply.h"
#include "exchange/request.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "settings/library_defaults.h"
#include "support/fake_transport.h"
#include "support/own_client.h"

namespace xtest {

// The wall clock (seconds): the time a request carries.
inline uint32_t fake_now = 0;
inline uint32_t clock_now() { return fake_now; }
// The steady clock (milliseconds) every time-out runs on.
inline uint64_t fake_ms = 0;
inline uint64_t steady_now() { return fake_ms; }

struct Event {
  int level;
  std::string text;
};
inline std::vector<Event> events;
inline void capture(int level, int, const char* text, void*) { events.push_back({level, text}); }

inline std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

inline std::vector<uint8_t> deflate_bytes(const std::vector<uint8_t>& plain) {
  uLongf n = compressBound(plain.size());
  std::vector<uint8_t> out(n);
  compress(out.data(), &n, plain.data(), plain.size());
  out.resize(n);
  return out;
}

inline std::vector<uint8_t> inflate_bytes(const std::vector<uint8_t>& packed, std::size_t size) {
  std::vector<uint8_t> out(size == 0 ? 1 : size);
  uLongf n = out.size();
  if (uncompress(out.data(), &n, packed.data(), packed.size()) != Z_OK) return {};
  out.resize(n);
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline const char* kCatalogue =
    "1006|E1006 %s\n"
    "1007|E1007 %d %d\n"
    "1008|E1008 %.2f %d %d\n"
    "1009|E1009 %d %d\n"
    "1010|E1010\n"
    "1011|E1011\n"
    "1012|E1012\n"
    "1020|E1020 %s\n"
    "1021|E1021\n";

// Closes as the exports do: the catalogue update pass first, then the close
// with the answer the pass leaves.
inline int16_t close_connection(Connection* conn) {
  return xch_close(conn, xch_updatepass(conn, xch_closeanswer(conn)));
}

class ExchangeTest : public ::testing::Test {
 protected:
  Connection* conn = nullptr;
  fake::FakeTransport fake;
  std::filesystem::path root;  // this test's own folder
  std::filesystem::path dir;   // the current directory during the test, inside root
  std::filesystem::path old_cwd;
  support::OwnClient library;  // declared last: its connections close on the fake

  // A fresh library each time: some tests call TearDown and SetUp in turn.
  void SetUp() override {
    library.renew();
    library.client().defaults.validate_size = -1;
    library.client().defaults.default_timeout = 120;
    std::snprintf(library.client().defaults.client_code, sizeof library.client().defaults.client_code, "w3cor");
    library.client().defaults.client_version[0] = 2;
    library.client().defaults.client_version[1] = 11;

    static std::atomic<int> serial{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = std::filesystem::path(::testing::TempDir()) /
           ("qv_exchange_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" +
            std::to_string(serial++));
    dir = root / "cwd";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(dir);
    old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    write_file("message.cfg", kCatalogue);

    fake_now = 1'700'000'000;
    plat_setwallclock(library.client().seams, clock_now);
    fake_ms = 1'000'000;
    plat_setclock(library.client().seams, steady_now);
    events.clear();
    err_setsink(library.client().diag.events, capture);

    fake = fake::FakeTransport{};
    conn = nullptr;
    ASSERT_NO_FATAL_FAILURE(open_connection(test_config()));
  }

  // The configuration of the test's connection: no compression, no cipher,
  // no announcement threshold.
  ConnectionConfig test_config() {
    ConnectionConfig config;
    config.defaults = library.client().defaults;
    std::strcpy(config.package_code, "PKG1");
    std::strcpy(config.choices.source_id, "SRC00001");
    std::strcpy(config.choices.password, "pass");
    config.choices.timeout = 120;
    config.choices.compress = 0;
    config.choices.encrypt = 0;
    return config;
  }

  // Gives the test a connection of this configuration on the fake transport,
  // in place of the one it had (closed without a word to the switch).
  void open_connection(const ConnectionConfig& config) {
    if (conn != nullptr && conn->in_use) {
      xch_close(conn, CloseAnswer::None);
      fake.close_calls = 0;  // the fake counts the closes of the test's own connection
    }
    conn = nullptr;
    ASSERT_EQ(xch_newconnection(library.client().connections, config, &conn), ErrorPair{});
    ASSERT_TRUE(fake.attach(conn));
  }

  void TearDown() override {
    for (Connection& slot : library.client().connections.slots)
      if (slot.in_use) close_connection(&slot);
    std::filesystem::current_path(old_cwd);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Time passes by one second whenever the switch has nothing to say.
  void advance_on_idle() {
    fake.on_empty_read = [] { fake_ms += 1000; };
  }

  std::vector<std::string> events_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const Event& e : events)
      if (e.text.rfind(prefix, 0) == 0) out.push_back(e.text);
    return out;
  }

  // Reads a whole reply payload through xch_readdata.
  std::vector<uint8_t> read_all(Reply* r, uint32_t piece = 4096) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(piece);
    while (r->remaining != 0 || conn->exchange.reader.pending_bytes != 0) {
      uint32_t n = 0;
      if (xch_readdata(r, buf.data(), piece, &n) != 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
  }

  // Sends a 10-byte request so that a reply can be taken.
  void start_exchange() {
    ASSERT_EQ(xch_send(conn, {.payload = payload_bytes("0123456789", 10), .kind = 261, .subject = "S",
                              .item_name = "ITEM0001"}), 0);
    fake.clear_written();
  }
};

}  // namespace xtest
