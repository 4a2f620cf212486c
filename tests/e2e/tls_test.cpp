// TLS on the TCP transport, against real terminators: stunnel in front of a
// plain switch, and the switch's own TLS (also checked with openssl s_client).
// The certificates are made with the openssl command when the tests start: a
// test CA, a server certificate for localhost and 127.0.0.1, an expired one,
// one for another name, a second CA that signed none of them, and a client
// certificate. Refused sessions are checked for their own code and text, and
// against a peer that records every byte it received.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/child_process.h"
#include "support/json_lite.h"
#include "diag/error_codes.h"
#include "e2e_support.h"
#include "socket_io.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The program's full path when it is on PATH, else empty.
std::string find_program(const std::string& name) {
  // With PATH unset, the search falls back to /usr/bin and /bin.
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The <= lets an empty last entry, as after a trailing colon, still be tried. For "/a:/b": start
  // 0, end 2 gives "/a/name"; start 3, end 5 gives "/b/name"; start becomes 6 and the loop ends.
  while (start <= dirs.size()) {
    // find returns npos for the last entry, and min turns that into the string's end.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Runs a shell command: its standard output, and whether it exited 0.
std::pair<bool, std::string> shell(const std::string& command) {
  std::string out;
  // popen captures standard output only; callers add 2>&1 to capture error text as well.
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {false, out};
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  // Success means a normal exit with status 0; a death by signal counts as failure.
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, out};
}

// The certificates of the whole test program, made once.
struct Certs {
  fs::path dir;
  // Empty when every step and the pin were made.
  std::string error;  // why they could not be made
  fs::path ca, other_ca, server, server_key, expired, other_name, client, client_key;
  // Has the form "sha256//" plus base64 of the SHA-256 of the server key's DER public key.
  std::string pin;  // sha256//... of the server key
};

const Certs& certs() {
  // A function-local static is built once, on the first call, and every later test sees the same
  // result, a failure included.
  static const Certs made = [] {
    Certs c;
    // The process id in the directory name keeps concurrent test programs apart; remove_all clears
    // whatever an earlier run left under the same name.
    c.dir = fs::path(testing::TempDir()) / ("qv_tls_certs_" + std::to_string(::getpid()));
    fs::remove_all(c.dir);
    fs::create_directories(c.dir / "db");
    auto at = [&](const char* name) { return c.dir / name; };
    c.ca = at("ca.pem");
    c.other_ca = at("other_ca.pem");
    c.server = at("server.pem");
    c.server_key = at("server.key");
    c.expired = at("expired.pem");
    c.other_name = at("other_name.pem");
    c.client = at("client.pem");
    c.client_key = at("client.key");
    // openssl ca needs an empty index file and a serial file to start from.
    std::ofstream(at("db/index")).flush();
    std::ofstream(at("db/serial")) << "01\n";
    std::ofstream(at("ca.cnf")) << "[ca]\ndefault_ca = test\n[test]\ndatabase = db/index\nserial = db/serial\n"
                                   "new_certs_dir = db\ndefault_md = sha256\npolicy = any\ncopy_extensions = copy\n"
                                   "unique_subject = no\n[any]\ncommonName = supplied\n";
    std::ofstream(at("localhost.ext")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    std::ofstream(at("other.ext")) << "subjectAltName=DNS:other.example\n";
    std::ofstream(at("client.ext")) << "extendedKeyUsage=clientAuth\n";
    // Unencrypted P-256 keys (-nodes), so no step asks for a passphrase.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Both CAs are self-signed for 3 days. Server, expired and other-name certificates all come
    // from the one server.csr, so they share server.key, which is why every server certificate is
    // paired with server_key. openssl ca is used for the expired certificate because it takes
    // explicit start and end dates in the past.
    const std::string steps[] = {
        "openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 3 -subj '/CN=qv test CA'",
        "openssl req -x509" + key + " -keyout other_ca.key -out other_ca.pem -days 3 -subj '/CN=qv other CA'",
        "openssl req" + key + " -keyout server.key -out server.csr -subj '/CN=localhost'",
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 -extfile localhost.ext"
        " -out server.pem",
        "openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in server.csr -extfile localhost.ext"
        " -startdate 20200101000000Z -enddate 20200201000000Z -out expired.pem",
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 -extfile other.ext"
        " -subj '/CN=other.example' -out other_name.pem",
        "openssl req" + key + " -keyout client.key -out client.csr -subj '/CN=SRC00001'",
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 -extfile client.ext"
        " -out client.pem",
    };
    // Each step runs inside c.dir; the first failing step stops the rest and records the step and
    // its output.
    for (const std::string& step : steps) {
      const auto [ok, out] = shell("cd '" + c.dir.string() + "' && " + step + " 2>&1");
      if (!ok) {
        c.error = step + ": " + out;
        return c;
      }
    }
    // The shell reports only the last command's status for a pipeline, so a failure in an earlier
    // stage may leave ok true with an empty or partial pin.
    const auto [ok, pin] = shell("cd '" + c.dir.string() +
                                 "' && openssl pkey -in server.key -pubout -outform der"
                                 " | openssl dgst -sha256 -binary | openssl enc -base64");
    if (!ok) c.error = "the pin of server.key: " + pin;
    // Only the text up to the first newline is kept, which drops the newline openssl enc ends
    // with.
    c.pin = "sha256//" + pin.substr(0, pin.find('\n'));
    return c;
  }();
  return made;
}

// A plain TCP peer that records every byte it receives; it may answer with
// bytes of its own once something came, or say nothing at all.
class Recorder {
 public:
  // Port 0 lets the system choose, and tcp_listen fills port_ with the chosen port. The thread
  // starts only after that.
  explicit Recorder(std::string answer = "") : answer_(std::move(answer)) {
    std::string error;
    listeners_ = qvs::tcp_listen("127.0.0.1", 0, port_, error);
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is set first. Shutting down the listeners wakes tcp_accept, and shutting down the client
  // (under the lock) wakes recv; the listeners are closed only after join, so run never uses a
  // closed descriptor.
  ~Recorder() {
    stop_ = true;
    for (int fd : listeners_) qvs::tcp_shutdown(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (client_ >= 0) qvs::tcp_shutdown(client_);
    }
    thread_.join();
    for (int fd : listeners_) qvs::tcp_close(fd);
  }
  uint16_t port() const { return port_; }
  // Returns a copy taken under the lock, so callers can read while the thread is still appending.
  Bytes received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  int connections() const { return connections_; }

 private:
  // Serves one connection at a time. A negative fd, as once the destructor shuts the listeners
  // down, ends the thread.
  void run() {
    while (!stop_) {
      int resource_error = 0;
      const int fd = qvs::tcp_accept(listeners_, resource_error);
      if (fd < 0) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        client_ = fd;
        ++connections_;
      }
      bool answered = false;
      uint8_t buf[4096];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // 0 means the peer closed; a negative value means an error or the destructor's shutdown.
        if (n <= 0) break;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          bytes_.insert(bytes_.end(), buf, buf + n);
        }
        // With a non-empty answer, the answer is written once per connection, after its first
        // bytes arrive.
        if (!answer_.empty() && !answered) {
          answered = true;
          qvs::tcp_write_all(fd, reinterpret_cast<const uint8_t*>(answer_.data()), answer_.size());
        }
      }
      // client_ is reset under the lock before the close, so the destructor never shuts down a
      // descriptor that is already closed.
      std::lock_guard<std::mutex> lock(mutex_);
      client_ = -1;
      qvs::tcp_close(fd);
    }
  }

  std::string answer_;
  std::vector<int> listeners_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Bytes bytes_;
  int client_ = -1;
  // Atomic, because connections() reads it without the lock.
  std::atomic<int> connections_{0};
};

