/*
 * Gives the switch's TCP connections an optional TLS layer over OpenSSL. make builds one SSL_CTX
 * and a custom BIO method whose read and write callbacks call recv and send directly on the socket
 * fd kept in each BIO, so the caller keeps the socket. accept runs the server handshake under a
 * socket time-out and clears that time-out afterwards. open_stream wraps accept: it counts and
 * logs refused handshakes and sets the session's idle time-out. The option helpers parse and
 * cross-check the --tls-* flags.
 */
#include "tls_stream.h"

#include "socket_io.h"
#include "switch_state.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>

namespace qvs {

const char kTlsHelp[] =
    "\n"
    "TLS (TCP connections; plain TCP without --tls-cert):\n"
    "  --tls-cert FILE       speak TLS (1.2 or later) with this certificate (PEM,\n"
    "                        its chain after it)\n"
    "  --tls-key FILE        the certificate's private key (PEM)\n"
    "  --tls-client-ca FILE  require a client certificate signed by a CA of FILE\n"
    "A client that does not complete the handshake within 10 s is closed.\n";

namespace {

// The handshake limit open_stream passes to accept; kTlsHelp states the same 10 s.
constexpr int kHandshakeMs = 10'000;

// The socket fd travels as the BIO's data pointer, stored in accept; this turns it back into an
// int.
int fd_of(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

// Sends with MSG_NOSIGNAL: a client gone must not raise SIGPIPE in the switch.
int bio_write(BIO* b, const char* data, int length) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(fd_of(b), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  // A socket time-out shows as EAGAIN/EWOULDBLOCK; marking it as a retry makes SSL report
  // WANT_WRITE instead of a fatal error, which accept and write_all read as "no answer in time" or
  // idle.
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* buffer, int capacity) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(fd_of(b), buffer, static_cast<std::size_t>(capacity), 0);
  // Same for reads; a zero return (the peer closed) is passed on unmarked, so SSL sees an end of
  // stream.
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// Writes go straight to send with no buffer, so a flush has nothing to do and reports success;
// every other control command answers 0.
long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* b) {
  // The BIO is ready at once; no destroy callback is set, so freeing it never closes the socket.
  BIO_set_init(b, 1);
  return 1;
}

std::string openssl_error(const std::string& what) {
  // Takes only the oldest queued error for the message and discards the rest, so a later call does
  // not report a stale one; with an empty queue `what` alone is returned.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  const char* reason = ERR_reason_error_string(e);
  return what + ": " + (reason ? reason : "failed");
}

// Sets both receive and send time-outs. For example, 10000 ms gives 10 s and 0 µs. A value of 0
// gives a zero timeval, which the socket layer treats as no time-out.
void set_timeouts(int fd, int milliseconds) {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A finished TLS session as a ByteStream; it owns the SSL, and through SSL_set_bio its BIO, but
// not the socket.
class TlsStream : public ByteStream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  ~TlsStream() override {
    SSL_shutdown(ssl_);  // best effort: the close_notify
    SSL_free(ssl_);
    // Drops whatever the shutdown queued so it does not surface in a later openssl_error on this
    // thread.
    ERR_clear_error();
  }
  bool read_exact(uint8_t* buf, std::size_t n) override {
    while (n > 0) {
      // Each call is capped at 0x40000000 bytes so the length fits SSL_read's int; the loop runs
      // until all n bytes have arrived.
      const int r = SSL_read(ssl_, buf, n > 0x40000000 ? 0x40000000 : static_cast<int>(n));
      if (r <= 0) {
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ && errno == EINTR) continue;
        // The socket's receive time-out is the idle time-out.
        if (e == SSL_ERROR_WANT_READ && (errno == EAGAIN || errno == EWOULDBLOCK)) idle_ = true;
        // Any other outcome, a clean close included, fails the read; idle_ lets the caller tell a
        // time-out from a broken connection.
        ERR_clear_error();
        return false;
      }
      buf += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  bool write_all(const uint8_t* buf, std::size_t n) override {
    while (n > 0) {
      const int r = SSL_write(ssl_, buf, n > 0x40000000 ? 0x40000000 : static_cast<int>(n));
      if (r <= 0) {
        // As in read_exact, a send time-out marks the stream idle before it fails.
        if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_WRITE && (errno == EAGAIN || errno == EWOULDBLOCK)) idle_ = true;
        ERR_clear_error();
        return false;
      }
      buf += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  bool idle() const override { return idle_; }

 private:
  SSL* ssl_;
  bool idle_ = false;
};

}  // namespace

// Owns the context and BIO method; a Context dropped by a failed make frees whatever it already
// holds.
struct TlsServer::Context {
  SSL_CTX* ctx = nullptr;
  BIO_METHOD* method = nullptr;
  ~Context() {
    SSL_CTX_free(ctx);
    BIO_meth_free(method);
  }
};

TlsServer::TlsServer(std::unique_ptr<Context> context) : context_(std::move(context)) {}
TlsServer::~TlsServer() = default;

std::unique_ptr<TlsServer> TlsServer::make(const TlsServerOptions& options, std::string& error) {
  auto c = std::make_unique<Context>();
  c->ctx = SSL_CTX_new(TLS_server_method());
  // A new source/sink BIO type; its callbacks are set just below.
  c->method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qvswitch socket");
  if (!c->ctx || !c->method) {
    error = openssl_error("TLS cannot start");
    return nullptr;
  }
  BIO_meth_set_write(c->method, bio_write);
  BIO_meth_set_read(c->method, bio_read);
  BIO_meth_set_ctrl(c->method, bio_ctrl);
  BIO_meth_set_create(c->method, bio_create);
  SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
  // IGNORE_UNEXPECTED_EOF makes a peer that closes without close_notify read as an ordinary end
  // instead of an error.
  SSL_CTX_set_options(c->ctx, SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(c->ctx, SSL_MODE_AUTO_RETRY);
  // Clients open a connection per exchange and never resume: no tickets to send.
  SSL_CTX_set_num_tickets(c->ctx, 0);
  // Each failure returns null with the reason; the unique_ptr frees what was built so far.
  if (SSL_CTX_use_certificate_chain_file(c->ctx, options.cert_file.c_str()) != 1) {
    error = openssl_error("--tls-cert " + options.cert_file);
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(c->ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(c->ctx) != 1) {
    error = openssl_error("--tls-key " + options.key_file);
    return nullptr;
  }
  if (!options.client_ca_file.empty()) {
    // The CA file serves twice: its names are sent to clients as acceptable issuers, and it is the
    // trust store for checking their certificates. On failure the names are freed here, since the
    // context takes them only at SSL_CTX_set_client_CA_list.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options.client_ca_file.c_str());
    if (!names || SSL_CTX_load_verify_locations(c->ctx, options.client_ca_file.c_str(), nullptr) != 1) {
      if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
      error = openssl_error("--tls-client-ca " + options.client_ca_file);
      return nullptr;
    }
    SSL_CTX_set_client_CA_list(c->ctx, names);
    // A client that sends no certificate fails the handshake.
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return std::unique_ptr<TlsServer>(new TlsServer(std::move(c)));
}

std::unique_ptr<ByteStream> TlsServer::accept(int fd, int timeout_ms, std::string& error) const {
  SSL* ssl = SSL_new(context_->ctx);
  BIO* bio = ssl ? BIO_new(context_->method) : nullptr;
  if (!bio) {
    SSL_free(ssl);
    error = openssl_error("TLS cannot start");
    return nullptr;
  }
  // The same BIO serves both directions; SSL_free later frees it with the SSL.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  SSL_set_bio(ssl, bio, bio);
  // A client that never finishes its handshake must not hold the thread.
  set_timeouts(fd, timeout_ms);
  const int r = SSL_accept(ssl);
  // Cleared at once, whatever the result; open_stream sets the session's idle time-out afterwards.
  set_timeouts(fd, 0);
  if (r != 1) {
    const int e = SSL_get_error(ssl, r);
    // On this blocking socket a WANT_READ or WANT_WRITE comes from the retry flags bio_read and
    // bio_write set on a time-out or interrupt, so it is reported as no answer in time.
    error = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? "TLS handshake: no answer in time"
                                                                   : openssl_error("TLS handshake");
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  return std::make_unique<TlsStream>(ssl);
}

std::unique_ptr<ByteStream> open_stream(SwitchState& state, int fd, int id, const std::string& peer) {
  // Without TLS the socket itself is the stream.
  if (!state.tls) return std::make_unique<SocketStream>(fd);
  std::string error;
  auto stream = state.tls->accept(fd, kHandshakeMs, error);
  if (!stream) {
    // Counted under the state mutex through note, which also wakes the threads waiting on
    // `changed`.
    state.note([&] { ++state.tls_refused; });
    state.log.event("tls-refused", {{"conn", id}, {"peer", peer}, {"reason", error}});
    return nullptr;
  }
  // The handshake had a time-out of its own; the session has the idle one.
  if (state.config.idle_timeout_seconds > 0) tcp_set_idle_timeout(fd, state.config.idle_timeout_seconds);
  return stream;
}

int take_tls_option(int argc, char** argv, int& i, TlsServerOptions& options, std::string& error) {
  const std::string a = argv[i];
  std::string* into = a == "--tls-cert"        ? &options.cert_file
                      : a == "--tls-key"       ? &options.key_file
                      : a == "--tls-client-ca" ? &options.client_ca_file
                                               : nullptr;
  // For argv {"qvswitch", "--tls-cert", "a.pem"} and i = 1: cert_file becomes "a.pem", i becomes
  // 2, and the result is 1. With argc 2 instead, the result is -1.
  if (!into) return 0;
  if (i + 1 >= argc) {
    error = a + " needs a value";
    return -1;
  }
  *into = argv[++i];
  return 1;
}

std::string check_tls_options(const TlsServerOptions& options) {
  // A certificate without its key, or a key alone, is refused. So is a client CA without a
  // certificate.
  if (options.cert_file.empty() != options.key_file.empty()) return "--tls-cert and --tls-key go together";
  if (!options.client_ca_file.empty() && options.cert_file.empty())
    return "--tls-client-ca needs --tls-cert and --tls-key";
  return "";
}

}  // namespace qvs
