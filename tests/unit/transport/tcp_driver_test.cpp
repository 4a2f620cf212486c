// The "IP" driver against listeners and refused ports on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "diag/catalogue.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "platform/memory.h"
#include "support/loopback.h"
#include "support/own_client.h"
#include "transport/tcp_driver.h"

#ifndef _WIN32
#  include <netinet/in.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

namespace {

// One recorded diagnostic event: its level is checked as well as its text, since attempts are
// logged at level 2 and the failure event at level 8.
struct Event {
  int level;
  std::string text;
};

// Filled by record_event once listen() has made it the sink, and cleared in SetUp and before each
// looped case so that a case sees only its own events.
std::vector<Event> g_events;
// Read only by answer_items; SetUp clears it, so items from an earlier test never leak into the
// next.
std::map<int, std::string> g_answers;  // item -> answer; a missing item is not answered

// Takes a copy of the text into a std::string, so the record outlives the buffer that the library
// passed; the second int and the user pointer are ignored.
void record_event(int level, int, const char* text, void*) { g_events.push_back({level, text}); }

// The item reader given to tcp_open: -1 leaves an item unanswered, which the driver turns into an
// empty text; an answer longer than kSettingAnswerSize less one is cut by snprintf.
int16_t answer_items(const char*, int item, char* answer) {
  auto it = g_answers.find(item);
  if (it == g_answers.end()) return -1;
  std::snprintf(answer, kSettingAnswerSize, "%s", it->second.c_str());
  return 0;
}

// Measured on the steady clock, so a change to the wall clock cannot make a wait look shorter or
// longer.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Byte i is (i*7 + i/251) mod 256: i=1 gives 7, and i=251 gives 1758 mod 256 = 222. The i/251 term
// shifts the sequence every 251 bytes, so a piece delivered at an offset that is a multiple of 256
// does not match.
std::vector<uint8_t> pattern(std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

// Each test gets its own library, its own catalogue directory and at most one open handle, which
// TearDown closes.
class TcpDriver : public testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    g_answers.clear();
    // A random number plus the test name keeps runs that share the temporary directory apart;
    // remove_all then clears anything left from an earlier run under the same name.
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("tcp_driver_" + std::to_string(std::random_device{}()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Only these three numbers have texts: the attempt and trying events are matched against them,
    // and any other message falls back to the catalogue's "not found" text.
    std::ofstream(dir_ / "message.cfg") << "1006|error %s\n1022|attempt %d to %s\n1031|trying %d %s\n";
    // Must run after dir_ is set, since the catalogue path it copies is dir_.
    listen();
  }
  void TearDown() override {
    // Only the handle still held is closed; tests that close their own handle set handle_ back to
    // nullptr so that it is not closed twice.
    if (handle_) tcp_close(handle_);
    std::filesystem::remove_all(dir_);
  }
  // The test's catalogue and sink, on the fixture's Client.
  void listen() {
    // snprintf is bounded by the array, so a long temporary path is cut rather than written past
    // the end.
    std::snprintf(library_.client().diag.catalogue.dir, sizeof library_.client().diag.catalogue.dir, "%s",
                  dir_.string().c_str());
    library_.client().diag.events.sink = record_event;
  }
  // A fresh library, with the test's catalogue and sink.
  void fresh_library() {
    // listen() runs again after renew so that the renewed library reports through the same
    // catalogue and sink.
    library_.renew();
    listen();
  }

  // rfind with position 0 is a prefix test: only events that start with "attempt " are kept, and
  // each one must be at level 2.
  std::vector<std::string> attempts() const {
    std::vector<std::string> out;
    for (const Event& e : g_events)
      if (e.text.rfind("attempt ", 0) == 0) {
        EXPECT_EQ(e.level, 2) << e.text;
        out.push_back(e.text);
      }
    return out;
  }

  // Opens against a fresh listener and accepts the connection.
  void connect_pair(const loopback::Listener& listener) {
    // Only the first address is answered, so the open succeeds on attempt 1 with nothing left for
    // a second attempt.
    g_answers[kItemAddress] = listener.text();
    ASSERT_EQ(tcp_open(library_.client().connections.transports, "IP", &handle_, answer_items), 0);
    ASSERT_NE(handle_, nullptr);
    // The accepted end is kept in peer_ so that the test can send through it or close it later.
    peer_ = listener.accept();
    ASSERT_TRUE(peer_.valid());
  }

  support::OwnClient library_;
  std::filesystem::path dir_;
  void* handle_ = nullptr;
  loopback::Peer peer_;
};

TEST_F(TcpDriver, FirstAddressRefusedSecondConnects) {
  loopback::Listener listener;
  ASSERT_TRUE(listener.valid());
  // A port on which nothing listens, so that attempt is refused at once.
  const std::string refused = loopback::address_text(loopback::refused_port());
  g_answers[kItemAddress] = refused;
  g_answers[kItemAddress2] = listener.text();

  ASSERT_EQ(tcp_open(library_.client().connections.transports, "IP", &handle_, answer_items), 0);
  ASSERT_NE(handle_, nullptr);
  EXPECT_EQ(attempts(), (std::vector<std::string>{"attempt 1 to " + refused, "attempt 2 to " + listener.text()}));
  EXPECT_TRUE(listener.accept().valid());
  // The refused first attempt leaves no error behind once the second one connects.
  EXPECT_EQ(library_.client().diag.errors.error_class, 0);
}

TEST_F(TcpDriver, BothRefusedFailsAfterTwoAttempts) {
  const std::string first = loopback::address_text(loopback::refused_port());
  const std::string second = loopback::address_text(loopback::refused_port());
  g_answers[kItemAddress] = first;
  g_answers[kItemAddress2] = second;

  EXPECT_EQ(tcp_open(library_.client().connections.transports, "IP", &handle_, answer_items), QV_ERR_COMM);
  EXPECT_EQ(handle_, nullptr);
  EXPECT_EQ(attempts(), (std::vector<std::string>{"attempt 1 to " + first, "attempt 2 to " + second}));
  EXPECT_EQ(library_.client().diag.errors.error_class, QV_ERR_COMM);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrConnectFailed);
  ASSERT_FALSE(g_events.empty());
  // The two level-2 attempt events come first; the level-8 failure event comes after them.
  EXPECT_EQ(g_events.back().level, 8);  // the failure event comes last
}

// Texts for the first address that can never connect, each with the listener
// as the second address: the open still succeeds through attempt 2.
TEST_F(TcpDriver, UnusableFirstAddressFallsBack) {
  loopback::Listener listener;
  ASSERT_TRUE(listener.valid());
  const std::string port = std::to_string(listener.port());
  const std::vector<std::string> texts = {
      "127.0.0.1",               // no colon: address 0, port 0
      "nosuch.invalid:" + port,  // a name nobody knows
      "127.0.0.1:",              // empty port part: port 0
      "",                        // empty answer
      "127.0.0.1:x" + port,      // no digits: port 0
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    g_events.clear();
    g_answers[kItemAddress] = text;
    g_answers[kItemAddress2] = listener.text();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(tcp_open(library_.client().connections.transports, "IP", &handle_, answer_items), 0);
    // None of the unusable texts may stall the open, not even an unknown name that has to be
    // looked up.
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_EQ(attempts(), (std::vector<std::string>{"attempt 1 to " + text, "attempt 2 to " + listener.text()}));
    EXPECT_TRUE(listener.accept().valid());
    // Closed on each pass and reset, so that the next pass opens afresh and TearDown does not
    // close the handle again.
    tcp_close(handle_);
    handle_ = nullptr;
  }
}

TEST_F(TcpDriver, UnansweredItemsLeaveTextsEmpty) {
  // With no answers both texts are empty, yet both attempts are still made and logged.
  EXPECT_EQ(tcp_open(library_.client().connections.transports, "IP", &handle_, answer_items), QV_ERR_COMM);
  EXPECT_EQ(attempts(), (std::vector<std::string>{"attempt 1 to ", "attempt 2 to "}));
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrConnectFailed);
}