// A port nobody listens on at the moment.
uint16_t free_port() {
  uint16_t port = 0;
  std::string error;
  // The listener is closed at once, so the port is only free at that moment and another process
  // may take it; Stunnel therefore retries with a fresh port.
  for (int fd : qvs::tcp_listen("127.0.0.1", 0, port, error)) qvs::tcp_close(fd);
  return port;
}

// stunnel in server mode: TLS on its own port, plain TCP to the backend.
class Stunnel {
 public:
  Stunnel(const fs::path& dir, uint16_t backend, const fs::path& cert, const fs::path& key) {
    // The stunnel4 name is preferred; without either program, an empty path reaches spawn and the
    // tunnel never becomes ready.
    const std::string program = find_program("stunnel4").empty() ? find_program("stunnel") : find_program("stunnel4");
    // Up to five tries, each on a newly chosen port.
    for (int tries = 0; tries < 5 && !ready_; ++tries) {
      port_ = free_port();
      const fs::path conf = dir / ("stunnel_" + std::to_string(port_) + ".conf");
      // With foreground set, the spawned process is stunnel itself, so pid_ is the one to signal
      // and wait for.
      std::ofstream(conf) << "foreground = yes\npid =\ndebug = 3\n[qv]\naccept = 127.0.0.1:" << port_
                          << "\nconnect = 127.0.0.1:" << backend << "\ncert = " << cert.string()
                          << "\nkey = " << key.string() << "\n";
      pid_ = child::spawn(program, {conf.string()}, {}, (dir / "stunnel.out").string());
      // A failed spawn ends all tries, with ready_ false.
      if (pid_ <= 0) return;
      // Ready once its port takes a connection (the probe closes before any
      // handshake, so the backend never sees it).
      for (int i = 0; i < 100 && !ready_; ++i) {
        int status = 0;
        // A stunnel that has already exited (for example, because its port was taken) is reaped
        // here, and the next try picks another port.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        const int fd = qvs::tcp_connect(port_);
        if (fd >= 0) {
          qvs::tcp_close(fd);
          ready_ = true;
        } else {
          std::this_thread::sleep_for(50ms);
        }
      }
      // A stunnel that never took a connection is stopped before the next try.
      if (!ready_) stop();
    }
  }
  ~Stunnel() { stop(); }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  void stop() {
    // pid_ is set to -1 afterwards, so the destructor's call after an earlier stop does nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    child::wait_all({pid_}, std::chrono::steady_clock::now() + 5s);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

class Tls : public SwitchFixture {
 protected:
  void SetUp() override {
    // The first test to reach this line triggers certs(), so making the certificates happens
    // inside the first test's SetUp, and a failure there fails every test.
    if (find_program("openssl").empty()) GTEST_SKIP() << "no openssl command";
    ASSERT_TRUE(certs().error.empty()) << certs().error;
    SwitchFixture::SetUp();
  }
  bool have_stunnel() const { return !find_program("stunnel4").empty() || !find_program("stunnel").empty(); }

  void start_switch() {
    sw_ = std::make_unique<qvs::QvSwitch>(config_);
    std::string error;
    ASSERT_TRUE(sw_->start(&error)) << error;
  }
  // The library set up for `port` with the [IP] section's TLS lines.
  void start_tls(uint16_t port, const std::string& tls_lines) {
    // The TLS lines are appended after settings_text, so they land in the section that text ends
    // with. Before a second call, the library must be ended and reset, as the tests do with qv_end
    // and reset_library.
    std::ofstream(qvdir_ / "qvbroker.ini") << settings_text(port) << tls_lines;
    ::setenv("QVDIR", qvdir_.c_str(), 1);
    qv_setchat(chat);
    ASSERT_EQ(qv_init(), 0);
  }
  static std::string verified_by(const fs::path& ca) { return "tls=y\ntlscafile=" + ca.string() + "\n"; }

  // Messages and files of several sizes to the switch's mailbox and back,
  // byte for byte.
  void round_trips() {
    // Sizes 1, 4097, 1048579 and 5242880 bytes; the message is seeded with its size and the file
    // with size + 1, so the two differ.
    for (const std::size_t size : {std::size_t{1}, std::size_t{4097}, (std::size_t{1} << 20) + 3,
                                   std::size_t{5} << 20}) {
      SCOPED_TRACE("size " + std::to_string(size));
      const Bytes message = pattern(size, static_cast<uint32_t>(size));
      ASSERT_EQ(send_document(message, 1, 1), 0) << qv_errormsg();
      expect_stored_reply();
      ASSERT_EQ(send_fetch(1, 1), 0) << qv_errormsg();
      // Sixteen spare bytes filled with 0xEE, so a wrong count shows after the resize.
      Bytes back(size + 16, 0xEE);
      unsigned received = 0, reference = 0;
      ASSERT_EQ(qv_get(back.data(), static_cast<unsigned>(back.size()), &received, &reference), 0) << qv_errormsg();
      back.resize(received);
      EXPECT_TRUE(back == message);
      // The acknowledgement confirms the delivery; the next request connects afresh.
      EXPECT_EQ(qv_disconnect(), 0);

      const Bytes file = pattern(size, static_cast<uint32_t>(size) + 1);
      const fs::path source = scratch_->path() / "outgoing.bin";
      write_file(source, file);
      ASSERT_EQ(qv_sendfile(source.c_str(), 0, 0, nullptr, nullptr, kSource, 5, 0, "file"), 0) << qv_errormsg();
      expect_stored_reply();
      ASSERT_EQ(send_fetch(0, 0), 0) << qv_errormsg();
      char path[kSavePathSize] = {};
      const std::string target = (save_ / "back.bin").string();
      // Here getfile gets a full file path rather than a directory; the copy needs target.size() +
      // 1 <= kSavePathSize.
      std::memcpy(path, target.c_str(), target.size() + 1);
      ASSERT_EQ(qv_getfile(path, nullptr, nullptr, nullptr), 0) << qv_errormsg();
      EXPECT_TRUE(read_file(target) == file);
      // Removed so the next size's getfile cannot be satisfied by an earlier file.
      fs::remove(target);
      EXPECT_EQ(qv_disconnect(), 0);
    }
    // The last delivery leaves the inbox once the switch has read the acknowledgement.
    EXPECT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.documents(kSource).empty(); }, 5000));
  }

  // Matches an event by exact level and any part of its text; the tests use level 2 for the
  // session, 3 for the warning and 8 for errors.
  bool saw_event(int level, const std::string& piece) const {
    for (const auto& e : chat_log.events)
      if (e.first == level && e.second.find(piece) != std::string::npos) return true;
    return false;
  }
};

