// The library built for Windows, under Wine, against the machine's own
// qvswitch over WinSock: messages and files of the sizes that matter go to
// the switch and come back byte for byte. The switch is shared by the run
// (a ctest fixture); every case speaks as a user of its own, so no case sees
// another's mailbox.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "api/client.h"
#include "diag/error_state.h"
#include "exchange/connection.h"
#include "qvapi.h"
#include "support/loopback.h"
#include "support/own_client.h"
#include "support/test_env.h"
#include "support/scratch_dir.h"
#include "support/test_bytes.h"

namespace {

namespace fs = std::filesystem;
using test_bytes::Bytes;
using test_bytes::pattern;
using test_bytes::read_file;

// The folder the fixture gave the switch: "port" and message.cfg.
fs::path switch_dir() {
  const auto dir = test_env::get("QV_WINE_SWITCH_DIR");
  return dir ? fs::path(*dir) : fs::path();
}

uint16_t switch_port() {
  std::ifstream in(switch_dir() / "port");
  unsigned port = 0;
  in >> port;
  return static_cast<uint16_t>(port);
}

// Users the fixture registered: WINE0001 ... WINE0032, password "secret".
std::string user(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "WINE%04d", n);
  return id;
}

class WineSwitch : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(switch_port(), 0) << "no switch: run through ctest (fixture wine_switch)";
    qvdir_ = scratch_.path() / "qvdir";
    fs::create_directories(qvdir_);
    fs::copy_file(switch_dir() / "message.cfg", qvdir_ / "message.cfg");
  }
  void TearDown() override {
    qv_end();
    test_env::unset("QVDIR");
  }

  // Settings for user n; `ip` is the [IP] section's address lines.
  void init(int n, const std::string& password = "secret", const std::string& ip = "") {
    const std::string address =
        ip.empty() ? "address=127.0.0.1\nport=" + std::to_string(switch_port()) + "\n" : ip;
    std::ofstream(qvdir_ / "qvbroker.ini")
        << "[settings]\nconnectiontype=IP\nVersion=qvbrok01\n\n[user]\nsourceid=" << user(n)
        << "\npassword=" << password << "\npackagecode=PKG01\n\n[IP]\n" << address << "defaulttimeout=20\n";
    test_env::set("QVDIR", qvdir_.string());
    ASSERT_EQ(qv_init(), 0);
  }

  // The switch's answer to a stored document: no payload, a reference.
  unsigned stored_reply() {
    unsigned received = 99, reference = 0;
    uint8_t none[1];
    EXPECT_EQ(qv_get(none, sizeof none, &received, &reference), 0) << qv_errormsg();
    EXPECT_EQ(received, 0u);
    EXPECT_NE(reference, 0u);
    return reference;
  }

  int fetch(int compress, int encrypt) { return qv_send("", 0, compress, encrypt, nullptr, nullptr, "FETCH", 0, 0, nullptr); }

  support::OwnClient library_;
  ScratchDir scratch_;
  fs::path qvdir_;
};

// size, compress, encrypt
using Case = std::tuple<std::size_t, int, int>;
class WineRoundTrip : public WineSwitch, public testing::WithParamInterface<Case> {
 protected:
  // A user of this case's own: the cases of a suite take consecutive numbers from `first`.
  int own_user(int first) const {
    const auto [size, compress, encrypt] = GetParam();
    const int size_index = size == 1 ? 0 : size == 4097 ? 1 : 2;
    return first + size_index * 4 + compress * 2 + encrypt;
  }
};

std::string case_name(const testing::TestParamInfo<Case>& info) {
  return std::to_string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_z" : "_plain") +
         (std::get<2>(info.param) ? "_enc" : "");
}