TEST_F(TcpDriver, PortOfDigitsFollowedByLetterConnects) {
  loopback::Listener listener;
  ASSERT_TRUE(listener.valid());
  // "port" followed by "x": the port is read up to the first non-digit, so the open connects on
  // the first attempt and only one attempt is logged.
  g_answers[kItemAddress] = listener.text() + "x";
  ASSERT_EQ(tcp_open(library_.client().connections.transports, "IP", &handle_, answer_items), 0);
  EXPECT_EQ(attempts().size(), 1u);
  EXPECT_TRUE(listener.accept().valid());
}

TEST_F(TcpDriver, LongAnswerIsHeldWhole) {
  // A name cut short could name another host: the attempt uses the whole
  // text, its port included.
  loopback::Listener listener;
  ASSERT_TRUE(listener.valid());
  // 60 nines and ":1" are longer than any dotted address; the second address is unanswered, so
  // both attempts fail.
  const std::string text = std::string(60, '9') + ":1";
  g_answers[kItemAddress] = text;
  EXPECT_EQ(tcp_open(library_.client().connections.transports, "IP", &handle_, answer_items), QV_ERR_COMM);
  const auto seen = attempts();
  ASSERT_EQ(seen.size(), 2u);
  // The event shows the whole text, so nothing was cut before the attempt.
  EXPECT_EQ(seen[0], "attempt 1 to " + text);

#ifndef _WIN32
  // A host part longer than any dotted address still has its port found:
  // 127.0.0.1 written with a long hexadecimal first part, as the system's
  // resolver reads it.
  g_answers[kItemAddress] = "0x" + std::string(60, '0') + "7f.0.0.1:" + std::to_string(listener.port());
  // 60 zeros followed by 7f still read as the hexadecimal value 7f, which the resolver takes as
  // the first part of 127.0.0.1.
  ASSERT_EQ(tcp_open(library_.client().connections.transports, "IP", &handle_, answer_items), 0)
      << err_text(library_.client().diag, nullptr);
  EXPECT_TRUE(listener.accept().valid());
#endif
}