TEST_F(Tls, ThroughStunnelInFrontOfAPlainSwitchEveryByteComesBack) {
  if (!have_stunnel()) GTEST_SKIP() << "no stunnel";
  start_switch();
  Stunnel tunnel(scratch_->path(), sw_->port(), certs().server, certs().server_key);
  ASSERT_TRUE(tunnel.ready());
  // The library speaks TLS to stunnel and stunnel speaks plain TCP to the switch; no server name
  // is set, so the session event names 127.0.0.1.
  start_tls(tunnel.port(), verified_by(certs().ca));
  round_trips();
  EXPECT_TRUE(saw_event(2, "TLS session with 127.0.0.1: TLSv1.")) << "the session's event";
}

TEST_F(Tls, ThroughTheSwitchsOwnTlsEveryByteComesBack) {
  // Certificate, key, and a CA for client certificates; the empty CA means none is asked for.
  config_.tls = {certs().server.string(), certs().server_key.string(), ""};
  start_switch();
  start_tls(sw_->port(), verified_by(certs().ca) + "tlsservername=localhost\n");
  round_trips();
  EXPECT_TRUE(saw_event(2, "TLS session with localhost: TLSv1."));
  EXPECT_EQ(sw_->tls_refused(), 0);
}

TEST_F(Tls, OpensslClientVerifiesTheSwitchAndIsRefusedBelowTls12) {
  config_.tls = {certs().server.string(), certs().server_key.string(), ""};
  start_switch();
  const std::string connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(sw_->port()) +
                              " -CAfile '" + certs().ca.string() + "' -verify_return_error -brief";
  // Input from /dev/null makes s_client end right after the handshake; -verify_return_error turns
  // a failed check into a non-zero exit.
  const auto [ok, out] = shell(connect + " -verify_hostname localhost < /dev/null 2>&1");
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
  const auto [ip_ok, ip_out] = shell(connect + " -verify_ip 127.0.0.1 -tls1_2 < /dev/null 2>&1");
  EXPECT_TRUE(ip_ok) << ip_out;
  EXPECT_NE(ip_out.find("Protocol version: TLSv1.2"), std::string::npos) << ip_out;
  // A session forced down to TLS 1.1 must fail.
  const auto [old_ok, old_out] = shell(connect + " -tls1_1 < /dev/null 2>&1");
  EXPECT_FALSE(old_ok) << old_out;
}

