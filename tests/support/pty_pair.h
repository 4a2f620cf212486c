// A pseudo-terminal pair for tests of the serial line: the library opens the
// device path (the slave); the test holds the master, the far end of the line.
// Reading the settings through the master shows what the library set.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

class PtyPair {
 public:
  PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) == 0) path_ = name;
  }
  ~PtyPair() {
    if (master_ >= 0) ::close(master_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0 && !path_.empty(); }
  const std::string& path() const { return path_; }
  int master() const { return master_; }

  termios settings() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
  }
  void set(const termios& t) const { ::tcsetattr(master_, TCSANOW, &t); }

  void send(const std::string& bytes) const {
    if (!bytes.empty()) (void)!::write(master_, bytes.data(), bytes.size());
  }
  // Whatever arrives within `ms` after the last byte.
  std::string receive(int ms = 200) const {
    std::string out;
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0 || !(p.revents & POLLIN)) return out;
      char buf[256];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string path_;
};
