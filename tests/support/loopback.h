// Listeners and refused ports on 127.0.0.1 for transport tests. Test code
// only: it speaks the system's sockets directly (BSD sockets, or WinSock 1.1
// on Windows, the same library the DLL uses).
#pragma once

#ifdef _WIN32
#  include <winsock.h>
#else
#  include <arpa/inet.h>
#  include <netinet/in.h>
#  include <poll.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace loopback {

#ifdef _WIN32
using Fd = SOCKET;
inline constexpr Fd kNoFd = INVALID_SOCKET;
inline void close_fd(Fd fd) { ::closesocket(fd); }
inline constexpr int kSendFlags = 0;
using AddressLength = int;
// The process's sockets library, started once before the first socket.
inline const bool started = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(1, 1), &data) == 0;
}();
// Waits up to wait_ms for fd to become readable (or accepting): true when it did.
inline bool wait_readable(Fd fd, int wait_ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  return ::select(0, &set, nullptr, nullptr, &tv) > 0;
}
#else
using Fd = int;
inline constexpr Fd kNoFd = -1;
inline void close_fd(Fd fd) { ::close(fd); }
inline constexpr int kSendFlags = MSG_NOSIGNAL;
using AddressLength = socklen_t;
inline bool wait_readable(Fd fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, wait_ms) > 0;
}
#endif

inline sockaddr_in local_address(uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

inline uint16_t bound_port(Fd fd) {
  sockaddr_in sa;
  AddressLength len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// A port on 127.0.0.1 where nobody listens: bound, read, closed unlistened.
// A connect there is refused at once.
inline uint16_t refused_port() {
  const Fd fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd == kNoFd) return 0;
  sockaddr_in sa = local_address(0);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) port = bound_port(fd);
  close_fd(fd);
  return port;
}

// "127.0.0.1:<port>"
inline std::string address_text(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One accepted connection, closed with the object.
class Peer {
 public:
  explicit Peer(Fd fd = kNoFd) : fd_(fd) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  Peer(Peer&& o) noexcept : fd_(o.fd_) { o.fd_ = kNoFd; }
  Peer& operator=(Peer&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = o.fd_;
      o.fd_ = kNoFd;
    }
    return *this;
  }
  ~Peer() { close(); }
  bool valid() const { return fd_ != kNoFd; }
  void close() {
    if (fd_ != kNoFd) close_fd(fd_);
    fd_ = kNoFd;
  }
  // Sends everything; false when the connection fails.
  bool send_all(const std::vector<uint8_t>& data) const {
    std::size_t done = 0;
    while (done < data.size()) {
      const auto n = ::send(fd_, reinterpret_cast<const char*>(data.data()) + done,
                            static_cast<int>(data.size() - done), kSendFlags);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Receives until `want` bytes arrived, the peer closed, or a wait of
  // `wait_ms` passes without a byte.
  std::vector<uint8_t> receive(std::size_t want, int wait_ms = 5000) const {
    std::vector<uint8_t> out;
    char piece[4096];
    while (out.size() < want) {
      if (!wait_readable(fd_, wait_ms)) break;
      const auto n = ::recv(fd_, piece, sizeof piece, 0);
      if (n <= 0) break;
      out.insert(out.end(), piece, piece + n);
    }
    return out;
  }

 private:
  Fd fd_;
};

// A listening socket on 127.0.0.1 and a free port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ == kNoFd) return;
    sockaddr_in sa = local_address(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0) {
      close_fd(fd_);
      fd_ = kNoFd;
      return;
    }
    port_ = bound_port(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    if (fd_ != kNoFd) close_fd(fd_);
  }
  bool valid() const { return fd_ != kNoFd && port_ != 0; }
  uint16_t port() const { return port_; }
  std::string text() const { return address_text(port_); }
  // The next connection, or an invalid Peer when none comes within wait_ms.
  Peer accept(int wait_ms = 5000) const {
    if (!wait_readable(fd_, wait_ms)) return Peer();
    return Peer(::accept(fd_, nullptr, nullptr));
  }

 private:
  Fd fd_ = kNoFd;
  uint16_t port_ = 0;
};

}  // namespace loopback
