// Plain blocking TCP for the switch (and for tests that talk to it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "byte_stream.h"

namespace qvs {

// Listening sockets on address:port (port 0 picks a free one); none on
// failure. The address is an IPv4 or IPv6 literal or a host name; a name
// listens on every address it stands for that can be bound, all on one port.
std::vector<int> tcp_listen(const std::string& address, uint16_t port, uint16_t& bound_port, std::string& error);
// The next connection on any of the listeners; -1 once one was shut down.
int tcp_accept(const std::vector<int>& listeners);
// A client connection to 127.0.0.1:port, or -1.
int tcp_connect(uint16_t port);
// A client connection to address:port (a literal or a host name), or -1.
int tcp_connect(const std::string& address, uint16_t port);

// False when the peer closed or the socket failed before n bytes passed.
bool tcp_read_exact(int fd, uint8_t* buf, std::size_t n);
bool tcp_write_all(int fd, const uint8_t* buf, std::size_t n);
// Waits up to timeout_ms for bytes; true when at least one can be read
// (or the peer closed: the read then returns false).
bool tcp_readable(int fd, int timeout_ms);

void tcp_shutdown(int fd);
void tcp_close(int fd);

// A connected socket as a session's stream (the socket stays the caller's).
class SocketStream : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  bool read_exact(uint8_t* buf, std::size_t n) override { return tcp_read_exact(fd_, buf, n); }
  bool write_all(const uint8_t* buf, std::size_t n) override { return tcp_write_all(fd_, buf, n); }

 private:
  int fd_;
};

}  // namespace qvs
