// The Windows TLS session (Schannel) under Wine, against `openssl s_server`
// on the build machine (the ctest fixture wine_tls: tls_fixture.sh, which
// makes the certificates and starts one server per case; each echoes every
// line reversed), and against peers of the test's own that speak no TLS.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include "platform/sockets.h"
#include "platform/tls.h"
#include "support/test_env.h"

// Failures by name in the test's messages.
std::ostream& operator<<(std::ostream& os, TlsFailure f) {
  static constexpr const char* kNames[] = {"None",   "UnknownAuthority", "NameMismatch",   "Expired", "Timeout",
                                           "NotTls", "PinMismatch",      "BadClientFiles", "Other"};
  return os << kNames[static_cast<int>(f)];
}

namespace {

namespace fs = std::filesystem;

// Returns an empty path when QV_WINE_TLS_DIR is unset, so fixture_file then yields the bare file
// name and read_line reads relative to the working directory.
fs::path fixture_dir() {
  const auto dir = test_env::get("QV_WINE_TLS_DIR");
  return dir ? fs::path(*dir) : fs::path();
}

std::string fixture_file(const char* name) { return (fixture_dir() / name).string(); }

// Only the first line is read; a file that cannot be opened leaves the stream failed and the
// result empty.
std::string read_line(const char* name) {
  std::ifstream in(fixture_dir() / name);
  std::string line;
  std::getline(in, line);
  return line;
}

// The "0" in front makes a missing or empty port file parse as 0 instead of making stoul throw: ""
// becomes "0" and gives 0, while "4433" becomes "04433" and gives 4433. SetUp relies on that 0.
uint16_t port_of(const char* server) {
  return static_cast<uint16_t>(std::stoul("0" + read_line((std::string(server) + ".port").c_str())));
}

// EXPECT instead of ASSERT because the function returns a value, so a failed start or connect is
// reported and the socket is still handed back. The connect must finish at once
// (ConnectStart::Done) and not be left pending.
PlatSocket connect_to(uint16_t port) {
  EXPECT_TRUE(plat_sockstart());
  const PlatAddress address = plat_ipv4address(plat_inetaddr("127.0.0.1"), plat_htons(port));
  const PlatSocket s = plat_socket(address);
  int error = 0;
  EXPECT_EQ(plat_connect(s, address, &error), ConnectStart::Done) << "port " << port << ", error " << error;
  return s;
}

// Owns the socket and the TLS handle, and closes the TLS before the socket. Copying is deleted so
// that no two objects close the same handles. Tests that close the socket themselves reset it to
// kNoSocket for the same reason.
struct Session {
  PlatformSeams seams;  // what the session's buffers are taken through
  PlatSocket socket = kNoSocket;
  PlatTls* tls = nullptr;
  TlsFailure failure = TlsFailure::Other;
  char detail[256] = "";

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    plat_tlsclose(tls);
    plat_closesocket(socket);
  }
};

// Options whose texts live as long as the case.
struct Options {
  // An empty ca selects the system's store. cert, key and pin stay empty unless a case sets them.
  std::string ca = fixture_file("ca.pem");
  std::string name = "localhost";
  std::string cert;
  std::string key;
  std::string pin;
  bool verify = true;

  // The returned struct points into this object's strings, so it is valid only while this Options
  // lives unchanged.
  PlatTlsOptions get() const {
    PlatTlsOptions o;
    o.ca_file = ca.c_str();
    o.server_name = name.c_str();
    o.cert_file = cert.c_str();
    o.key_file = key.c_str();
    o.pin = pin.c_str();
    o.verify = verify;
    return o;
  }
};

// Connects first, then passes the socket to plat_tlsopen with a handshake limit of 10 s unless a
// case gives its own. The outcome and up to 256 bytes of detail land in the session.
void open(Session& session, uint16_t port, const Options& options, uint32_t timeout_ms = 10000) {
  session.socket = connect_to(port);
  session.tls = plat_tlsopen(session.seams, session.socket, options.get(), timeout_ms, &session.failure,
                             session.detail, sizeof session.detail);
}