TEST_F(TcpDriver, NoMemoryForHandle) {
  g_answers[kItemAddress] = "127.0.0.1:1";
  // With allocation made to fail, the open returns QV_ERR_RESOURCE and kErrTcpMemory before any
  // attempt event is logged.
  plat_failalloc_after(library_.client().seams, 1);
  EXPECT_EQ(tcp_open(library_.client().connections.transports, "IP", &handle_, answer_items), QV_ERR_RESOURCE);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrTcpMemory);
  EXPECT_TRUE(attempts().empty());
}

// The results are compared byte by byte, so the expectations are in network order: port 4000 is
// 0x0FA0, stored as 0x0F then 0xA0.
TEST(TcpAddressText, HostAndPortInNetworkOrder) {
  struct Case {
    const char* text;
    uint8_t address[4];
    uint8_t port[2];
  };
  const Case cases[] = {
      {"10.1.2.3:4000", {10, 1, 2, 3}, {0x0F, 0xA0}},
      {"127.0.0.1", {0, 0, 0, 0}, {0, 0}},                 // no colon
      {"switch.example:80", {255, 255, 255, 255}, {0, 80}},  // a name is no address
      {":80", {255, 255, 255, 255}, {0, 80}},
      {"1.2.3.4:", {1, 2, 3, 4}, {0, 0}},
      {"1.2.3.4:80x", {1, 2, 3, 4}, {0, 80}},
      {"1.2.3.4:  +81", {1, 2, 3, 4}, {0, 81}},
      {"1.2.3.4:8:9", {1, 2, 3, 4}, {0, 8}},                 // the first colon splits
      {"1.2.3.4:65536", {1, 2, 3, 4}, {0, 0}},               // taken as 16 bits
      {"1.2.3.4:99999999999999999999", {1, 2, 3, 4}, {0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const uint32_t address = tcp_hostaddr(c.text);
    const uint16_t port = tcp_hostport(c.text);
    EXPECT_EQ(std::memcmp(&address, c.address, 4), 0);
    EXPECT_EQ(std::memcmp(&port, c.port, 2), 0);
  }
}

// count starts at 99 so that the test shows an empty read sets it to 0; the bounds on the wait are
// loose for a busy machine.
TEST_F(TcpDriver, ReadWithNothingWaitsAboutASecond) {
  loopback::Listener listener;
  ASSERT_TRUE(listener.valid());
  connect_pair(listener);
  uint8_t buffer[128];
  uint32_t count = 99;
  const auto start = std::chrono::steady_clock::now();
  // A default ErrorPair means no error.
  EXPECT_EQ(tcp_read(handle_, buffer, sizeof buffer, &count, 1000), ErrorPair{});
  const double waited = seconds_since(start);
  EXPECT_EQ(count, 0u);
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 3.0);
}

TEST_F(TcpDriver, ReadWithoutAWaitNeverWaits) {
  loopback::Listener listener;
  ASSERT_TRUE(listener.valid());
  connect_pair(listener);
  uint8_t buffer[128];
  uint32_t count = 99;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tcp_read(handle_, buffer, sizeof buffer, &count, 0), ErrorPair{});
  EXPECT_EQ(count, 0u);
  EXPECT_LT(seconds_since(start), 0.5);

  // Bytes that have arrived are delivered, from the socket and then from the buffer.
  ASSERT_TRUE(peer_.send_all({1, 2, 3, 4, 5}));
  std::vector<uint8_t> got;
  // At most 200 polls with 10 ms sleeps, about 2 s. Reads of 3 bytes force the 5 bytes to come in
  // at least two pieces, the later one possibly from the driver's buffer.
  for (int i = 0; i < 200 && got.size() < 5; ++i) {
    ASSERT_EQ(tcp_read(handle_, buffer, 3, &count, 0), ErrorPair{});
    got.insert(got.end(), buffer, buffer + count);
    if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(TcpDriver, ReadAfterPeerClosedFails) {
  loopback::Listener listener;
  ASSERT_TRUE(listener.valid());
  connect_pair(listener);
  ASSERT_TRUE(peer_.send_all({9, 8, 7}));
  peer_.close();

  // What arrived before the close is still delivered, then the close is an error.
  uint8_t buffer[128];
  uint32_t count = 0;
  ASSERT_EQ(tcp_read(handle_, buffer, sizeof buffer, &count, 1000), ErrorPair{});
  EXPECT_EQ(count, 3u);
  // Once the buffered bytes are gone, the peer's close is reported as QV_ERR_COMM with
  // kErrReceive, and count is set to 0.
  EXPECT_EQ(tcp_read(handle_, buffer, sizeof buffer, &count, 1000), (ErrorPair{QV_ERR_COMM, kErrReceive}));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrReceive);
  // After the library is renewed, the same handle still reports the close, even with no wait, and
  // the error is recorded again.
  fresh_library();
  EXPECT_EQ(tcp_read(handle_, buffer, sizeof buffer, &count, 0), (ErrorPair{QV_ERR_COMM, kErrReceive}));
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrReceive);
}

