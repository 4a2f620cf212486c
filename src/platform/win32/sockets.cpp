// Win32 back end of the sockets interface: WinSock 2 (WS2_32), which has the
// resolver for host names and IPv6.
#include "platform/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

SOCKET sock_of(PlatSocket s) { return static_cast<SOCKET>(s); }

int clamp_length(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// select() on the one socket. A pending connect that fails shows in the
// exception set, not in the write set: a wait for writability watches both,
// so a refused connection ends the wait at once and SO_ERROR tells the rest.
int wait_for(PlatSocket s, bool write, uint32_t milliseconds) {
  // Every entry point turns away a negative handle, kNoSocket among them, before it reaches
  // Winsock.
  if (s < 0) return -1;
  fd_set main_set;
  fd_set except_set;
  FD_ZERO(&main_set);
  FD_ZERO(&except_set);
  FD_SET(sock_of(s), &main_set);
  FD_SET(sock_of(s), &except_set);
  timeval tv;
  // The wait is split into whole seconds and the remainder in microseconds: 2500 ms gives tv_sec 2
  // and tv_usec 500000; 0 gives a zero timeval, so select only looks.
  tv.tv_sec = static_cast<long>(milliseconds / 1000);
  tv.tv_usec = static_cast<long>((milliseconds % 1000) * 1000);
  // Winsock ignores select's first argument. A read wait passes only the read set; a write wait
  // passes the write and exception sets, so a connect that ended either way wakes it.
  const int n = ::select(0, write ? nullptr : &main_set, write ? &main_set : nullptr,
                         write ? &except_set : nullptr, &tv);
  if (n == SOCKET_ERROR) return -1;
  // select counts ready entries across all sets, and one socket in two sets can make that 2, so
  // any positive count becomes 1.
  return n == 0 ? 0 : 1;
}

}  // namespace

