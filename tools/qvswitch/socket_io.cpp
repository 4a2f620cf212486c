/*
 * Wraps POSIX TCP sockets for listening, accepting, connecting, exact-length reads and writes, and
 * closing or refusing connections. tcp_listen returns one non-blocking listener per distinct
 * address a name resolves to, all on one port, and tcp_accept polls that whole set together.
 * Accepted and connected descriptors stay blocking. tcp_set_idle_timeout makes a stalled recv or
 * send fail with EAGAIN, and SocketStream::note records that as idleness.
 */
#include "socket_io.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qvs {

namespace {

// The addresses a name or literal stands for, for a passive or an active socket.
struct AddressList {
  // Owned list from getaddrinfo, freed once when the holder goes out of scope.
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head != nullptr) ::freeaddrinfo(head);
  }
};

// Returns getaddrinfo's code and fills error only when that code is nonzero. The port goes in as a
// decimal service string, so 8080 becomes "8080".
int resolve(const std::string& address, uint16_t port, bool passive, AddressList& out, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &out.head);
  if (rc != 0) error = "cannot resolve " + address + ": " + ::gai_strerror(rc);
  return rc;
}

}  // namespace

// An empty result means failure, with error set. On success bound_port holds the port actually
// bound.
std::vector<int> tcp_listen(const std::string& address, uint16_t port, uint16_t& bound_port, std::string& error) {
  std::vector<int> fds;
  if (address.empty()) {
    error = "no listen address";
    return fds;
  }
  AddressList list;
  if (resolve(address, port, true, list, error) != 0) return fds;
  // Preset so that the message still stands if every address is skipped before a socket is made.
  error = "no address to listen on for " + address;
  std::vector<sockaddr_storage> seen;  // a name may list one address twice
  for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    // Every address of a name listens on the same port: the first one's
    // when the port is left to the system.
    sockaddr_storage want{};
    std::memcpy(&want, ai->ai_addr, ai->ai_addrlen);
    // Both sides are zero-filled before the copy, so padding bytes cannot make equal addresses
    // compare unequal.
    const auto same = [&](const sockaddr_storage& s) { return std::memcmp(&s, &want, sizeof want) == 0; };
    if (std::any_of(seen.begin(), seen.end(), same)) continue;
    seen.push_back(want);
    if (!fds.empty()) {
      if (want.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&want)->sin6_port = htons(bound_port);
      else reinterpret_cast<sockaddr_in*>(&want)->sin_port = htons(bound_port);
    }
    // Non-blocking, so an accept after poll returns EAGAIN instead of hanging when the client has
    // already left.
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      error = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&want), ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      // One address of a name that cannot be bound (no IPv6 here) does not
      // stop the others; the error stands only when none could be.
      error = "cannot listen on " + address + ": " + std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // Read back because a requested port of 0 is chosen by the system only at bind.
    bound_port = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    fds.push_back(fd);
  }
  // Failures on some addresses are dropped once any listener exists.
  if (!fds.empty()) error.clear();
  return fds;
}

// Blocks until some listener has a connection. Returns its descriptor with Nagle turned off.
// Returns -1 with resource_error set on descriptor or memory exhaustion, and -1 with it left at 0
// on any other failure.
int tcp_accept(const std::vector<int>& listeners, int& resource_error) {
  resource_error = 0;
  std::vector<pollfd> polls;
  for (const int fd : listeners) polls.push_back(pollfd{fd, POLLIN, 0});
  while (true) {
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    for (const auto& p : polls) {
      // POLLERR or POLLHUP also lead here, and accept's errno then decides the outcome.
      if (p.revents == 0) continue;
      const int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
      }
      // Out of descriptors or memory: the caller pauses until sessions end.
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
        resource_error = errno;
        return -1;
      }
      // A client gone between poll and accept is no reason to stop; a
      // listener shut down is.
      if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
  }
}

// Gives "host:port", or "[v6host]:port" for IPv6, and "?" when the peer cannot be read.
std::string tcp_peer(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
  char host[INET6_ADDRSTRLEN] = "?";
  if (sa.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

// The same limit applies to both directions, and 0 seconds means no limit.
void tcp_set_idle_timeout(int fd, int seconds) {
  const timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Must follow the failing call directly so that errno is still that call's.
bool SocketStream::note(bool ok) {
  if (!ok && (errno == EAGAIN || errno == EWOULDBLOCK)) idle_ = true;
  return ok;
}

int tcp_connect(uint16_t port) { return tcp_connect("127.0.0.1", port); }

// Tries each resolved address in turn with a blocking connect. The first success wins, and the
// resolve error text is discarded.
int tcp_connect(const std::string& address, uint16_t port) {
  AddressList list;
  std::string error;
  if (resolve(address, port, false, list, error) != 0) return -1;
  for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

// Fails on EOF or on any error other than EINTR. Bytes already received stay in buf, but the
// caller is not told how many arrived.
bool tcp_read_exact(int fd, uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE.
bool tcp_write_all(int fd, const uint8_t* buf, std::size_t n) {
  std::size_t put = 0;
  while (put < n) {
    const ssize_t w = ::send(fd, buf + put, n - put, MSG_NOSIGNAL);
    if (w > 0) {
      put += static_cast<std::size_t>(w);
    } else if (w == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Also true on POLLERR or POLLHUP, since poll counts any nonzero revents. False on timeout or
// error.
bool tcp_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

// Leaves the descriptor open, so tcp_close is still needed.
void tcp_shutdown(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Does a best-effort send of bytes, then a half-close. It drains whatever input is already queued
// before close, because closing with unread data makes TCP send a reset that can discard the
// reply.
void tcp_refuse(int fd, const uint8_t* bytes, std::size_t n) {
  (void)!::send(fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  uint8_t sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

// Negative descriptors are ignored.
void tcp_close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace qvs