TEST_F(TcpDriver, ReadOfNothingDoesNotLookLikeAClose) {
  loopback::Listener listener;
  ASSERT_TRUE(listener.valid());
  connect_pair(listener);
  ASSERT_TRUE(peer_.send_all({1}));
  uint8_t buffer[1];
  uint32_t count = 99;
  // A read with no room returns no bytes and no error, so a zero-byte result is not taken for the
  // peer's close; the waiting byte is then read.
  EXPECT_EQ(tcp_read(handle_, buffer, 0, &count, 1000), ErrorPair{});
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(tcp_read(handle_, buffer, 1, &count, 1000), ErrorPair{});
  EXPECT_EQ(count, 1u);
}

TEST_F(TcpDriver, ManyBytesInPiecesArriveIntact) {
  loopback::Listener listener;
  ASSERT_TRUE(listener.valid());
  connect_pair(listener);
  const std::vector<uint8_t> data = pattern(1 << 20);

  // Outward: offered in uneven pieces; every byte the driver took must arrive once.
  std::vector<uint8_t> received;
  // The peer reads on its own thread so that the socket buffers keep draining and a large write
  // cannot block the test for good.
  std::thread reader([&] { received = peer_.receive(data.size()); });
  std::size_t done = 0;
  const uint32_t sizes[] = {1, 128, 7000, 65536, 3};
  // Piece sizes cycle through the five sizes, and the last piece is trimmed to what remains; done
  // advances only by count, because the driver may take less than it is offered.
  for (std::size_t i = 0; done < data.size(); ++i) {
    uint32_t piece = sizes[i % 5];
    if (piece > data.size() - done) piece = static_cast<uint32_t>(data.size() - done);
    uint32_t count = 0;
    ASSERT_EQ(tcp_write(handle_, data.data() + done, piece, &count), DriverResult{});
    ASSERT_LE(count, piece);
    done += count;
  }
  reader.join();
  EXPECT_TRUE(received == data);

  // Inward: read back 128 bytes at a time, with large reads mixed in.
  std::thread writer([&] { EXPECT_TRUE(peer_.send_all(data)); });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buffer(40000);
  const uint32_t capacities[] = {128, 128, 1, 40000, 128, 16384, 17};
  for (std::size_t i = 0; got.size() < data.size(); ++i) {
    uint32_t count = 0;
    // Capacities cycle through seven sizes, from 1 to the whole 40000-byte buffer, and each read
    // may wait 1000 ms for the writer thread.
    ASSERT_EQ(tcp_read(handle_, buffer.data(), capacities[i % 7], &count, 1000), ErrorPair{});
    got.insert(got.end(), buffer.begin(), buffer.begin() + count);
  }
  writer.join();
  EXPECT_TRUE(got == data);
}

