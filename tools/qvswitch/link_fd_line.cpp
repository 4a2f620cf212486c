/*
 * Makes a file descriptor a LinkLine. write keeps writing until every byte is out, and when the
 * descriptor would block it waits for POLLOUT. read polls the descriptor together with the read
 * end of a self-pipe, so a wake() from another thread ends a wait early. The pipe is nonblocking
 * and closed on exec; if pipe2 fails, both ends stay -1 and reads wait on the descriptor alone.
 */
#include "link_fd_line.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace qvs {

FdLine::FdLine(int fd) : fd_(fd) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

FdLine::~FdLine() {
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

bool FdLine::write(std::span<const uint8_t> bytes) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t w = ::write(fd_, bytes.data() + put, bytes.size() - put);
    if (w > 0) {
      put += static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return false;
    } else if (w == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

long FdLine::read(std::span<uint8_t> buffer, int timeout_ms) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  const nfds_t n = wake_[0] >= 0 ? 2 : 1;
  int r = ::poll(p, n, timeout_ms);
  // An interrupted poll reads as no bytes, so the caller just loops; any other poll error reports
  // the line as gone.
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (n == 2 && (p[1].revents & POLLIN)) {
    // The pipe is read until empty, so several wakes that come before one read end only that one
    // wait.
    uint8_t drain[64];
    while (::read(wake_[0], drain, sizeof drain) > 0) {
    }
  }
  if (p[0].revents & POLLIN) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got > 0) return got;
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return -1;  // end of file, or EIO: the other side of the pseudo-terminal closed
  }
  if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return -1;
  return 0;
}

void FdLine::wake() {
  if (wake_[1] < 0) return;
  const uint8_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(wake_[1], &one, 1);
}

}  // namespace qvs
