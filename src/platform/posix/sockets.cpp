// POSIX back end of the sockets interface.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int fd_of(PlatSocket s) { return static_cast<int>(s); }

// poll() rather than select(): select cannot watch a descriptor at or above
// FD_SETSIZE without writing past its set, and a host may hold many files.
// Interrupted waits resume with what is left of the time.
int wait_for(PlatSocket s, short events, uint32_t milliseconds) {
  // A negative socket reports -1, the same as a failed poll, so callers handle both alike.
  if (s < 0) return -1;
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a wait resumed after EINTR polls only for the time still left.
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // poll takes int milliseconds, so a uint32_t wait above 0x7fffffff is capped there; a deadline
    // already past polls with 0, which checks readiness once without waiting.
    const int wait = left <= 0 ? 0 : left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
    pollfd p{};
    p.fd = fd_of(s);
    p.events = events;
    const int n = ::poll(&p, 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    // POLLNVAL means the descriptor is not open, so it counts as a failure rather than as ready.
    if (p.revents & POLLNVAL) return -1;
    // Errors and hang-ups count as ready: the next call on the socket tells which.
    return 1;
  }
}

}  // namespace

// POSIX sockets need no start-up step, so this always reports success.
bool plat_sockstart() { return true; }

namespace {

const sockaddr* sa_of(const PlatAddress& a) { return reinterpret_cast<const sockaddr*>(a.bytes); }

}  // namespace

// Guarantees that an address of any family the system returns fits in PlatAddress::bytes.
static_assert(sizeof(sockaddr_storage) <= sizeof(PlatAddress::bytes));

PlatAddress plat_ipv4address(uint32_t address, uint16_t port) {
  PlatAddress out{};
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  // The port and the address are stored unconverted, so both must already be in network byte
  // order, as plat_htons and plat_inetaddr return them.
  sa.sin_port = port;
  sa.sin_addr.s_addr = address;
  std::memcpy(out.bytes, &sa, sizeof sa);
  out.length = sizeof sa;
  return out;
}

ResolveResult plat_resolve(const char* host, uint16_t port, PlatAddress* out, int max, int* count) {
  // count is zeroed before the argument checks, so a non-null count reads 0 even when the call
  // fails.
  if (count) *count = 0;
  if (!host || !out || max <= 0 || !count) return ResolveResult::Failed;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: it hides ::1 on a host whose only IPv6 address is the
  // loopback, which is where a switch on the same machine listens.
  addrinfo* found = nullptr;
  // No service is passed; the port is written into each kept address below.
  const int rc = ::getaddrinfo(host, nullptr, &hints, &found);
  // These codes mean the name has no usable address and give NoSuchHost; any other nonzero code
  // gives Failed. EAI_NODATA and EAI_ADDRFAMILY are not defined on every system, hence the #ifdef
  // guards.
  bool unknown = rc == EAI_NONAME || rc == EAI_FAMILY;
#ifdef EAI_NODATA
  unknown = unknown || rc == EAI_NODATA;
#endif
#ifdef EAI_ADDRFAMILY
  unknown = unknown || rc == EAI_ADDRFAMILY;
#endif
  if (unknown) return ResolveResult::NoSuchHost;
  if (rc != 0) return ResolveResult::Failed;
  for (const addrinfo* a = found; a != nullptr && *count < max; a = a->ai_next) {
    // Non-IP families and oversized entries are skipped without using a slot, so out stays packed
    // from index 0.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof out->bytes) continue;
    PlatAddress& slot = out[*count];
    slot = PlatAddress{};
    std::memcpy(slot.bytes, a->ai_addr, a->ai_addrlen);
    slot.length = static_cast<uint32_t>(a->ai_addrlen);
    if (a->ai_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(slot.bytes)->sin_port = htons(port);
    else
      reinterpret_cast<sockaddr_in6*>(slot.bytes)->sin6_port = htons(port);
    ++*count;
  }
  ::freeaddrinfo(found);
  // If every entry was skipped, the lookup counts as NoSuchHost. With max 2 and five results, only
  // the first two in getaddrinfo's order are kept.
  return *count > 0 ? ResolveResult::Resolved : ResolveResult::NoSuchHost;
}

void plat_addresstext(const PlatAddress& address, char* out, std::size_t size) {
  if (!out || size == 0) return;
  char host[INET6_ADDRSTRLEN] = "?";
  const sockaddr* sa = sa_of(address);
  if (address.length >= sizeof(sockaddr_in) && sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address.bytes);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    std::snprintf(out, size, "%s:%u", host, static_cast<unsigned>(ntohs(in->sin_port)));
  } else if (address.length >= sizeof(sockaddr_in6) && sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.bytes);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    std::snprintf(out, size, "[%s]:%u", host, static_cast<unsigned>(ntohs(in6->sin6_port)));
  } else {
    std::snprintf(out, size, "?");
  }
}