TEST_F(TcpDriver, WriteToClosedPeerIsUnraisedAndKeepsErrorState) {
  loopback::Listener listener;
  ASSERT_TRUE(listener.valid());
  connect_pair(listener);
  peer_.close();
  // The error is set in advance so the test can show that the failing write leaves the recorded
  // error untouched.
  err_set(library_.client().diag, QV_ERR_SEQUENCE, kErrInternal42);
  const std::vector<uint8_t> data = pattern(4096);
  DriverResult result{};
  // The first sends may still be taken; once the reset is back, send fails
  // (without a signal ending the process).
  for (int i = 0; i < 100 && result == DriverResult{}; ++i) {
    uint32_t count = 0;
    result = tcp_write(handle_, data.data(), static_cast<uint32_t>(data.size()), &count);
    if (result == DriverResult{}) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(result, kWriteUnraised);
  EXPECT_EQ(library_.client().diag.errors.error_class, QV_ERR_SEQUENCE);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrInternal42);
}

// A missing handle is refused. The handle is what knows the diagnostics of
// the Client that opened it, so nothing is recorded.
TEST_F(TcpDriver, MissingHandle) {
  uint8_t byte = 0;
  uint32_t count = 0;
  EXPECT_EQ(tcp_write(nullptr, &byte, 1, &count), DriverResult(ErrorPair{QV_ERR_COMM, kErrTransport}));
  EXPECT_EQ(tcp_read(nullptr, &byte, 1, &count, 0), (ErrorPair{QV_ERR_COMM, kErrTransport}));
  EXPECT_EQ(tcp_close(nullptr), QV_ERR_COMM);
  EXPECT_EQ(library_.client().diag.errors.error_class, 0);
}