// Reads in pieces of up to 4096 bytes until want bytes have come. A read returning zero or less
// ends the loop early, so the result can be short and callers check its size.
std::string receive_until(PlatTls* tls, std::size_t want) {
  std::string got;
  uint8_t buffer[4096];
  while (got.size() < want) {
    const long long n = plat_tlsrecvwait(tls, buffer, sizeof buffer, 10000);
    if (n <= 0) break;
    got.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return got;
}

// Lines of `count` x `length` printable bytes, and what the server answers.
void exchange_lines(PlatTls* tls, int count, std::size_t length) {
  std::string sent;
  std::string expected;
  for (int i = 0; i < count; ++i) {
    std::string line(length, ' ');
    // Each byte is '!' plus a value in 0..89, so it lies between 33 and 122: printable and never a
    // newline, which keeps the server's line splitting intact. For example, i=0, j=1 gives 13,
    // which is '.'.
    for (std::size_t j = 0; j < length; ++j) line[j] = static_cast<char>('!' + (i * 7 + j * 13) % 90);
    sent += line + "\n";
    // The server answers each line reversed, with its newline kept at the end.
    std::reverse(line.begin(), line.end());
    expected += line + "\n";
  }
  // The whole text goes in one send. For 40 lines of 3000 bytes that is 40 × 3001 = 120040 bytes,
  // which needs several TLS records.
  ASSERT_EQ(plat_tlssend(tls, reinterpret_cast<const uint8_t*>(sent.data()), sent.size()),
            static_cast<long long>(sent.size()));
  const std::string got = receive_until(tls, expected.size());
  // Sizes are compared first, so a short reply fails with two numbers. The content test avoids
  // printing strings of up to 120 KB.
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the echo differs";
}

class WineTls : public testing::Test {
 protected:
  // port_of gives 0 when good.port is absent, meaning the fixture's servers were not started.
  void SetUp() override { ASSERT_NE(port_of("good"), 0) << "no TLS servers: run through ctest (fixture wine_tls)"; }
};

// ---- sessions that are made -------------------------------------------------

struct Made {
  const char* server;
  const char* name;
  const char* protocol;  // the start of the detail text
};
// Gives each parameter a readable label in the test output.
void PrintTo(const Made& m, std::ostream* os) { *os << m.server << " as " << m.name; }

class WineTlsMade : public WineTls, public testing::WithParamInterface<Made> {};

TEST_P(WineTlsMade, CarriesBytesBothWays) {
  const Made& c = GetParam();
  Options options;
  options.name = c.name;
  Session session;
  open(session, port_of(c.server), options);
  ASSERT_NE(session.tls, nullptr) << session.detail;
  EXPECT_EQ(session.failure, TlsFailure::None);
  // Only a prefix of the detail is checked: "TLSv1." accepts any 1.x protocol, and the tls12
  // server's case asks for "TLSv1.2".
  EXPECT_EQ(std::strncmp(session.detail, c.protocol, std::strlen(c.protocol)), 0) << session.detail;
  // Nothing is there before the server has been sent anything.
  uint8_t byte;
  // A zero wait only polls. Nothing sent yet must read as kNothingWaiting, not as 0, which means
  // the end of the stream (see TheServersCloseReadsAsTheEnd).
  EXPECT_EQ(plat_tlsrecvwait(session.tls, &byte, 1, 0), kNothingWaiting);
  exchange_lines(session.tls, 1, 11);
  // Many records each way: more than one record's worth per send.
  exchange_lines(session.tls, 40, 3000);
}

// "LocalHost" must be accepted, so the server name is matched regardless of case.
INSTANTIATE_TEST_SUITE_P(Servers, WineTlsMade,
                         testing::Values(Made{"good", "localhost", "TLSv1."}, Made{"good", "127.0.0.1", "TLSv1."},
                                         Made{"good", "LocalHost", "TLSv1."},
                                         Made{"tls12", "localhost", "TLSv1.2"},
                                         // Its certificate for localhost only to a client that sends that name.
                                         Made{"sni", "localhost", "TLSv1."}),
                         [](const testing::TestParamInfo<Made>& p) {
                           return std::string(p.param.server) + "_" +
                                  (p.param.name[0] == '1' ? "address" : p.param.name);
                         });

// The chain through an intermediate CA that the server sends along, and CA
// folders: which CA files make which server trusted.
TEST_F(WineTls, TrustComesFromTheCaFilesOnly) {
  struct Case {
    const char* server;
    const char* ca;  // "" for the system's store
    bool made;
  };
  // intermediate.pem alone is enough for the chained server but not for good. The system's store
  // trusts neither. "cas" and "other_cas" are CA folders and not single files.
  const Case cases[] = {
      {"chained", "ca.pem", true},           {"chained", "intermediate.pem", true},
      {"good", "intermediate.pem", false},   {"chained", "other_ca.pem", false},
      {"chained", "", false},                {"good", "cas", true},
      {"good", "other_cas", false},          {"chained", "cas", true},
  };
  for (const Case& c : cases) {
    // Labels each pass of the loop, since one test runs every case.
    SCOPED_TRACE(std::string(c.server) + " with " + (c.ca[0] ? c.ca : "the system's store"));
    Options options;
    // An empty ca means the system's store, which is why the case table uses "" for it.
    options.ca = c.ca[0] ? fixture_file(c.ca) : "";
    Session session;
    open(session, port_of(c.server), options);
    if (c.made) {
      ASSERT_NE(session.tls, nullptr) << session.failure << ": " << session.detail;
      exchange_lines(session.tls, 2, 50);
    } else {
      EXPECT_EQ(session.tls, nullptr) << session.detail;
      EXPECT_EQ(session.failure, TlsFailure::UnknownAuthority) << session.detail;
    }
  }
}

// A small read takes what it asks and leaves the rest for the next one.
TEST_F(WineTls, SmallReadsTakeARecordPieceByPiece) {
  Session session;
  open(session, port_of("good"), Options{});
  ASSERT_NE(session.tls, nullptr) << session.detail;
  // Eleven bytes read through a 3-byte buffer take at least four reads (3+3+3+2). Each read must
  // stay within the buffer, and the answer comes back reversed.
  const std::string line = "abcdefghij\n";
  ASSERT_EQ(plat_tlssend(session.tls, reinterpret_cast<const uint8_t*>(line.data()), line.size()), 11);
  std::string got;
  uint8_t buffer[3];
  while (got.size() < line.size()) {
    const long long n = plat_tlsrecvwait(session.tls, buffer, sizeof buffer, 10000);
    ASSERT_GT(n, 0);
    ASSERT_LE(n, 3);
    got.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "jihgfedcba\n");
}

// ---- refusals -----------------------------------------------------------------

struct Refused {
  const char* what;
  const char* server;
  const char* ca;    // a file of the fixture's, or "" for the system's store
  const char* name;
  TlsFailure failure;
  const char* words;  // in the detail text
};
void PrintTo(const Refused& r, std::ostream* os) { *os << r.what; }

class WineTlsRefused : public WineTls, public testing::WithParamInterface<Refused> {};

// The inner block ends the refused session before the second connection is opened.
TEST_P(WineTlsRefused, NamesTheCause) {
  const Refused& c = GetParam();
  Options options;
  options.ca = c.ca[0] ? fixture_file(c.ca) : "";
  options.name = c.name;
  {
    Session session;
    open(session, port_of(c.server), options);
    EXPECT_EQ(session.tls, nullptr) << session.detail;
    EXPECT_EQ(session.failure, c.failure) << session.detail;
    EXPECT_NE(std::strstr(session.detail, c.words), nullptr) << session.detail;
  }

  // The same server is taken without verification.
  Options unchecked = options;
  unchecked.verify = false;
  Session again;
  open(again, port_of(c.server), unchecked);
  ASSERT_NE(again.tls, nullptr) << again.failure << ": " << again.detail;
  exchange_lines(again.tls, 1, 20);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, WineTlsRefused,
    testing::Values(Refused{"wrong_ca", "good", "other_ca.pem", "localhost", TlsFailure::UnknownAuthority,
                            "not issued by a CA of"},
                    Refused{"system_store", "good", "", "localhost", TlsFailure::UnknownAuthority, "trusted CA"},
                    Refused{"other_name", "othername", "ca.pem", "localhost", TlsFailure::NameMismatch,
                            "not for localhost"},
                    Refused{"wrong_name", "good", "ca.pem", "other.example", TlsFailure::NameMismatch,
                            "not for other.example"},
                    Refused{"wrong_address", "good", "ca.pem", "127.0.0.2", TlsFailure::NameMismatch,
                            "not for 127.0.0.2"},
                    Refused{"address_of_a_name", "othername", "ca.pem", "127.0.0.1", TlsFailure::NameMismatch,
                            "not for 127.0.0.1"},
                    // An address goes out as no name: the server answers with its other certificate.
                    Refused{"address_sends_no_name", "sni", "ca.pem", "127.0.0.1", TlsFailure::NameMismatch,
                            "not for 127.0.0.1"},
                    Refused{"expired", "expired", "ca.pem", "localhost", TlsFailure::Expired, "expired"}),
    [](const testing::TestParamInfo<Refused>& p) { return std::string(p.param.what); });

// A server limited to TLS 1.1 is refused with the general Other failure, not one of the
// certificate categories.
TEST_F(WineTls, RefusesAServerOlderThanTls12) {
  Session session;
  open(session, port_of("tls11"), Options{});
  EXPECT_EQ(session.tls, nullptr) << session.detail;
  EXPECT_EQ(session.failure, TlsFailure::Other) << session.detail;
}

// ---- the pin --------------------------------------------------------------------

TEST_F(WineTls, PinOfTheServersKey) {
  // The pin is the first line of pin.txt and must start with "sha256//".
  const std::string pin = read_line("pin.txt");
  ASSERT_EQ(pin.rfind("sha256//", 0), 0u) << pin;
  struct Case {
    std::string pin;
    bool verify;
    bool made;
  };
  // A pin in the same form that the server's key does not match.
  const std::string other = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // Cases in order: the right pin with and without verification; a ';'-separated list in which the
  // right pin comes second; a wrong pin alone, which fails even without verification; and the
  // right pin cut short by two characters.
  const Case cases[] = {
      {pin, true, true},
      {pin, false, true},
      {other + ";" + pin, true, true},
      {other, true, false},
      {other, false, false},
      {pin.substr(0, pin.size() - 2), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin + (c.verify ? " verified" : " unverified"));
    Options options;
    options.pin = c.pin;
    options.verify = c.verify;
    Session session;
    open(session, port_of("good"), options);
    if (c.made) {
      ASSERT_NE(session.tls, nullptr) << session.detail;
      exchange_lines(session.tls, 1, 5);
    } else {
      EXPECT_EQ(session.tls, nullptr);
      EXPECT_EQ(session.failure, TlsFailure::PinMismatch);
      // The detail names the key the server actually had, so it equals the fixture's pin in full.
      EXPECT_EQ(std::string(session.detail), "the server's key is " + pin);
    }
  }
}

// ---- the client's certificate -------------------------------------------------------

// The key containers the library made for client keys (named qvapi32a-tls-...).
int library_key_containers() {
  // Returns -1 when the provider cannot be acquired. Containers are listed with CRYPT_FIRST and
  // then CRYPT_NEXT. size is reset each time because CryptGetProvParam overwrites it, and the loop
  // ends when a call fails. 13 is the length of "qvapi32a-tls-".
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextW(&provider, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return -1;
  int count = 0;
  char name[1024];
  DWORD size = sizeof name;
  for (DWORD flags = CRYPT_FIRST; CryptGetProvParam(provider, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name),
                                                    &size, flags);
       flags = CRYPT_NEXT, size = sizeof name)
    if (std::strncmp(name, "qvapi32a-tls-", 13) == 0) ++count;
  CryptReleaseContext(provider, 0);
  return count;
}

TEST_F(WineTls, ClientCertificate) {
  // A baseline, so containers left over from earlier runs do not affect the counts.
  const int containers_before = library_key_containers();
  // Two key files are tried with the same client certificate.
  for (const char* key : {"client.key", "client_rsa.key"}) {
    SCOPED_TRACE(key);
    Options options;
    options.cert = fixture_file("client.pem");
    options.key = fixture_file(key);
    Session session;
    open(session, port_of("clientauth"), options);
    ASSERT_NE(session.tls, nullptr) << session.failure << ": " << session.detail;
    exchange_lines(session.tls, 3, 100);
    // The key lives in a container of the session's own while it lasts...
    EXPECT_EQ(library_key_containers(), containers_before + 1);
  }
  // ...and goes with it.
  EXPECT_EQ(library_key_containers(), containers_before);
  // Without one, the server ends the handshake.
  Session none;
  open(none, port_of("clientauth"), Options{});
  // Either outcome counts: a refused handshake with Other, or a session whose first read gives
  // zero or less.
  if (none.tls) {
    // TLS 1.3 ends the handshake before the server has looked at the
    // certificate: its refusal comes as the first read.
    uint8_t byte;
    EXPECT_LE(plat_tlsrecvwait(none.tls, &byte, 1, 10000), 0);
  } else {
    EXPECT_EQ(none.failure, TlsFailure::Other) << none.detail;
  }
}

// ---- peers that speak no TLS, and files that are not there ------------------------------

// A TCP peer of the test's own on 127.0.0.1: it accepts one connection,
// records what arrives, and answers as told.
class PlainPeer {
 public:
  enum class Answer { Text, Close, Nothing };

  // sin_port is zeroed, so the system picks a free port and getsockname reads it back. The thread
  // starts last, once the listener and port_ are set.
  explicit PlainPeer(Answer answer) : answer_(answer) {
    plat_sockstart();
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ::inet_addr("127.0.0.1");
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    int size = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ::ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before the join, so the serving loop ends within one 50 ms select. The listener
  // is closed only after the thread has finished.
  ~PlainPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::closesocket(listener_);
  }
  PlainPeer(const PlainPeer&) = delete;
  PlainPeer& operator=(const PlainPeer&) = delete;

  uint16_t port() const { return port_; }
  // What the peer received, once the client has gone.
  std::string received() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // Accepts exactly one connection. Close shuts it at once; Text greets and then records; Nothing
  // only records.
  void serve() {
    const SOCKET s = ::accept(listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    if (answer_ == Answer::Close) {
      ::closesocket(s);
      return;
    }
    if (answer_ == Answer::Text) {
      // sizeof greeting - 1 leaves out the terminating NUL.
      const char greeting[] = "220 plain service ready\r\n";
      ::send(s, greeting, sizeof greeting - 1, 0);
    }
    char buffer[4096];
    while (!stop_) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s, &set);
      // The 50 ms timeout makes the loop check stop_ at least that often. Winsock ignores select's
      // first argument.
      timeval tv{0, 50000};
      if (::select(0, &set, nullptr, nullptr, &tv) <= 0) continue;
      const int n = ::recv(s, buffer, sizeof buffer, 0);
      // Zero means the client closed; below zero is an error. Either one ends the recording.
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    ::closesocket(s);
  }

  Answer answer_;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  // Atomic because the test's thread writes it while serve reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string received_;
};

TEST_F(WineTls, APeerThatSpeaksNoTls) {
  for (auto answer : {PlainPeer::Answer::Text, PlainPeer::Answer::Close}) {
    const bool text = answer == PlainPeer::Answer::Text;
    SCOPED_TRACE(text ? "a text greeting" : "closed at once");
    PlainPeer peer(answer);
    Session session;
    open(session, peer.port(), Options{});
    EXPECT_EQ(session.tls, nullptr);
    EXPECT_EQ(session.failure, TlsFailure::NotTls) << session.detail;
    EXPECT_NE(std::strstr(session.detail, text ? "no TLS record" : "closed"), nullptr) << session.detail;
    // The client socket is closed here so the peer's recv sees the end and received() can return.
    // kNoSocket keeps the destructor from closing it again.
    plat_closesocket(session.socket);
    session.socket = kNoSocket;
    // All it got was the client's hello: a TLS handshake record.
    const std::string got = peer.received();
    if (text) {
      ASSERT_GE(got.size(), 5u);
      // 0x16 is the TLS handshake record type and 0x03 the major version. Bytes 3 and 4 hold the
      // record's length, high byte first, so a size of exactly 5 + length means one ClientHello
      // arrived and nothing followed.
      EXPECT_EQ(got[0], 0x16);
      EXPECT_EQ(got[1], 0x03);
      const std::size_t record = 5u + (static_cast<uint8_t>(got[3]) << 8 | static_cast<uint8_t>(got[4]));
      EXPECT_EQ(got.size(), record) << "bytes after the client's hello";
    }
  }
}

TEST_F(WineTls, ASilentPeerRunsOutTheHandshakeTime) {
  PlainPeer peer(PlainPeer::Answer::Nothing);
  Session session;
  const auto start = std::chrono::steady_clock::now();
  // The limit is 1500 ms, and the detail text reports it as "2 s". The elapsed-time check allows
  // 100 ms less than the limit.
  open(session, peer.port(), Options{}, 1500);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(session.tls, nullptr);
  EXPECT_EQ(session.failure, TlsFailure::Timeout) << session.detail;
  EXPECT_STREQ(session.detail, "no handshake within 2 s");
  EXPECT_GE(took, std::chrono::milliseconds(1400));
}

TEST_F(WineTls, FilesThatCannotBeUsedStopItBeforeAnyByteIsSent) {
  const std::string missing = fixture_file("missing.pem");
  // pin.txt holds no certificate, so it serves as a CA file that cannot give one.
  const std::string no_certificate = fixture_file("pin.txt");
  const std::string key = fixture_file("client.key");
  const std::string cert = fixture_file("client.pem");
  struct Case {
    const char* what;
    std::string ca, cert, key, name;
    TlsFailure failure;
    const char* words;
  };
  // In the key case the certificate file is given as the key, so that file has no key in it. An
  // empty name is refused as NameMismatch before anything is sent.
  const Case cases[] = {
      {"missing CA file", missing, "", "", "localhost", TlsFailure::BadClientFiles, "cannot be read"},
      {"CA file without a certificate", no_certificate, "", "", "localhost", TlsFailure::BadClientFiles,
       "no certificate"},
      {"missing client certificate", fixture_file("ca.pem"), missing, key, "localhost", TlsFailure::BadClientFiles,
       "client certificate"},
      {"key file without a key", fixture_file("ca.pem"), cert, cert, "localhost", TlsFailure::BadClientFiles,
       "client key"},
      {"no name to verify", fixture_file("ca.pem"), "", "", "", TlsFailure::NameMismatch, "no name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlainPeer peer(PlainPeer::Answer::Nothing);
    Options options;
    options.ca = c.ca;
    options.cert = c.cert;
    options.key = c.key;
    options.name = c.name;
    Session session;
    // The 2000 ms limit bounds a case in case a handshake did start against the silent peer.
    open(session, peer.port(), options, 2000);
    EXPECT_EQ(session.tls, nullptr);
    EXPECT_EQ(session.failure, c.failure) << session.detail;
    EXPECT_NE(std::strstr(session.detail, c.words), nullptr) << session.detail;
    plat_closesocket(session.socket);
    session.socket = kNoSocket;
    // The peer accepted the TCP connection but received no bytes, so each case stopped before the
    // handshake.
    EXPECT_EQ(peer.received(), "");
  }
}

// The server's close reads as the end of the stream.
TEST_F(WineTls, TheServersCloseReadsAsTheEnd) {
  Session session;
  open(session, port_of("good"), Options{});
  ASSERT_NE(session.tls, nullptr) << session.detail;
  // s_server's echo ends the connection on a line that starts with CLOSE.
  const std::string line = "CLOSE\n";
  ASSERT_EQ(plat_tlssend(session.tls, reinterpret_cast<const uint8_t*>(line.data()), line.size()), 6);
  uint8_t buffer[256];
  long long n = 1;
  // Up to ten reads, stopping at the first result of zero or less, since answers may arrive before
  // the close.
  for (int i = 0; i < 10 && n > 0; ++i) n = plat_tlsrecvwait(session.tls, buffer, sizeof buffer, 10000);
  EXPECT_EQ(n, 0);
  // The end persists: a later poll still gives 0, not kNothingWaiting.
  EXPECT_EQ(plat_tlsrecvwait(session.tls, buffer, sizeof buffer, 0), 0);
}

}  // namespace