TEST_F(Tls, ASwitchThatAsksForClientCertificatesServesOnlyHostsThatHaveOne) {
  // With the third field set, the switch asks for a client certificate signed by the test CA.
  config_.tls = {certs().server.string(), certs().server_key.string(), certs().ca.string()};
  start_switch();
  const std::string base = verified_by(certs().ca);
  // TLS 1.3 ends the client's handshake before the switch checks the client's
  // certificate: the refusal shows at the first read, and the switch reads
  // nothing of the request.
  start_tls(sw_->port(), base);
  const Bytes message = pattern(100);
  const int sent = send_document(message, 1, 0);
  unsigned received = 0, reference = 0;
  uint8_t none[1];
  // The refusal may surface at the send or at the first get; got holds whichever failed first.
  const int got = sent == 0 ? qv_get(none, sizeof none, &received, &reference) : sent;
  EXPECT_NE(got, 0) << qv_errormsg();
  EXPECT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.tls_refused() >= 1; }, 5000));
  EXPECT_TRUE(sw_->requests().empty());
  qv_end();
  // The library is ended and reset, so start_tls can load the settings with the client certificate
  // afresh.
  reset_library();

  start_tls(sw_->port(), base + "tlscertfile=" + certs().client.string() + "\ntlskeyfile=" +
                             certs().client_key.string() + "\n");
  round_trips();
}

