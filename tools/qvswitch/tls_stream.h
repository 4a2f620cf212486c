// TLS for the switch's TCP connections: a server certificate and key, and
// optionally a CA whose certificates clients must present. Without a
// certificate the switch speaks plain TCP.
#pragma once

#include <memory>
#include <string>

#include "byte_stream.h"

namespace qvs {

struct TlsServerOptions {
  std::string cert_file;       // PEM: the server's certificate (and its chain)
  std::string key_file;        // PEM: its private key
  std::string client_ca_file;  // PEM: clients must present a certificate it signed; empty: none asked
  bool enabled() const { return !cert_file.empty(); }
};

// The server side, made once at the start: its certificate and key loaded.
class TlsServer {
 public:
  // Null with the reason in `error` when a file cannot be read or the key
  // does not belong to the certificate.
  static std::unique_ptr<TlsServer> make(const TlsServerOptions& options, std::string& error);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // The server's handshake on the accepted, blocking socket fd, within
  // timeout_ms: the session as a stream (the socket stays the caller's), or
  // null with the reason in `error`.
  std::unique_ptr<ByteStream> accept(int fd, int timeout_ms, std::string& error) const;

 private:
  struct Context;
  explicit TlsServer(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

// When argv[i] is a TLS option, takes it and its value (advancing i) into
// `options`: 1. Not one of them: 0. A missing value: -1 with the reason.
int take_tls_option(int argc, char** argv, int& i, TlsServerOptions& options, std::string& error);
// After all options: the reason they do not go together, or empty.
std::string check_tls_options(const TlsServerOptions& options);

// The --help text of the TLS options.
extern const char kTlsHelp[];

}  // namespace qvs
