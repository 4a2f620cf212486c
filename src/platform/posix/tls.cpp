// POSIX back end of the TLS session: OpenSSL over the connected socket.
//
// The socket is made non-blocking for the session's life and every wait is a
// poll(), so that a peer that stops in the middle of a record can hold a read
// no longer than the caller's wait, and the handshake no longer than its time.
// Bytes go through a BIO of our own that sends with MSG_NOSIGNAL: OpenSSL's
// socket BIO writes with write(), which would raise SIGPIPE in the host when
// the switch is gone.
#include "platform/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

struct PlatTls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO_METHOD* method = nullptr;  // owned here: no process-wide state
  int fd = -1;

  ~PlatTls() {
    SSL_free(ssl);  // frees the BIO it holds
    SSL_CTX_free(ctx);
    BIO_meth_free(method);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

int fd_of(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

int bio_write(BIO* b, const char* data, int length) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(fd_of(b), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* buffer, int capacity) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(fd_of(b), buffer, static_cast<std::size_t>(capacity), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bio_ctrl(BIO*, int command, long, void*) {
  // Flushing is all OpenSSL asks of a socket; every other control is unknown here.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv socket");
  if (!m) return nullptr;
  BIO_meth_set_write(m, bio_write);
  BIO_meth_set_read(m, bio_read);
  BIO_meth_set_ctrl(m, bio_ctrl);
  BIO_meth_set_create(m, bio_create);
  return m;
}

// Waits for the socket as OpenSSL asked (`error` is SSL_get_error's answer)
// until the deadline: 1 ready, 0 time out, -1 failure.
int wait_for(int fd, int error, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{};
    p.fd = fd;
    p.events = error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    const int n = ::poll(&p, 1, left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    return (p.revents & POLLNVAL) ? -1 : 1;
  }
}

// Blocking waits (sends): as long as it takes.
int wait_ever(int fd, int error) {
  for (;;) {
    pollfd p{};
    p.fd = fd;
    p.events = error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    const int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p.revents & POLLNVAL)) return -1;
    return 1;
  }
}

void say(char* detail, std::size_t size, const char* text) {
  if (detail && size > 0) std::snprintf(detail, size, "%s", text);
}

// The text of OpenSSL's first queued error (and the queue emptied).
void openssl_text(char* out, std::size_t size, const char* otherwise) {
  const unsigned long e = ERR_peek_error();
  if (e == 0) {
    say(out, size, otherwise);
  } else {
    const char* reason = ERR_reason_error_string(e);
    say(out, size, reason ? reason : otherwise);
  }
  ERR_clear_error();
}

bool is_directory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_ip_address(const char* text) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, text, bytes) == 1 || ::inet_pton(AF_INET6, text, bytes) == 1;
}

// The CA store, the client's own certificate and the protocol floor.
TlsFailure prepare_context(SSL_CTX* ctx, const PlatTlsOptions& o, char* detail, std::size_t size) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes without close_notify reads as closed, not as an error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  const bool has_ca = o.ca_file && o.ca_file[0] != '\0';
  const int loaded = !has_ca                    ? SSL_CTX_set_default_verify_paths(ctx)
                     : is_directory(o.ca_file) ? SSL_CTX_load_verify_locations(ctx, nullptr, o.ca_file)
                                               : SSL_CTX_load_verify_locations(ctx, o.ca_file, nullptr);
  if (loaded != 1) {
    char why[160];
    openssl_text(why, sizeof why, "cannot be read");
    std::snprintf(detail, size, "CA %s: %s", has_ca ? o.ca_file : "(the system's store)", why);
    return TlsFailure::BadClientFiles;
  }
  const bool has_cert = o.cert_file && o.cert_file[0] != '\0';
  const bool has_key = o.key_file && o.key_file[0] != '\0';
  if (has_cert || has_key) {
    const char* cert = has_cert ? o.cert_file : o.key_file;
    const char* key = has_key ? o.key_file : o.cert_file;
    char why[160];
    if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) {
      openssl_text(why, sizeof why, "cannot be read");
      std::snprintf(detail, size, "client certificate %s: %s", cert, why);
      return TlsFailure::BadClientFiles;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      openssl_text(why, sizeof why, "cannot be read");
      std::snprintf(detail, size, "client key %s: %s", key, why);
      return TlsFailure::BadClientFiles;
    }
  }
  return TlsFailure::None;
}

