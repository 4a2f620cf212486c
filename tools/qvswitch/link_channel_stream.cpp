/*
 * Buffers one serial-link channel between two threads. deliver appends incoming bytes and wakes
 * readers, read_exact blocks for them, write_all queues output and calls wake so take_output can
 * collect it, and mark_ended flags the session's end.
 */
#include "link_channel_stream.h"

#include <algorithm>

namespace qvs {

bool LinkChannelStream::read_exact(uint8_t* buf, std::size_t n) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A read waits for all n bytes; if input closes first it fails and leaves the shorter remainder
  // unread.
  readable_.wait(lock, [&] { return in_.size() >= n || input_closed_; });
  if (in_.size() < n) return false;
  std::copy_n(in_.begin(), n, buf);
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
  return true;
}

bool LinkChannelStream::write_all(const uint8_t* buf, std::size_t n) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Writes are refused once input is closed, even while delivered bytes remain unread.
    if (input_closed_) return false;  // the channel is gone: nobody will take the bytes
    out_.insert(out_.end(), buf, buf + n);
  }
  // wake_ runs outside the lock, so a callback that calls take_output does not deadlock on the
  // non-recursive mutex.
  wake_();
  return true;
}

void LinkChannelStream::mark_ended() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  wake_();
}

void LinkChannelStream::deliver(std::span<const uint8_t> bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_.insert(in_.end(), bytes.begin(), bytes.end());
  }
  readable_.notify_all();
}

void LinkChannelStream::close_input() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    input_closed_ = true;
  }
  readable_.notify_all();
}

std::vector<uint8_t> LinkChannelStream::take_output() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> out;
  out.swap(out_);
  return out;
}

bool LinkChannelStream::ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

}  // namespace qvs
