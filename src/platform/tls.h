// TLS over a connected stream socket, opaque to the layers above. This header
// is the whole contract: posix/tls.cpp implements it with OpenSSL,
// win32/tls.cpp with Schannel (so the DLL imports only system libraries).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/seams.h"
#include "platform/sockets.h"

// What the client asks of the session. Texts are NUL-terminated; an empty
// text means "not given".
struct PlatTlsOptions {
  const char* ca_file = "";      // a CA file or directory; empty: the system's store
  const char* server_name = "";  // the name the certificate must carry (and SNI); an IP address text is matched as an address
  const char* cert_file = "";    // optional client certificate (PEM)
  const char* key_file = "";     // its private key (PEM)
  const char* pin = "";          // optional "sha256//BASE64" of the server's SubjectPublicKeyInfo
  bool verify = true;            // false: neither chain nor name is checked (the pin still is)
};

// Why a session was not made; each has a text of its own in the catalogue.
enum class TlsFailure {
  None,
  UnknownAuthority,  // the chain does not lead to a trusted CA
  NameMismatch,      // the certificate is not for server_name
  Expired,           // the certificate is out of its dates
  Timeout,           // the handshake did not end within the time given
  NotTls,            // the peer answered with something that is not TLS, or closed
  PinMismatch,       // the server's public key is not the pinned one
  BadClientFiles,    // the CA, certificate or key file cannot be read or used
  Other,             // any other failure (detail says which)
};

// A TLS session; owns nothing of the socket, which the caller still closes.
struct PlatTls;

// Makes the client's TLS session (TLS 1.2 at least) over the connected socket
// s, within timeout_ms for the whole handshake. Returns the session, or
// nullptr with *failure set and a short text of the cause (the library's or
// the system's own words) in detail (detail_size bytes, cut to fit).
// Nothing of the caller's is sent before it returns a session. The session's
// own buffers are taken through seams where the system's library lets them.
PlatTls* plat_tlsopen(PlatformSeams& seams, PlatSocket s, const PlatTlsOptions& options, uint32_t timeout_ms,
                      TlsFailure* failure, char* detail, std::size_t detail_size);

// Sends all of data (blocking, as plat_send on a blocking socket): the number
// of bytes sent, or -1 on failure.
long long plat_tlssend(PlatTls* tls, const uint8_t* data, std::size_t length);

// Receives once, waiting up to `milliseconds` (0: look now) for the first
// byte: the count, 0 when the peer closed the session, -1 on failure, or
// kNothingWaiting when the time ran out. Bytes already decrypted are returned
// without waiting on the socket.
long long plat_tlsrecvwait(PlatTls* tls, uint8_t* buffer, std::size_t capacity, uint32_t milliseconds);

// Ends the session (a close_notify, best effort) and frees it; nullptr is
// ignored. The socket stays open for the caller to close.
void plat_tlsclose(PlatTls* tls);