// What a failed certificate check was.
TlsFailure verify_failure(long result) {
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return TlsFailure::NameMismatch;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return TlsFailure::Expired;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_INVALID_CA:
      return TlsFailure::UnknownAuthority;
    default:
      return TlsFailure::Other;
  }
}

// A handshake that failed for a cause other than the certificate: the peer
// answered with bytes that are no TLS record, or closed.
bool peer_speaks_no_tls(unsigned long e, int ssl_error) {
  if (e == 0) return ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN;
  if (ERR_GET_LIB(e) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(e)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
    case SSL_R_UNEXPECTED_RECORD:
    case SSL_R_UNEXPECTED_MESSAGE:
    case SSL_R_BAD_RECORD_TYPE:
    case SSL_R_WRONG_SSL_VERSION:
      return true;
    default:
      return false;
  }
}

// The SHA-256 of the server's SubjectPublicKeyInfo, base64 as a pin writes it.
bool public_key_pin(SSL* ssl, char* out, std::size_t size) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) return false;
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (n <= 0) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  const bool hashed = EVP_Digest(der, static_cast<std::size_t>(n), digest, &digest_size, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!hashed || size < 4 * ((digest_size + 2) / 3) + 1) return false;
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, static_cast<int>(digest_size));
  return true;
}

// The pin text may hold several pins, "sha256//A;sha256//B"; any one matches.
// The base64 padding ('=') is left out of the comparison: a settings file's
// value ends at its first '=' after the key's.
bool pin_matches(const char* pins, const char* key) {
  std::size_t key_size = std::strlen(key);
  while (key_size > 0 && key[key_size - 1] == '=') --key_size;
  static constexpr char kPrefix[] = "sha256//";
  constexpr std::size_t kPrefixSize = sizeof kPrefix - 1;
  const char* p = pins;
  while (*p != '\0') {
    while (*p == ' ' || *p == ';') ++p;
    const char* end = std::strchr(p, ';');
    if (!end) end = p + std::strlen(p);
    const char* last = end;
    while (last > p && (last[-1] == '=' || last[-1] == ' ')) --last;
    if (static_cast<std::size_t>(last - p) == key_size + kPrefixSize && std::strncmp(p, kPrefix, kPrefixSize) == 0 &&
        std::strncmp(p + kPrefixSize, key, key_size) == 0)
      return true;
    p = end;
  }
  return false;
}

}  // namespace

