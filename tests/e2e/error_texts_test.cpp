// From a failure to its cause by the message alone, through the exports
// against a real switch: a missing key, a wrong address, a missing catalogue;
// and the switch reached by a host name and by an IPv6 address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "diag/catalogue.h"
#include "diag/error_codes.h"
#include "e2e/e2e_support.h"
#include "support/loopback.h"

namespace e2e {
namespace {

// qvbroker.ini for the switch at `address`, with only the keys a set-up
// cannot do without.
std::string minimal_settings(const std::string& address, uint16_t port) {
  return "[settings]\nconnectiontype=IP\n\n[user]\nsourceid=" + std::string(kSource) + "\npassword=" + kPassword +
         "\npackagecode=PKG01\n\n[IP]\naddress=" + address + "\nport=" + std::to_string(port) + "\n";
}

// A listener on ::1 that relays one connection to the switch's IPv4 port, so
// that the library speaks to the real switch over IPv6.
class V6Relay {
 public:
  explicit V6Relay(uint16_t target) : target_(target) {
    listen_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof sa;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_, 4) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    port_ = ntohs(sa.sin6_port);
    thread_ = std::thread([this] { run(); });
  }
  ~V6Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  uint16_t port() const { return port_; }
  bool relayed() const { return relayed_; }

 private:
  void run() {
    int client = -1;
    while (!stop_ && client < 0) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) client = ::accept(listen_, nullptr, nullptr);
    }
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback::local_address(target_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      relayed_ = true;
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buffer[16384];
      for (bool open = true; open && !stop_;) {
        if (::poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (p[i].revents == 0) continue;
          const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
          open = n > 0 && ::send(p[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  uint16_t target_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> relayed_{false};
  std::thread thread_;
};

class ErrorTexts : public SwitchFixture {
 protected:
  // Starts the switch, writes the settings file made for its port, and runs
  // qv_init as a host would.
  void start_settings(const std::function<std::string(uint16_t)>& settings) {
    sw_ = std::make_unique<qvs::QvSwitch>(config_);
    std::string error;
    ASSERT_TRUE(sw_->start(&error)) << error;
    std::ofstream(qvdir_ / "qvbroker.ini") << settings(sw_->port());
    ::setenv("QVDIR", qvdir_.c_str(), 1);
    qv_setchat(chat);
    ASSERT_EQ(qv_init(), 0);
  }

  // A stored document and its fetch, both ways through the switch.
  void round_trip() {
    ASSERT_EQ(send_document(bytes_of("over the wire"), 1, 0), 0) << qv_errormsg();
    expect_stored_reply();
    qv_disconnect();
    ASSERT_EQ(send_fetch(), 0) << qv_errormsg();
    char buffer[64] = {};
    unsigned received = 0;
    ASSERT_EQ(qv_get(buffer, sizeof buffer, &received, nullptr), 0) << qv_errormsg();
    EXPECT_EQ(std::string(buffer, received), "over the wire");
  }

  std::vector<std::string> texts_at(int level) const {
    std::vector<std::string> out;
    for (const auto& e : chat_log.events)
      if (e.first == level) out.push_back(e.second);
    return out;
  }
};

// Every optional key a minimal file lacks is named with its section; the set-up
// succeeds, and the error state keeps the last of them, named too.
TEST_F(ErrorTexts, MissingKeysAreNamedWithTheirSection) {
  start_settings([](uint16_t port) { return minimal_settings("127.0.0.1", port); });
  ASSERT_EQ(qv_connect(), 0) << qv_errormsg();
  const std::vector<std::string> errors = texts_at(8);
  ASSERT_FALSE(errors.empty());
  for (const std::string& text : errors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.rfind("API ERROR The key is not in the settings section: key '", 0), 0u);
    EXPECT_NE(text.find("' in section ["), std::string::npos);
    EXPECT_NE(text.find(" of " + (qvdir_ / "qvbroker.ini").string()), std::string::npos);
  }
  bool saw_timeout = false;
  for (const std::string& text : errors)
    saw_timeout = saw_timeout || text.find("key 'defaulttimeout' in section [IP]") != std::string::npos;
  EXPECT_TRUE(saw_timeout) << "the reply time-out's key is asked of the profile";
  // The error state is not put back by a call that succeeds: it still holds,
  // and names, the last key that was missing.
  EXPECT_EQ(std::string(qv_errormsg()), errors.back());
  round_trip();
}

// Where a file is involved the text names it and the system's reason: the
// file to be sent, the received file that cannot be stored (its own code,
// apart from an unsafe name), and a settings file missing with no catalogue.
TEST_F(ErrorTexts, FileFailuresNameThePathAndTheReason) {
  start_settings([](uint16_t port) { return minimal_settings("127.0.0.1", port); });
  const std::string absent = (scratch_->path() / "nosuch.bin").string();
  EXPECT_EQ(qv_sendfile(absent.c_str(), 1, 0, nullptr, nullptr, kSource, 5, 0, "file"), QV_ERR_FILE);
  EXPECT_EQ(std::string(qv_errormsg()),
            "API ERROR The file to be sent cannot be opened: " + absent + " (No such file or directory)");
  EXPECT_EQ(texts_at(8).back(), qv_errormsg());

  ASSERT_EQ(send_document(bytes_of("kept by the switch"), 1, 0), 0) << qv_errormsg();
  expect_stored_reply();
  ASSERT_EQ(send_fetch(), 0) << qv_errormsg();
  const std::string target = (scratch_->path() / "no-such-folder" / "x.bin").string();
  char path[QV_PATH_SIZE];
  std::snprintf(path, sizeof path, "%s", target.c_str());
  unsigned reference = 0;
  unsigned char kind = 0;
  EXPECT_EQ(qv_getfile(path, &reference, &kind, nullptr), QV_ERR_FILE);
  int code = 0;
  qv_getstatus(nullptr, nullptr, nullptr, &code, nullptr, nullptr);
  EXPECT_EQ(code, kErrNotStored);
  EXPECT_EQ(code, 81);
  EXPECT_EQ(std::string(qv_errormsg()),
            "API ERROR The received file cannot be stored: " + target + " (No such file or directory)");
  qv_disconnect();
  EXPECT_EQ(mailbox().size(), 1u) << "the switch keeps what could not be stored";

  // No settings file and no catalogue anywhere: the missing file is named.
  fs::remove(qvdir_ / "message.cfg");
  fs::remove(qvdir_ / "qvbroker.ini");
  if (char installed[2048]; err_cataloguepath(library_.client().diag.catalogue, installed, sizeof installed))
    GTEST_SKIP() << "a catalogue is installed at " << installed;
  reset_library();
  EXPECT_EQ(qv_init(), QV_ERR_CONFIG);
  EXPECT_EQ(std::string(qv_errormsg()), "API ERROR The settings file cannot be opened: " +
                                            (qvdir_ / "qvbroker.ini").string() + " (No such file or directory)");
}

TEST_F(ErrorTexts, AFailedConnectionNamesTheAddressesTried) {
  const uint16_t refused = loopback::refused_port();
  const uint16_t refused2 = loopback::refused_port();
  start_settings([&](uint16_t) {
    return minimal_settings("127.0.0.1", refused) + "address2=nosuch.invalid\nport2=" + std::to_string(refused2) +
           "\n";
  });
  EXPECT_EQ(qv_connect(), QV_ERR_COMM);
  int code = 0;
  qv_getstatus(nullptr, nullptr, nullptr, &code, nullptr, nullptr);
  EXPECT_EQ(code, kErrConnectFailed);
  const std::string expected = "API ERROR No connection to the switch could be made: address 127.0.0.1:" +
                               std::to_string(refused) + ": refused; address2 nosuch.invalid:" +
                               std::to_string(refused2) + ": no such host";
  EXPECT_EQ(std::string(qv_errormsg()), expected);
  EXPECT_EQ(texts_at(8).back(), expected);
}

TEST_F(ErrorTexts, AMissingCatalogueIsOneClearError) {
  fs::remove(qvdir_ / "message.cfg");
  if (char installed[2048]; err_cataloguepath(library_.client().diag.catalogue, installed, sizeof installed))
    GTEST_SKIP() << "a catalogue is installed at " << installed;
  const uint16_t refused = loopback::refused_port();
  start_settings([&](uint16_t) { return minimal_settings("127.0.0.1", refused); });
  EXPECT_EQ(qv_connect(), QV_ERR_COMM);
  std::vector<std::string> notices;
  for (const auto& e : chat_log.events)
    if (e.second.rfind("No message catalogue", 0) == 0) notices.push_back(e.second);
  ASSERT_EQ(notices.size(), 1u) << "told once, not with every event";
  // The notice says where the catalogue was looked for; the built-in copy
  // gives the error its words.
  EXPECT_NE(notices[0].find("the current directory"), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find(qvdir_.string()), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("; the built-in catalogue is used"), std::string::npos) << notices[0];
  const std::string text = qv_errormsg();
  EXPECT_EQ(text.rfind("API ERROR No connection to the switch could be made: address 127.0.0.1:" +
                          std::to_string(refused) + ": refused",
                      0),
            0u)
      << text;
  EXPECT_EQ(texts_at(8).back(), text);

  // Put back in the QVDIR directory, it is found there although it is not in
  // the current directory.
  fs::copy_file(fs::path(QV_SOURCE_DIR) / "data" / "message.cfg", qvdir_ / "message.cfg");
  EXPECT_EQ(qv_connect(), QV_ERR_COMM);
  EXPECT_EQ(std::string(qv_errormsg()).rfind("API ERROR No connection to the switch could be made: ", 0), 0u)
      << qv_errormsg();
}

TEST_F(ErrorTexts, TheSwitchIsReachedByName) {
  start_settings([](uint16_t port) { return minimal_settings("localhost", port); });
  ASSERT_EQ(qv_connect(), 0) << qv_errormsg();
  bool tried = false;
  for (const std::string& text : texts_at(2)) tried = tried || text.find("127.0.0.1:") != std::string::npos;
  EXPECT_TRUE(tried) << "the address the name stands for is shown";
  round_trip();
}

TEST_F(ErrorTexts, TheSwitchIsReachedOverIPv6) {
  std::unique_ptr<V6Relay> relay;
  start_settings([&](uint16_t port) {
    relay = std::make_unique<V6Relay>(port);
    return minimal_settings("::1", relay->port());
  });
  if (relay->port() == 0) GTEST_SKIP() << "no IPv6 loopback on this host";
  ASSERT_EQ(qv_connect(), 0) << qv_errormsg();
  ASSERT_EQ(send_document(bytes_of("over the wire"), 1, 0), 0) << qv_errormsg();
  expect_stored_reply();
  EXPECT_TRUE(relay->relayed());
  EXPECT_EQ(mailbox().size(), 1u);
  qv_disconnect();
}

}  // namespace
}  // namespace e2e