TEST_P(WineRoundTrip, MessageGoesAndComesBack) {
  const auto [size, compress, encrypt] = GetParam();
  const int n = own_user(1);
  init(n);
  const Bytes original = pattern(size, static_cast<uint32_t>(n));
  ASSERT_EQ(qv_send(original.data(), static_cast<unsigned>(size), compress, encrypt, nullptr, nullptr,
                    user(n).c_str(), 5, 0, "wine"),
            0)
      << qv_errormsg();
  const unsigned stored = stored_reply();

  ASSERT_EQ(fetch(compress, encrypt), 0) << qv_errormsg();
  Bytes back(size + 16, 0xEE);
  unsigned received = 0, reference = 0;
  ASSERT_EQ(qv_get(back.data(), static_cast<unsigned>(back.size()), &received, &reference), 0) << qv_errormsg();
  ASSERT_EQ(received, size);
  back.resize(received);
  EXPECT_TRUE(back == original);
  EXPECT_EQ(reference, stored);
  EXPECT_EQ(qv_disconnect(), 0);
}

TEST_P(WineRoundTrip, FileGoesAndComesBackIntoAFolder) {
  const auto [size, compress, encrypt] = GetParam();
  const int n = own_user(13);
  init(n);
  const Bytes original = pattern(size, static_cast<uint32_t>(n) + 100);
  const fs::path source = scratch_.path() / "outgoing.bin";
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(original.data()), static_cast<std::streamsize>(size));
  // Sent by a path with backslashes, as a Windows host names it.
  ASSERT_EQ(qv_sendfile(source.string().c_str(), compress, encrypt, nullptr, nullptr, user(n).c_str(), 5, 0, "file"), 0)
      << qv_errormsg();
  const unsigned stored = stored_reply();

  ASSERT_EQ(fetch(compress, encrypt), 0) << qv_errormsg();
  const fs::path save = scratch_.path() / "save";
  fs::create_directories(save);
  char path[QV_PATH_SIZE] = {};
  const std::string folder = save.string() + "\\";
  std::memcpy(path, folder.c_str(), folder.size() + 1);
  unsigned reference = 0;
  uint8_t kind = 0, option = 0xFF;
  ASSERT_EQ(qv_getfile(path, &reference, &kind, &option), 0) << qv_errormsg();
  EXPECT_EQ(std::string(path), folder + "outgoing.bin");
  EXPECT_EQ(kind, 5);
  EXPECT_EQ(reference, stored);
  EXPECT_TRUE(read_file(save / "outgoing.bin") == original);
  EXPECT_FALSE(fs::exists(save / "outgoing.bin.part")) << "no piece left behind";
}

INSTANTIATE_TEST_SUITE_P(Sizes, WineRoundTrip,
                         testing::Combine(testing::Values(std::size_t{1}, std::size_t{4097}, std::size_t{300000}),
                                          testing::Values(0, 1), testing::Values(0, 1)),
                         case_name);

// The switch refuses a wrong transfer key with its own status, which the
// host receives as a negative result.
TEST_F(WineSwitch, AWrongPasswordIsRefusedByTheSwitch) {
  constexpr int kBadTransferKey = 12;  // the switch's status "bad transfer key"
  init(25, "not-the-password");
  const Bytes message = pattern(100, 1);
  ASSERT_EQ(qv_send(message.data(), 100, 1, 0, nullptr, nullptr, user(25).c_str(), 5, 0, "wine"), 0);
  unsigned received = 0, reference = 0;
  uint8_t buffer[16];
  EXPECT_EQ(qv_get(buffer, sizeof buffer, &received, &reference), -kBadTransferKey);
}

// A first address where nobody listens: the second one reaches the switch
// and the exchange goes through.
TEST_F(WineSwitch, TheSecondAddressIsTriedWhenTheFirstIsRefused) {
  const uint16_t refused = loopback::refused_port();
  ASSERT_NE(refused, 0);
  init(26, "secret",
       "address=127.0.0.1\nport=" + std::to_string(refused) + "\naddress2=127.0.0.1\nport2=" +
           std::to_string(switch_port()) + "\n");
  const Bytes message = pattern(2000, 2);
  ASSERT_EQ(qv_send(message.data(), 2000, 1, 1, nullptr, nullptr, user(26).c_str(), 5, 0, "wine"), 0)
      << qv_errormsg();
  stored_reply();
}

}  // namespace
