// Listeners and refused ports on 127.0.0.1 for transport tests. Test code
// only: it speaks POSIX sockets directly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace loopback {

inline sockaddr_in local_address(uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

inline uint16_t bound_port(int fd) {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// A port on 127.0.0.1 where nobody listens: bound, read, closed unlistened.
// A connect there is refused at once.
inline uint16_t refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in sa = local_address(0);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) port = bound_port(fd);
  ::close(fd);
  return port;
}

// "127.0.0.1:<port>"
inline std::string address_text(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One accepted connection, closed with the object.
class Peer {
 public:
  explicit Peer(int fd = -1) : fd_(fd) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  Peer(Peer&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Peer& operator=(Peer&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Peer() { close(); }
  bool valid() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Sends everything; false when the connection fails.
  bool send_all(const std::vector<uint8_t>& data) const {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Receives until `want` bytes arrived, the peer closed, or a wait of
  // `wait_ms` passes without a byte.
  std::vector<uint8_t> receive(std::size_t want, int wait_ms = 5000) const {
    std::vector<uint8_t> out;
    uint8_t piece[4096];
    while (out.size() < want) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) break;
      const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
      if (n <= 0) break;
      out.insert(out.end(), piece, piece + n);
    }
    return out;
  }

 private:
  int fd_;
};

// A listening socket on 127.0.0.1 and a free port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    sockaddr_in sa = local_address(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = bound_port(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool valid() const { return fd_ >= 0 && port_ != 0; }
  uint16_t port() const { return port_; }
  std::string text() const { return address_text(port_); }
  // The next connection, or an invalid Peer when none comes within wait_ms.
  Peer accept(int wait_ms = 5000) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return Peer();
    return Peer(::accept(fd_, nullptr, nullptr));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace loopback