PlatSocket plat_socket(const PlatAddress& address) {
  if (address.length == 0) return kNoSocket;
  // The family comes from the address, so one call serves IPv4 and IPv6; SOCK_CLOEXEC keeps the
  // descriptor out of programs started by exec.
  const int fd = ::socket(sa_of(address)->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? kNoSocket : static_cast<PlatSocket>(fd);
}

bool plat_setblocking(PlatSocket s, bool blocking) {
  if (s < 0) return false;
  const int flags = ::fcntl(fd_of(s), F_GETFL, 0);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  // When the mode already matches, this returns true without a second fcntl.
  return wanted == flags || ::fcntl(fd_of(s), F_SETFL, wanted) == 0;
}

bool plat_setnodelay(PlatSocket s) {
  if (s < 0) return false;
  int on = 1;
  // Turns off Nagle's algorithm so small writes are sent at once instead of being held back to
  // coalesce.
  return ::setsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

ConnectStart plat_connect(PlatSocket s, const PlatAddress& address, int* error) {
  if (error) *error = 0;
  if (s < 0 || address.length == 0) return ConnectStart::Failed;
  const int rc = ::connect(fd_of(s), sa_of(address), static_cast<socklen_t>(address.length));
  if (rc == 0) return ConnectStart::Done;
  // An interrupted connect goes on in the background, like one in progress.
  if (errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR)
    return ConnectStart::Pending;
  // error is set only on Failed and is meant for plat_connectfailure. After Pending, the caller
  // waits with plat_waitwritable and reads the outcome with plat_socketerror.
  if (error) *error = errno;
  return ConnectStart::Failed;
}

ConnectFailure plat_connectfailure(int error) {
  // Any errno not listed, including 0, maps to Other.
  switch (error) {
    case ECONNREFUSED:
      return ConnectFailure::Refused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
      return ConnectFailure::Unreachable;
    default:
      return ConnectFailure::Other;
  }
}

// A finished connect, even a failed one, makes the socket writable, so a 1 here still needs
// plat_socketerror to tell success from failure.
int plat_waitwritable(PlatSocket s, uint32_t milliseconds) { return wait_for(s, POLLOUT, milliseconds); }

bool plat_socketerror(PlatSocket s, int* error) {
  if (s < 0 || !error) return false;
  int value = 0;
  socklen_t size = sizeof value;
  // A reply of unexpected size is treated as a failed query.
  if (::getsockopt(fd_of(s), SOL_SOCKET, SO_ERROR, &value, &size) != 0 || size != sizeof value) return false;
  *error = value;
  return true;
}

long long plat_send(PlatSocket s, const uint8_t* data, std::size_t length) {
  if (s < 0 || (!data && length > 0)) return -1;
  for (;;) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of SIGPIPE. The count
    // may be less than length; the caller sends the rest.
    const ssize_t n = ::send(fd_of(s), data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<long long>(n);
  }
}

long long plat_recv(PlatSocket s, uint8_t* buffer, std::size_t capacity) {
  if (s < 0 || !buffer) return -1;
  for (;;) {
    // 0 means the peer closed in order; -1 means an error.
    const ssize_t n = ::recv(fd_of(s), buffer, capacity, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<long long>(n);
  }
}

long long plat_recvnow(PlatSocket s, uint8_t* buffer, std::size_t capacity) {
  if (s < 0 || !buffer) return -1;
  for (;;) {
    // MSG_DONTWAIT makes only this call non-blocking, whatever the socket's mode; an empty queue
    // yields kNothingWaiting, not -1.
    const ssize_t n = ::recv(fd_of(s), buffer, capacity, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingWaiting;
    return n < 0 ? -1 : static_cast<long long>(n);
  }
}

long long plat_recvwait(PlatSocket s, uint8_t* buffer, std::size_t capacity, uint32_t milliseconds,
                        uint32_t* armed) {
  if (s < 0 || !buffer || !armed || milliseconds == 0) return -1;
  // armed caches the SO_RCVTIMEO last set on this socket, so setsockopt runs only when the wait
  // changes; because 0 ms is refused above, an armed value of 0 always forces the first setting.
  if (*armed != milliseconds) {
    timeval limit{};
    // For example, 2500 ms becomes tv_sec 2 and tv_usec 500000.
    limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
    limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000 * 1000);
    if (::setsockopt(fd_of(s), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
      // Without the socket's own limit the wait comes first.
      const int ready = wait_for(s, POLLIN, milliseconds);
      if (ready < 0) return -1;
      if (ready == 0) return kNothingWaiting;
      // armed stays unchanged here, so the next call tries setsockopt again.
      return plat_recv(s, buffer, capacity);
    }
    *armed = milliseconds;
  }
  const ssize_t n = ::recv(fd_of(s), buffer, capacity, 0);
  if (n >= 0) return static_cast<long long>(n);
  // A signal ends the wait early: the caller looks at its clock and waits again.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kNothingWaiting;
  return -1;
}

void plat_closesocket(PlatSocket s) {
  // Negative values are ignored, and close's result is not checked.
  if (s >= 0) ::close(fd_of(s));
}

uint32_t plat_inetaddr(const char* text) {
  if (!text) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(::inet_addr(text));
}

uint16_t plat_htons(uint16_t value) { return htons(value); }
