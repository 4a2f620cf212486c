// The library built for Windows, under Wine, over TLS (Schannel) to real
// switches on the build machine: qvswitch speaking TLS itself, and stunnel
// in front of a plain qvswitch (the ctest fixture wine_tls: tls_fixture.sh,
// which makes the certificates and starts both). Verification is on, with the
// fixture's test CA: messages and files of several sizes go to the switch
// and come back byte for byte, and a certificate that cannot be trusted is
// refused with its own code before anything reaches the switch.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "qvapi.h"
#include "support/own_client.h"
#include "support/scratch_dir.h"
#include "support/test_bytes.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using test_bytes::Bytes;
using test_bytes::pattern;
using test_bytes::read_file;

// The fixture's folder: certificates, and the switches' folders and ports.
fs::path fixture_dir() {
  const auto dir = test_env::get("QV_WINE_TLS_DIR");
  return dir ? fs::path(*dir) : fs::path();
}

uint16_t port_in(const fs::path& file) {
  std::ifstream in(file);
  unsigned port = 0;
  in >> port;
  return static_cast<uint16_t>(port);
}

// Users the fixture registered with both switches: WINE0001 ... WINE0032, password "secret".
std::string user(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "WINE%04d", n);
  return id;
}

// The host's chat events: level and text.
std::vector<std::pair<int, std::string>> chat_events;
void QV_CALL chat(int level, const char* text, int /*context*/) { chat_events.emplace_back(level, text ? text : ""); }

// How the host reaches a switch over TLS.
enum class Terminator { Switch, Stunnel };

struct Route {
  uint16_t port;
  fs::path mailboxes;
  std::string name_line;  // the profile's tlsservername line, if any
  std::string verified;   // the name the session is verified for
};

Route route_of(Terminator t) {
  const fs::path dir = fixture_dir();
  if (t == Terminator::Switch)
    return {port_in(dir / "switch" / "port"), dir / "switch" / "mail", "tlsservername=localhost\n", "localhost"};
  // Verified by the address it was reached by: the certificate names 127.0.0.1 too.
  return {port_in(dir / "stunnel.port"), dir / "plain" / "mail", "", "127.0.0.1"};
}

class WineTlsSwitch : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(port_in(fixture_dir() / "switch" / "port"), 0) << "no switches: run through ctest (fixture wine_tls)";
    qvdir_ = scratch_.path() / "qvdir";
    fs::create_directories(qvdir_);
    fs::copy_file(fixture_dir() / "switch" / "message.cfg", qvdir_ / "message.cfg");
  }
  void TearDown() override {
    qv_end();
    test_env::unset("QVDIR");
  }

  // Settings for user n at `port`, with the [IP] section's TLS lines.
  void init(int n, uint16_t port, const std::string& tls_lines) {
    std::ofstream(qvdir_ / "qvbroker.ini")
        << "[settings]\nconnectiontype=IP\nVersion=qvbrok01\n\n[user]\nsourceid=" << user(n)
        << "\npassword=secret\npackagecode=PKG01\n\n[IP]\naddress=127.0.0.1\nport=" << port
        << "\ndefaulttimeout=20\n" << tls_lines;
    test_env::set("QVDIR", qvdir_.string());
    chat_events.clear();
    qv_setchat(chat);
    ASSERT_EQ(qv_init(), 0);
  }
  static std::string verified_by(const char* ca) {
    return "tls=y\ntlscafile=" + (fixture_dir() / ca).string() + "\n";
  }

  // The session's event: verified for `name`, and the version it runs.
  static void expect_session_with(const std::string& name) {
    const std::string piece = "TLS session with " + name + ": TLSv1.";
    for (const auto& [level, text] : chat_events)
      if (level == 2 && text.find(piece) != std::string::npos) {
        std::printf("%s\n", text.c_str());
        return;
      }
    ADD_FAILURE() << "no event \"" << piece << "...\"";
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

  int fetch() { return qv_send("", 0, 1, 0, nullptr, nullptr, "FETCH", 0, 0, nullptr); }

  support::OwnClient library_;
  ScratchDir scratch_;
  fs::path qvdir_;
};

using Case = std::tuple<Terminator, std::size_t>;
class WineTlsRoundTrip : public WineTlsSwitch, public testing::WithParamInterface<Case> {
 protected:
  // A user of this case's own at its switch: the cases of a suite take
  // consecutive numbers from `first`.
  int own_user(int first) const {
    const std::size_t size = std::get<1>(GetParam());
    return first + (size == 1 ? 0 : size == 4097 ? 1 : 2);
  }
};