// A failed open says, for each address, what was tried and what came of it.
TEST_F(TcpDriver, FailedOpenNamesEveryAddressTried) {
  const std::string first = loopback::address_text(loopback::refused_port());
  const std::string second = loopback::address_text(loopback::refused_port());
  struct Case {
    std::string address, address2, tried;
  };
  const Case cases[] = {
      {first, second, "address " + first + ": refused; address2 " + second + ": refused"},
      {first, "", "address " + first + ": refused; address2: not set"},
      {"nosuch.invalid:80", second, "address nosuch.invalid:80: no such host; address2 " + second + ": refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tried);
    g_answers.clear();
    // Addresses left empty are not answered at all, which the detail reports as "not set".
    if (!c.address.empty()) g_answers[kItemAddress] = c.address;
    if (!c.address2.empty()) g_answers[kItemAddress2] = c.address2;
    EXPECT_EQ(tcp_open(library_.client().connections.transports, "IP", &handle_, answer_items), QV_ERR_COMM);
    EXPECT_EQ(library_.client().diag.errors.error_code, kErrConnectFailed);
    const std::string text = err_text(library_.client().diag, nullptr);
    // The catalogue has no text for this error, so the fallback text is followed by a detail that
    // names each address and what came of it.
    EXPECT_EQ(text, "API ERROR (-2 15) Message not found in file: " + c.tried);
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(g_events.back().text, "error " + text);
  }
}

TEST(TcpAddressText, NamesAndIPv6AddressesSplitAtTheirPort) {
  struct Case {
    const char* text;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"switch.example:7001", "switch.example", 7001},
      {"localhost:", "localhost", 0},
      {"[::1]:7001", "::1", 7001},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", 80},
      {"[::1]", "::1", 0},             // no port after the bracket
      {"::1:7001", "::1", 7001},       // a bare v6 address: the last colon leads to the port
      {"2001:db8::5:", "2001:db8::5", 0},
      {"name", "name", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The host and port are preset so the test shows that they are overwritten, even when the
    // result is empty or 0.
    char host[64] = "x";
    uint16_t port = 99;
    tcp_splithost(c.text, host, sizeof host, &port);
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
  // A host that does not fit is cut, never written past.
  char small[4] = "";
  uint16_t port = 0;
  // A buffer of 4 holds three characters and the terminator.
  tcp_splithost("abcdefgh:1", small, sizeof small, &port);
  EXPECT_STREQ(small, "abc");
}

#ifndef _WIN32
// A listener on ::1, for the v6 forms of the address.
struct V6Listener {
  // The port stays 0 if any step of the setup fails; the test skips on that.
  int fd = -1;
  uint16_t port = 0;
  V6Listener() {
    fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof sa;
    // sin6_port is 0 after value-initialisation, so bind takes any free port, and getsockname
    // reads back the one chosen.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    // ntohs turns the port from network order into host order.
    port = ntohs(sa.sin6_port);
  }
  ~V6Listener() {
    if (fd >= 0) ::close(fd);
  }
  bool accept_one() const {
    // Blocks until a connection arrives, then closes it at once, because only the connect is under
    // test.
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
};

TEST_F(TcpDriver, IPv6AddressesConnect) {
  V6Listener v6;
  if (v6.port == 0) GTEST_SKIP() << "no IPv6 loopback on this host";
  const std::string p6 = std::to_string(v6.port);
  for (const std::string& text : {"[::1]:" + p6, "::1:" + p6}) {
    SCOPED_TRACE(text);
    g_events.clear();
    g_answers[kItemAddress] = text;
    ASSERT_EQ(tcp_open(library_.client().connections.transports, "IP", &handle_, answer_items), 0)
        << err_text(library_.client().diag, nullptr);
    EXPECT_TRUE(v6.accept_one());
    std::vector<std::string> texts;
    for (const Event& e : g_events) texts.push_back(e.text);
    // Both spellings are attempted as written, then tried as the bracketed form of the same
    // address and port.
    EXPECT_EQ(texts, (std::vector<std::string>{"attempt 1 to " + text, "trying 1 [::1]:" + p6}));
    tcp_close(handle_);
    handle_ = nullptr;
  }
}
#endif

// A host name is resolved, and the address it stands for is named as it is tried.
TEST_F(TcpDriver, AHostNameConnects) {
  loopback::Listener listener;
  ASSERT_TRUE(listener.valid());
  const std::string port = std::to_string(listener.port());
  // The second address is unanswered, so the connect must happen within attempt 1.
  g_answers[kItemAddress] = "localhost:" + port;
  ASSERT_EQ(tcp_open(library_.client().connections.transports, "IP", &handle_, answer_items), 0)
      << err_text(library_.client().diag, nullptr);
  EXPECT_TRUE(listener.accept().valid());
  std::vector<std::string> texts;
  for (const Event& e : g_events) texts.push_back(e.text);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "attempt 1 to localhost:" + port);
  // localhost may stand for ::1 first, where nothing listens: 127.0.0.1 is
  // then tried next, within the same attempt.
  EXPECT_EQ(texts.back(), "trying 1 127.0.0.1:" + port);
}

}  // namespace