PlatTls* plat_tlsopen(PlatformSeams& /*seams*/, PlatSocket s, const PlatTlsOptions& options, uint32_t timeout_ms,
                      TlsFailure* failure, char* detail, std::size_t detail_size) {
  TlsFailure ignored;
  if (!failure) failure = &ignored;
  *failure = TlsFailure::Other;
  char scratch[1];
  if (!detail || detail_size == 0) {
    detail = scratch;
    detail_size = sizeof scratch;
  }
  detail[0] = '\0';
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  ERR_clear_error();

  auto* t = new (std::nothrow) PlatTls;
  if (!t) {
    say(detail, detail_size, "out of memory");
    return nullptr;
  }
  t->fd = static_cast<int>(s);
  const int flags = ::fcntl(t->fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(t->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    say(detail, detail_size, "the socket cannot be made non-blocking");
    delete t;
    return nullptr;
  }
  t->ctx = SSL_CTX_new(TLS_client_method());
  t->method = socket_method();
  if (!t->ctx || !t->method) {
    openssl_text(detail, detail_size, "TLS cannot start");
    delete t;
    return nullptr;
  }
  const TlsFailure files = prepare_context(t->ctx, options, detail, detail_size);
  if (files != TlsFailure::None) {
    *failure = files;
    delete t;
    return nullptr;
  }
  t->ssl = SSL_new(t->ctx);
  BIO* bio = t->ssl ? BIO_new(t->method) : nullptr;
  if (!bio) {
    openssl_text(detail, detail_size, "TLS cannot start");
    delete t;
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(t->fd)));
  SSL_set_bio(t->ssl, bio, bio);

  const char* name = options.server_name ? options.server_name : "";
  const bool address = is_ip_address(name);
  if (name[0] != '\0' && !address) SSL_set_tlsext_host_name(t->ssl, name);
  if (options.verify) {
    SSL_set_verify(t->ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(t->ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int named = address ? X509_VERIFY_PARAM_set1_ip_asc(param, name) : X509_VERIFY_PARAM_set1_host(param, name, 0);
    if (named != 1 || name[0] == '\0') {
      std::snprintf(detail, detail_size, "no name to verify the certificate against");
      *failure = TlsFailure::NameMismatch;
      delete t;
      return nullptr;
    }
  } else {
    SSL_set_verify(t->ssl, SSL_VERIFY_NONE, nullptr);
  }

  for (;;) {
    const int r = SSL_connect(t->ssl);
    if (r == 1) break;
    const int error = SSL_get_error(t->ssl, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      const int ready = wait_for(t->fd, error, deadline);
      if (ready == 1) continue;
      *failure = ready == 0 ? TlsFailure::Timeout : TlsFailure::Other;
      if (ready == 0)
        std::snprintf(detail, detail_size, "no handshake within %u s", (timeout_ms + 999) / 1000);
      else
        say(detail, detail_size, "the socket failed");
      delete t;
      return nullptr;
    }
    const long verified = SSL_get_verify_result(t->ssl);
    const unsigned long e = ERR_peek_error();
    if (verified != X509_V_OK) {
      *failure = verify_failure(verified);
      say(detail, detail_size, X509_verify_cert_error_string(verified));
      ERR_clear_error();
    } else if (peer_speaks_no_tls(e, error)) {
      *failure = TlsFailure::NotTls;
      if (e == 0)
        say(detail, detail_size, "the peer closed the connection during the handshake");
      else
        openssl_text(detail, detail_size, "not a TLS answer");
    } else {
      *failure = TlsFailure::Other;
      openssl_text(detail, detail_size, "the handshake failed");
    }
    delete t;
    return nullptr;
  }

  if (options.pin && options.pin[0] != '\0') {
    char key[64] = "";
    if (!public_key_pin(t->ssl, key, sizeof key) || !pin_matches(options.pin, key)) {
      *failure = TlsFailure::PinMismatch;
      std::snprintf(detail, detail_size, "the server's key is sha256//%s", key);
      SSL_shutdown(t->ssl);
      delete t;
      return nullptr;
    }
  }
  *failure = TlsFailure::None;
  std::snprintf(detail, detail_size, "%s, %s", SSL_get_version(t->ssl), SSL_get_cipher_name(t->ssl));
  return t;
}

long long plat_tlssend(PlatTls* tls, const uint8_t* data, std::size_t length) {
  if (!tls) return -1;
  std::size_t sent = 0;
  while (sent < length) {
    // One SSL_write takes at most INT_MAX bytes; larger pieces go in turns.
    const std::size_t piece = std::min<std::size_t>(length - sent, 1u << 30);
    const int r = SSL_write(tls->ssl, data + sent, static_cast<int>(piece));
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    const int error = SSL_get_error(tls->ssl, r);
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && wait_ever(tls->fd, error) == 1) continue;
    ERR_clear_error();
    return -1;
  }
  return static_cast<long long>(sent);
}

long long plat_tlsrecvwait(PlatTls* tls, uint8_t* buffer, std::size_t capacity, uint32_t milliseconds) {
  if (!tls) return -1;
  if (capacity == 0) return kNothingWaiting;
  const int want = capacity > 0x7fffffff ? 0x7fffffff : static_cast<int>(capacity);
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const int r = SSL_read(tls->ssl, buffer, want);
    if (r > 0) return r;
    const int error = SSL_get_error(tls->ssl, r);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      const int ready = wait_for(tls->fd, error, deadline);
      if (ready == 1) continue;
      if (ready == 0) return kNothingWaiting;
    }
    ERR_clear_error();
    return -1;
  }
}

void plat_tlsclose(PlatTls* tls) {
  if (!tls) return;
  // Best effort: a close_notify into the socket's buffer, no wait for the answer.
  if (tls->ssl && SSL_is_init_finished(tls->ssl)) SSL_shutdown(tls->ssl);
  ERR_clear_error();
  delete tls;
}
