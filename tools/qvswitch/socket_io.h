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
// The next connection on any of the listeners: its socket, or -1 with
// `resource_error` 0 once a listener was shut down, or -1 with the errno of
// a shortage the caller waits out (EMFILE, ENFILE, ENOMEM, ENOBUFS: the
// connection stays queued for the next call).
int tcp_accept(const std::vector<int>& listeners, int& resource_error);
// The peer's address as text ("127.0.0.1:5000", "[::1]:5000").
std::string tcp_peer(int fd);
// A read or write that waits longer than this fails (0: never).
void tcp_set_idle_timeout(int fd, int seconds);
// A client connection to 127.0.0.1:port, or -1.
int tcp_connect(uint16_t port);
// A client connection to address:port (a literal or a host name), or -1.
int tcp_connect(const std::string& address, uint16_t port);

// False when the peer closed or the socket failed before n bytes passed
// (or the idle time-out passed: errno is then EAGAIN).
bool tcp_read_exact(int fd, uint8_t* buf, std::size_t n);
bool tcp_write_all(int fd, const uint8_t* buf, std::size_t n);
// Waits up to timeout_ms for bytes; true when at least one can be read
// (or the peer closed: the read then returns false).
bool tcp_readable(int fd, int timeout_ms);

void tcp_shutdown(int fd);
// Writes `n` bytes to a fresh connection, reads past whatever the peer sent
// already (so that the close is a plain end, not a reset that could discard
// the bytes at the peer) and closes it. Never waits for the peer.
void tcp_refuse(int fd, const uint8_t* bytes, std::size_t n);
void tcp_close(int fd);

// A connected socket as a session's stream (the socket stays the caller's).
class SocketStream : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  bool read_exact(uint8_t* buf, std::size_t n) override { return note(tcp_read_exact(fd_, buf, n)); }
  bool write_all(const uint8_t* buf, std::size_t n) override { return note(tcp_write_all(fd_, buf, n)); }
  // The stream ended because the peer was silent past the idle time-out.
  bool idle() const override { return idle_; }

 private:
  bool note(bool ok);
  int fd_;
  bool idle_ = false;
};

}  // namespace qvs