std::string case_name(const testing::TestParamInfo<Case>& info) {
  return std::string(std::get<0>(info.param) == Terminator::Switch ? "switch_" : "stunnel_") +
         std::to_string(std::get<1>(info.param));
}

TEST_P(WineTlsRoundTrip, MessageGoesAndComesBack) {
  const auto [terminator, size] = GetParam();
  const Route route = route_of(terminator);
  const int n = own_user(1);
  init(n, route.port, verified_by("ca.pem") + route.name_line);
  const Bytes original = pattern(size, static_cast<uint32_t>(n));
  ASSERT_EQ(qv_send(original.data(), static_cast<unsigned>(size), 1, 1, nullptr, nullptr, user(n).c_str(), 5, 0,
                    "tls"),
            0)
      << qv_errormsg();
  const unsigned stored = stored_reply();

  ASSERT_EQ(fetch(), 0) << qv_errormsg();
  Bytes back(size + 16, 0xEE);
  unsigned received = 0, reference = 0;
  ASSERT_EQ(qv_get(back.data(), static_cast<unsigned>(back.size()), &received, &reference), 0) << qv_errormsg();
  ASSERT_EQ(received, size);
  back.resize(received);
  EXPECT_TRUE(back == original);
  EXPECT_EQ(reference, stored);
  EXPECT_EQ(qv_disconnect(), 0);
  expect_session_with(route.verified);
}

TEST_P(WineTlsRoundTrip, FileGoesAndComesBack) {
  const auto [terminator, size] = GetParam();
  const Route route = route_of(terminator);
  const int n = own_user(4);
  init(n, route.port, verified_by("ca.pem") + route.name_line);
  const Bytes original = pattern(size, static_cast<uint32_t>(n) + 100);
  const fs::path source = scratch_.path() / "outgoing.bin";
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(original.data()), static_cast<std::streamsize>(size));
  ASSERT_EQ(qv_sendfile(source.string().c_str(), 0, 0, nullptr, nullptr, user(n).c_str(), 5, 0, "file"), 0)
      << qv_errormsg();
  const unsigned stored = stored_reply();

  ASSERT_EQ(fetch(), 0) << qv_errormsg();
  const fs::path target = scratch_.path() / "back.bin";
  char path[QV_PATH_SIZE] = {};
  std::memcpy(path, target.string().c_str(), target.string().size() + 1);
  unsigned reference = 0;
  ASSERT_EQ(qv_getfile(path, &reference, nullptr, nullptr), 0) << qv_errormsg();
  EXPECT_EQ(reference, stored);
  EXPECT_TRUE(read_file(target) == original);
  EXPECT_EQ(qv_disconnect(), 0);
  expect_session_with(route.verified);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WineTlsRoundTrip,
                         testing::Combine(testing::Values(Terminator::Switch, Terminator::Stunnel),
                                          testing::Values(std::size_t{1}, std::size_t{4097},
                                                          (std::size_t{1} << 20) + 3)),
                         case_name);

// A certificate the profile cannot trust: refused with its own code and
// text, and the switch stores nothing of the document.
struct Refusal {
  const char* name;
  const char* ca;           // the CA file the profile trusts
  const char* server_name;  // the name the certificate must carry
  ErrorCode code;
  const char* text;
  int user;
};

class WineTlsRefusal : public WineTlsSwitch, public testing::WithParamInterface<Refusal> {};

TEST_P(WineTlsRefusal, RefusedWithItsOwnCodeAndNothingStored) {
  const Refusal& r = GetParam();
  const Route route = route_of(Terminator::Switch);
  init(r.user, route.port, verified_by(r.ca) + "tlsservername=" + r.server_name + "\n");
  const Bytes message = pattern(100, 7);
  EXPECT_EQ(qv_send(message.data(), 100, 0, 0, nullptr, nullptr, user(r.user).c_str(), 5, 0, "tls"), QV_ERR_COMM);
  EXPECT_EQ(library_.client().diag.errors.error_code, r.code);
  const std::string text = qv_errormsg();
  EXPECT_NE(text.find(r.text), std::string::npos) << text;
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(route.mailboxes / user(r.user), ec) || !fs::exists(route.mailboxes / user(r.user)))
      << "the switch stored the document";
}

INSTANTIATE_TEST_SUITE_P(Causes, WineTlsRefusal,
                         testing::Values(Refusal{"WrongCa", "other_ca.pem", "localhost", kErrTlsUnknownAuthority,
                                                 "not signed by a trusted authority", 20},
                                         Refusal{"WrongName", "ca.pem", "other.example", kErrTlsNameMismatch,
                                                 "not for the name it was reached by", 21}),
                         [](const testing::TestParamInfo<Refusal>& refusal) {
                           return std::string(refusal.param.name);
                         });

}  // namespace