// A refused session: its code and text, and not one byte of the exchange
// past the terminator.
struct Refusal {
  const char* name;
  // Picks which of the made certificates stunnel presents.
  fs::path Certs::*cert;
  std::string extra;  // more lines of [IP]
  ErrorCode code;
  const char* text;
};

class TlsRefusal : public Tls, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TlsRefusal, RefusedWithItsOwnTextBeforeAByteOfTheExchange) {
  if (!have_stunnel()) GTEST_SKIP() << "no stunnel";
  const Refusal& r = GetParam();
  Recorder backend;
  // Every server certificate pairs with server_key because all of them were made from the same
  // request.
  Stunnel tunnel(scratch_->path(), backend.port(), certs().*r.cert, certs().server_key);
  ASSERT_TRUE(tunnel.ready());
  std::string extra = r.extra;
  // "@other_ca" and "@ca" in the extra lines become the CA paths; only the first occurrence of
  // each is replaced.
  for (const auto& [mark, path] : {std::pair{"@other_ca", certs().other_ca}, std::pair{"@ca", certs().ca}})
    if (const auto at = extra.find(mark); at != std::string::npos) extra.replace(at, std::strlen(mark), path.string());
  // Without verified_by, a case with empty extra lines has no tlscafile, and the test CA is
  // unknown to the check.
  start_tls(tunnel.port(), "tls=y\n" + extra);
  const Bytes message = bytes_of("must never leave the host unprotected");
  // The send reports the general QV_ERR_COMM; the specific cause is read from the library's
  // diagnostics just below.
  EXPECT_EQ(send_document(message, 0, 0), QV_ERR_COMM);
  EXPECT_EQ(library_.client().diag.errors.error_code, r.code);
  const std::string text = qv_errormsg();
  EXPECT_NE(text.find(r.text), std::string::npos) << text;
  EXPECT_TRUE(saw_event(8, r.text)) << "the error's event";
  std::this_thread::sleep_for(200ms);  // anything stunnel passed on would be in by now
  EXPECT_TRUE(backend.received().empty()) << backend.received().size() << " bytes reached the switch's side";
}

// The lambda gives each instance its name field as the test's name suffix.
INSTANTIATE_TEST_SUITE_P(
    Causes, TlsRefusal,
    ::testing::Values(Refusal{"WrongCa", &Certs::server, "tlscafile=@other_ca\n", kErrTlsUnknownAuthority,
                              "not signed by a trusted authority"},
                      Refusal{"SystemStoreDoesNotKnowTheTestCa", &Certs::server, "", kErrTlsUnknownAuthority,
                              "not signed by a trusted authority"},
                      Refusal{"CertificateForAnotherName", &Certs::other_name, "tlscafile=@ca\n", kErrTlsNameMismatch,
                              "not for the name it was reached by"},
                      Refusal{"ServerNameAskedForIsNotTheCertificates", &Certs::server,
                              "tlscafile=@ca\ntlsservername=other.example\n", kErrTlsNameMismatch,
                              "not for the name it was reached by"},
                      Refusal{"Expired", &Certs::expired, "tlscafile=@ca\n", kErrTlsExpired,
                              "has expired or is not yet valid"},
                      Refusal{"PinOfAnotherKey", &Certs::server,
                              "tlscafile=@ca\ntlspin=sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n",
                              kErrTlsPinMismatch, "does not match the pinned key"},
                      Refusal{"PinStillCheckedWithVerificationOff", &Certs::other_name,
                              "tlsverify=n\ntlspin=sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n",
                              kErrTlsPinMismatch, "does not match the pinned key"}),
    [](const ::testing::TestParamInfo<Refusal>& refusal) { return std::string(refusal.param.name); });

