// Plain blocking TCP for the switch (and for tests that talk to it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "byte_stream.h"

namespace qvs {

// A listening socket on address:port (port 0 picks a free one); -1 on failure.
int tcp_listen(const std::string& address, uint16_t port, uint16_t& bound_port, std::string& error);
// -1 when the listening socket was shut down.
int tcp_accept(int listener);
// A client connection to 127.0.0.1:port, or -1.
int tcp_connect(uint16_t port);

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