// Started again before every open and never cleaned up: each WSAStartup
// only counts one more user of the library.
bool plat_sockstart() {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

namespace {

// PlatAddress::bytes is aligned to 8, so reading its start as a sockaddr is aligned.
const sockaddr* sa_of(const PlatAddress& a) { return reinterpret_cast<const sockaddr*>(a.bytes); }

}  // namespace

// Any address the system hands back fits the record, so the size test in plat_resolve's loop only
// guards against an unusual length.
static_assert(sizeof(sockaddr_storage) <= sizeof(PlatAddress::bytes));

PlatAddress plat_ipv4address(uint32_t address, uint16_t port) {
  PlatAddress out{};
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  // The port is stored as given, already in network order; plat_resolve instead converts a
  // host-order port with htons.
  sa.sin_port = port;
  sa.sin_addr.s_addr = address;
  std::memcpy(out.bytes, &sa, sizeof sa);
  out.length = sizeof sa;
  return out;
}

ResolveResult plat_resolve(const char* host, uint16_t port, PlatAddress* out, int max, int* count) {
  if (count) *count = 0;
  // *count is cleared before the arguments are checked, so a refused call still leaves 0 there.
  if (!host || !out || max <= 0 || !count) return ResolveResult::Failed;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No service is asked for: the port is written into each address afterwards, so no service name
  // is looked up.
  const int rc = ::getaddrinfo(host, nullptr, &hints, &found);
  // These codes mean the name has no address, or none of a family asked for; any other nonzero
  // code is Failed.
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == WSAEAFNOSUPPORT) return ResolveResult::NoSuchHost;
  if (rc != 0) return ResolveResult::Failed;
  for (const addrinfo* a = found; a != nullptr && *count < max; a = a->ai_next) {
    // Skipped entries do not use up any of the max slots.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof out->bytes) continue;
    PlatAddress& slot = out[*count];
    // The slot is cleared so bytes past ai_addrlen are zero.
    slot = PlatAddress{};
    std::memcpy(slot.bytes, a->ai_addr, a->ai_addrlen);
    slot.length = static_cast<uint32_t>(a->ai_addrlen);
    if (a->ai_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(slot.bytes)->sin_port = ::htons(port);
    else
      reinterpret_cast<sockaddr_in6*>(slot.bytes)->sin6_port = ::htons(port);
    ++*count;
  }
  ::freeaddrinfo(found);
  // Resolution that found only unusable families is still reported as NoSuchHost.
  return *count > 0 ? ResolveResult::Resolved : ResolveResult::NoSuchHost;
}

void plat_addresstext(const PlatAddress& address, char* out, std::size_t size) {
  if (!out || size == 0) return;
  char host[NI_MAXHOST] = "?";
  const sockaddr* sa = sa_of(address);
  // The length must cover the whole family-specific record before its port is read.
  const bool v4 = address.length >= sizeof(sockaddr_in) && sa->sa_family == AF_INET;
  const bool v6 = address.length >= sizeof(sockaddr_in6) && sa->sa_family == AF_INET6;
  if (!v4 && !v6) {
    std::snprintf(out, size, "?");
    return;
  }
  ::getnameinfo(sa, static_cast<int>(address.length), host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  const unsigned port = v4 ? ::ntohs(reinterpret_cast<const sockaddr_in*>(address.bytes)->sin_port)
                           : ::ntohs(reinterpret_cast<const sockaddr_in6*>(address.bytes)->sin6_port);
  std::snprintf(out, size, v4 ? "%s:%u" : "[%s]:%u", host, port);
}

PlatSocket plat_socket(const PlatAddress& address) {
  if (address.length == 0) return kNoSocket;
  // The family comes from the address itself, so the socket suits IPv4 or IPv6 alike.
  const SOCKET s = ::socket(sa_of(address)->sa_family, SOCK_STREAM, 0);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<PlatSocket>(s);
}

bool plat_setblocking(PlatSocket s, bool blocking) {
  if (s < 0) return false;
  // FIONBIO takes 1 for non-blocking and 0 for blocking.
  u_long mode = blocking ? 0 : 1;
  return ::ioctlsocket(sock_of(s), FIONBIO, &mode) == 0;
}

bool plat_setnodelay(PlatSocket s) {
  if (s < 0) return false;
  BOOL on = TRUE;
  return ::setsockopt(sock_of(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

ConnectStart plat_connect(PlatSocket s, const PlatAddress& address, int* error) {
  if (error) *error = 0;
  if (s < 0 || address.length == 0) return ConnectStart::Failed;
  if (::connect(sock_of(s), sa_of(address), static_cast<int>(address.length)) == 0) return ConnectStart::Done;
  // The error is read at once, before another Winsock call can replace it. On a non-blocking
  // socket a connect still in progress reports WSAEWOULDBLOCK.
  const int why = ::WSAGetLastError();
  if (why == WSAEWOULDBLOCK) return ConnectStart::Pending;
  if (error) *error = why;
  return ConnectStart::Failed;
}

ConnectFailure plat_connectfailure(int error) {
  switch (error) {
    case WSAECONNREFUSED:
      return ConnectFailure::Refused;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    // A local address that cannot be used, or a family the system lacks, is counted as unreachable
    // too.
    case WSAEADDRNOTAVAIL:
    case WSAEAFNOSUPPORT:
      return ConnectFailure::Unreachable;
    default:
      return ConnectFailure::Other;
  }
}

int plat_waitwritable(PlatSocket s, uint32_t milliseconds) { return wait_for(s, true, milliseconds); }

bool plat_socketerror(PlatSocket s, int* error) {
  if (s < 0 || !error) return false;
  int value = 0;
  int size = sizeof value;
  // The returned size must match, so a partly written value is not taken as the error.
  if (::getsockopt(sock_of(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &size) != 0 ||
      size != sizeof value)
    return false;
  *error = value;
  return true;
}

long long plat_send(PlatSocket s, const uint8_t* data, std::size_t length) {
  // A null buffer is accepted only with zero length.
  if (s < 0 || (!data && length > 0)) return -1;
  // Windows raises no signal for a vanished peer, so no flag is needed.
  const int n = ::send(sock_of(s), reinterpret_cast<const char*>(data), clamp_length(length), 0);
  return n == SOCKET_ERROR ? -1 : static_cast<long long>(n);
}

long long plat_recv(PlatSocket s, uint8_t* buffer, std::size_t capacity) {
  if (s < 0 || !buffer) return -1;
  const int n = ::recv(sock_of(s), reinterpret_cast<char*>(buffer), clamp_length(capacity), 0);
  return n == SOCKET_ERROR ? -1 : static_cast<long long>(n);
}

// Winsock has no per-call non-blocking receive: a look at the socket first.
long long plat_recvnow(PlatSocket s, uint8_t* buffer, std::size_t capacity) {
  if (s < 0 || !buffer) return -1;
  // A zero wait only looks; a closed peer also counts as readable, and the recv then returns 0.
  const int ready = wait_for(s, false, 0);
  if (ready < 0) return -1;
  if (ready == 0) return kNothingWaiting;
  return plat_recv(s, buffer, capacity);
}

// Winsock's own receive limit (SO_RCVTIMEO) leaves a socket whose receive
// ran out of time in no defined state, so the wait comes first here.
long long plat_recvwait(PlatSocket s, uint8_t* buffer, std::size_t capacity, uint32_t milliseconds,
                        uint32_t* armed) {
  // A zero wait is refused here; plat_recvnow is the call that only looks.
  if (s < 0 || !buffer || !armed || milliseconds == 0) return -1;
  const int ready = wait_for(s, false, milliseconds);
  if (ready < 0) return -1;
  if (ready == 0) return kNothingWaiting;
  return plat_recv(s, buffer, capacity);
}

void plat_closesocket(PlatSocket s) {
  // Errors from closesocket are not reported.
  if (s >= 0) ::closesocket(sock_of(s));
}

uint32_t plat_inetaddr(const char* text) {
  // A null text gives all ones, as an invalid one does.
  if (!text) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(::inet_addr(text));
}

uint16_t plat_htons(uint16_t value) { return ::htons(value); }
