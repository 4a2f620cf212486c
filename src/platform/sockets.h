// Stream sockets (IPv4 and IPv6), opaque to the layers above. This header is the whole
// contract: posix/sockets.cpp implements it with BSD sockets, win32/sockets.cpp
// with WinSock 2.
#pragma once

#include <cstddef>
#include <cstdint>

// A socket as the platform knows it. Wide enough for a POSIX descriptor and
// for a Windows SOCKET; kNoSocket is "none" on both.
using PlatSocket = std::intptr_t;
inline constexpr PlatSocket kNoSocket = -1;

// Starts the sockets library (version 1.1 on Windows; nothing to do on POSIX).
// Safe to call before every open; false when the library cannot start.
bool plat_sockstart();

// An address a stream socket can connect to, IPv4 or IPv6, held as the
// system's socket address without its headers.
struct PlatAddress {
  alignas(8) unsigned char bytes[128];
  uint32_t length = 0;
};

// The address of an IPv4 address and port, both in network byte order.
PlatAddress plat_ipv4address(uint32_t address, uint16_t port);

enum class ResolveResult {
  Resolved,    // at least one address
  NoSuchHost,  // the name is known to nobody
  Failed,      // the resolver could not answer (no network, no memory)
};

// The stream addresses of a host name, an IPv4 or an IPv6 address text, with
// port (host byte order), in the order the system prefers them: at most max
// of them into out, *count set to how many.
ResolveResult plat_resolve(const char* host, uint16_t port, PlatAddress* out, int max, int* count);

// The address as text: "10.0.0.1:5000" or "[::1]:5000".
void plat_addresstext(const PlatAddress& address, char* out, std::size_t size);

// A new stream socket (protocol 0) of the address's family, or kNoSocket.
PlatSocket plat_socket(const PlatAddress& address);

// Switches between blocking and non-blocking mode. False when that fails.
bool plat_setblocking(PlatSocket s, bool blocking);

// Sends small writes at once instead of holding them for the peer's
// acknowledgement. A request goes out as its fixed part and then its payload:
// held back, the second write would wait for the peer's delayed acknowledgement
// on every request. Best effort; false when the option cannot be set.
bool plat_setnodelay(PlatSocket s);

enum class ConnectStart {
  Done,     // connected at once
  Pending,  // in progress: wait for writable, then read the pending error
  Failed,   // refused or impossible at once
};

// Starts a connection to the address. On Failed, *error holds the system's
// error number (for plat_connectfailure).
ConnectStart plat_connect(PlatSocket s, const PlatAddress& address, int* error);

// Why a connection was not made.
enum class ConnectFailure {
  Refused,      // nobody listens at that port
  Unreachable,  // no route to the network or the host
  Other,
};
// The cause named by the error of a failed plat_connect, or by a connect's
// pending error read with plat_socketerror.
ConnectFailure plat_connectfailure(int error);

// Waits up to `milliseconds` (0: look now) for the socket to become writable,
// or for a pending connect to end either way (a refusal ends the wait at once
// on both systems; Windows signals it apart from writability). 1 ready, 0 time-out, -1 failure.
int plat_waitwritable(PlatSocket s, uint32_t milliseconds);

// Reads and clears the socket's pending error (SO_ERROR) into *error.
// False when the error cannot be read.
bool plat_socketerror(PlatSocket s, int* error);

// Sends once; never raises a signal when the peer is gone. Returns the number
// of bytes the system took (possibly fewer than offered), or -1 on failure.
long long plat_send(PlatSocket s, const uint8_t* data, std::size_t length);

// Receives once, up to `capacity` bytes. Returns the count, 0 when the peer
// closed the connection, or -1 on failure.
long long plat_recv(PlatSocket s, uint8_t* buffer, std::size_t capacity);

// plat_recv of what is there now, without waiting: kNothingWaiting when no
// byte is waiting (the peer has neither sent nor closed).
inline constexpr long long kNothingWaiting = -2;
long long plat_recvnow(PlatSocket s, uint8_t* buffer, std::size_t capacity);

// Receives once, waiting up to `milliseconds` (more than 0) for the first
// byte: the count, 0 when the peer closed the connection, -1 on failure, or
// kNothingWaiting when the time ran out. *armed holds the wait this socket was
// last given for it (0 at first): where the system lets a receive wait by
// itself, the wait is set on the socket only when it changes, so a wait costs
// one system call instead of two.
long long plat_recvwait(PlatSocket s, uint8_t* buffer, std::size_t capacity, uint32_t milliseconds,
                        uint32_t* armed);

// Closes the socket (no shutdown first). kNoSocket is ignored.
void plat_closesocket(PlatSocket s);

// An open socket, closed with its owner.
class SocketHolder {
 public:
  SocketHolder() = default;
  explicit SocketHolder(PlatSocket s) : s_(s) {}
  SocketHolder(SocketHolder&& other) noexcept : s_(other.release()) {}
  SocketHolder& operator=(SocketHolder&& other) noexcept {
    reset(other.release());
    return *this;
  }
  SocketHolder(const SocketHolder&) = delete;
  SocketHolder& operator=(const SocketHolder&) = delete;
  ~SocketHolder() { reset(); }

  PlatSocket get() const { return s_; }
  explicit operator bool() const { return s_ != kNoSocket; }
  // Hands the socket over to an owner of another kind.
  PlatSocket release() {
    const PlatSocket s = s_;
    s_ = kNoSocket;
    return s;
  }
  void reset(PlatSocket s = kNoSocket) {
    plat_closesocket(s_);
    s_ = s;
  }

 private:
  PlatSocket s_ = kNoSocket;
};

// A dotted-quad IPv4 address in network byte order, as inet_addr reads it;
// an invalid text gives all ones (0xFFFFFFFF).
uint32_t plat_inetaddr(const char* text);

// Host to network byte order of a 16-bit value.
uint16_t plat_htons(uint16_t value);