TEST_F(Tls, APeerThatSpeaksPlainTcpIsRefusedAndGetsOnlyTheClientHello) {
  // Answers plain text to the ClientHello, so the library receives bytes that are not a TLS
  // record.
  Recorder peer("plain bytes, no TLS record\r\n");
  start_tls(peer.port(), verified_by(certs().ca));
  EXPECT_EQ(send_document(bytes_of("secret payload"), 0, 0), QV_ERR_COMM);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrTlsNotTls);
  EXPECT_NE(std::string(qv_errormsg()).find("does not speak TLS"), std::string::npos) << qv_errormsg();
  const Bytes got = peer.received();
  ASSERT_GE(got.size(), 5u);
  // A TLS record header starts with content type 0x16 (handshake) and major version 0x03.
  EXPECT_EQ(got[0], 0x16) << "a TLS handshake record";
  EXPECT_EQ(got[1], 0x03);
  const std::string seen(got.begin(), got.end());
  // The source id is part of the request, so finding it would mean the request went out in plain
  // text.
  EXPECT_EQ(seen.find(kSource), std::string::npos) << "the request's source id went out";
}

TEST_F(Tls, APlainSwitchIsRefusedAndStoresNothing) {
  start_switch();
  start_tls(sw_->port(), verified_by(certs().ca));
  EXPECT_EQ(send_document(bytes_of("secret payload"), 0, 0), QV_ERR_COMM);
  const int code = library_.client().diag.errors.error_code;
  // The plain switch may answer the ClientHello or wait, so either a not-TLS refusal or a time-out
  // is accepted.
  EXPECT_TRUE(code == kErrTlsNotTls || code == kErrTlsTimeout) << qv_errormsg();
  // The switch may have parsed the ClientHello as a request, but no payload may have reached it.
  EXPECT_TRUE(sw_->requests().empty() || sw_->requests().front().payload.empty());
  EXPECT_TRUE(mailbox().empty());
}

TEST_F(Tls, AHandshakeThatNeverEndsIsGivenUpWithinTheAttemptsTime) {
  Recorder silent;  // takes the ClientHello, never answers
  const uint16_t nobody = free_port();
  // The second address is a port nobody listens on, so the second attempt is refused at once and
  // the time is set by the first.
  start_tls(silent.port(), verified_by(certs().ca) + "address2=127.0.0.1\nport2=" + std::to_string(nobody) + "\n");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(send_document(bytes_of("x"), 0, 0), QV_ERR_COMM);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrTlsTimeout) << qv_errormsg();
  EXPECT_NE(std::string(qv_errormsg()).find("did not end in time"), std::string::npos);
  // The first attempt's 10 s include the handshake; the second is refused at once.
  EXPECT_LT(took, 15s);
  // Together with the bound above, this keeps the time within 9 to 15 s.
  EXPECT_GE(took, 9s);
  const Bytes got = silent.received();
  EXPECT_FALSE(got.empty()) << "the ClientHello";
  EXPECT_EQ(std::string(got.begin(), got.end()).find(kSource), std::string::npos);
}

TEST_F(Tls, VerificationOffWarnsAndConnectsToACertificateOfAnotherName) {
  config_.tls = {certs().other_name.string(), certs().server_key.string(), ""};
  start_switch();
  start_tls(sw_->port(), "tls=y\ntlsverify=n\n");
  ASSERT_EQ(send_document(bytes_of("unverified"), 0, 0), 0) << qv_errormsg();
  expect_stored_reply();
  EXPECT_TRUE(saw_event(3, "TLS verification is off")) << "the warning";
  EXPECT_EQ(mailbox().size(), 1u);
}

TEST_F(Tls, TheRightPinConnects) {
  config_.tls = {certs().server.string(), certs().server_key.string(), ""};
  start_switch();
  // The pin list puts an entry that matches no key before the server key's own pin; connecting
  // shows that a later entry in the ';'-separated list is still tried.
  start_tls(sw_->port(), verified_by(certs().ca) + "tlspin=sha256//AAAA;" + certs().pin + "\n");
  ASSERT_EQ(send_document(bytes_of("pinned"), 0, 0), 0) << qv_errormsg();
  expect_stored_reply();
}

