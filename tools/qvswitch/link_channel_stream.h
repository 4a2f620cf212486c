// One channel of the serial link as a session's byte stream. The session's
// thread reads and writes it; the link's thread delivers what the client sent
// and collects what the session wrote.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "byte_stream.h"

namespace qvs {

class LinkChannelStream : public ByteStream {
 public:
  // `wake` tells the link's thread that output is waiting or the session ended.
  explicit LinkChannelStream(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Session side.
  bool read_exact(uint8_t* buf, std::size_t n) override;
  bool write_all(const uint8_t* buf, std::size_t n) override;
  void mark_ended();

  // Link side.
  void deliver(std::span<const uint8_t> bytes);
  void close_input();  // reads fail once the bytes delivered are used up
  std::vector<uint8_t> take_output();
  bool ended() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable readable_;
  std::deque<uint8_t> in_;
  std::vector<uint8_t> out_;
  bool input_closed_ = false;
  bool ended_ = false;
  std::function<void()> wake_;
};

}  // namespace qvs
