// A switch that answers each connection's request with the next reply of a
// script, for what qvswitch never does: documents that share a reference, a
// document served again whatever the close said. One connection at a time on
// 127.0.0.1; once the script is used up it answers as a switch with an empty
// inbox (an empty reply of kind 0), or repeats its last reply for ever.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "wire_frames.h"

class ScriptedSwitch {
 public:
  enum class AfterScript { EmptyInbox, RepeatLast };

  ScriptedSwitch(std::vector<qvs::ReplyFields> script, AfterScript after)
      : script_(std::move(script)), after_(after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSwitch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  ScriptedSwitch(const ScriptedSwitch&) = delete;
  ScriptedSwitch& operator=(const ScriptedSwitch&) = delete;

  uint16_t port() const { return port_; }
  // Replies written so far, and the control frames that followed them.
  int replies() const { return replies_; }
  int acks() const { return acks_; }
  int rejects() const { return rejects_; }

 private:
  // Waits for up to 100 ms for fd to be readable; false on stop.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }
  bool read_exactly(int fd, uint8_t* out, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      if (!wait_readable(fd)) return false;
      const ssize_t r = ::read(fd, out + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  qvs::ReplyFields next_reply() {
    if (served_ < script_.size()) return script_[served_++];
    if (after_ == AfterScript::RepeatLast && !script_.empty()) return script_.back();
    qvs::ReplyFields empty;
    empty.text = "OK";
    return empty;
  }

  void serve_one(int fd) {
    uint8_t prefix[qvs::kRequestPrefix];
    if (!read_exactly(fd, prefix, sizeof prefix)) return;
    const std::size_t header = qvs::request_header_length(prefix);
    std::vector<uint8_t> rest(qvs::get32(prefix) - sizeof prefix);
    if (header < sizeof prefix || !read_exactly(fd, rest.data(), rest.size())) return;
    const std::vector<uint8_t> reply = qvs::build_reply(next_reply());
    if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
    ++replies_;
    uint8_t control[qvs::kControlLength];
    if (!read_exactly(fd, control, sizeof control)) return;
    switch (qvs::frame_type(control[4], control[5])) {
      case qvs::FrameType::Ack: ++acks_; break;
      case qvs::FrameType::Reject: ++rejects_; break;
      default: break;
    }
  }

  void serve() {
    while (wait_readable(listener_)) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      serve_one(fd);
      ::close(fd);
    }
  }

  std::vector<qvs::ReplyFields> script_;
  AfterScript after_;
  std::size_t served_ = 0;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> replies_{0}, acks_{0}, rejects_{0};
  std::thread thread_;
};