// A host that fetched over TLS and then went silent, its session open: the
// switch closes it after the idle time-out, logs it as one, and offers the
// document it held to the next fetch.
TEST_F(Tls, ASilentTlsSessionIsClosedAtTheIdleTimeOutAndItsDocumentOfferedAgain) {
  const fs::path log = scratch_->path() / "switch.jsonl";
  config_.tls = {certs().server.string(), certs().server_key.string(), ""};
  // A two-second idle time-out and a JSON log, so the close can be waited for and read back.
  config_.idle_timeout_seconds = 2;
  config_.log = log.string();
  config_.log_format = qvs::LogFormat::Json;
  start_switch();
  const Bytes held = bytes_of("held by a silent host");
  const uint32_t ref = sw_->put_document(kSource, 300, "held.txt", held);
  const std::string tls_lines = verified_by(certs().ca) + "tlsservername=localhost\n";
  start_tls(sw_->port(), tls_lines);
  ASSERT_EQ(send_fetch(0, 0), 0) << qv_errormsg();
  // 64 bytes hold the 21-byte held document.
  Bytes back(64);
  unsigned received = 0, reference = 0;
  ASSERT_EQ(qv_get(back.data(), static_cast<unsigned>(back.size()), &received, &reference), 0) << qv_errormsg();
  ASSERT_EQ(reference, ref);
  // Delivered, not confirmed: the library keeps the session and says nothing.
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.connections_closed() == 1; }, 10000))
      << "the silent session was never closed";
  // Each log line is parsed on its own; only "closed" events are counted, and exactly one is
  // expected, for this source, with the idle reason.
  int idle_closes = 0;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto v = json_lite::Parser(line).parse();
    if (v["event"].str() != "closed") continue;
    EXPECT_EQ(v["reason"].str(), "idle time-out") << line;
    EXPECT_EQ(v["source"].str(), kSource) << line;
    ++idle_closes;
  }
  EXPECT_EQ(idle_closes, 1);
  EXPECT_EQ(sw_->tls_refused(), 0);

  qv_end();
  reset_library();
  // A fresh library with the same settings: the reference must match, because the switch offers
  // again the document that was never confirmed.
  start_tls(sw_->port(), tls_lines);
  ASSERT_EQ(send_fetch(0, 0), 0) << qv_errormsg();
  // Refilled with 0xEE, so bytes left over from the first fetch cannot pass the comparison.
  back.assign(64, 0xEE);
  ASSERT_EQ(qv_get(back.data(), static_cast<unsigned>(back.size()), &received, &reference), 0) << qv_errormsg();
  EXPECT_EQ(reference, ref) << "the held document is offered again";
  back.resize(received);
  EXPECT_TRUE(back == held);
}

TEST_F(Tls, SettingsThatCannotBeUsedStopTheOpenBeforeAnyConnection) {
  struct Case {
    std::string lines;
    ErrorCode code;
    const char* text;
  };
  // Two bad values and two missing files; each must stop the send with QV_ERR_CONFIG and name the
  // offending setting or file.
  const Case cases[] = {
      {"tls=maybe\n", kErrTlsSetting, "tls=maybe"},
      {"tls=y\ntlsverify=perhaps\n", kErrTlsSetting, "tlsverify=perhaps"},
      {"tls=y\ntlscafile=/nonexistent/ca.pem\n", kErrTlsFiles, "/nonexistent/ca.pem"},
      {"tls=y\ntlscafile=" + certs().ca.string() + "\ntlscertfile=/nonexistent/client.pem\n", kErrTlsFiles,
       "client certificate"},
  };
  // One switch serves all cases; the checks after the loop show that none of them produced a
  // request or stored a document.
  start_switch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // Every case starts from an ended and reset library, so start_tls reads that case's settings
    // alone.
    qv_end();
    reset_library();
    start_tls(sw_->port(), c.lines);
    EXPECT_EQ(send_document(bytes_of("x"), 0, 0), QV_ERR_CONFIG);
    EXPECT_EQ(library_.client().diag.errors.error_code, c.code);
    EXPECT_NE(std::string(qv_errormsg()).find(c.text), std::string::npos) << qv_errormsg();
  }
  EXPECT_TRUE(mailbox().empty());
  EXPECT_TRUE(sw_->requests().empty());
}

}  // namespace
}  // namespace e2e
