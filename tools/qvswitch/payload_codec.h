// zlib streams for payloads, with the inflated size held to what the frame
// announced so that a small frame cannot make the switch allocate without end.
// Payloads of any size pass through the streaming forms in pieces; the whole
// forms are for the small ones (commands, lists, error texts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include <zlib.h>

namespace qvs {

// Inflates one complete zlib stream; true only when it ends and yields exactly
// `expected` bytes.
bool payload_inflate(const uint8_t* data, std::size_t n, std::size_t expected, std::vector<uint8_t>& out);

// A zlib stream of the bytes (level 6).
std::vector<uint8_t> payload_deflate(const std::vector<uint8_t>& plain);

// Takes the output of a stream piece by piece; false stops the stream.
using PieceSink = std::function<bool(const uint8_t*, std::size_t)>;

// Inflates a zlib stream that arrives in pieces, handing its output on in
// pieces of at most 64 KiB. It fails on a broken stream, on more output than
// `expected`, and on bytes after the end of the stream.
class StreamInflater {
 public:
  explicit StreamInflater(uint64_t expected);
  ~StreamInflater();
  StreamInflater(const StreamInflater&) = delete;
  StreamInflater& operator=(const StreamInflater&) = delete;

  bool feed(const uint8_t* data, std::size_t n, const PieceSink& sink);
  // The stream ended and yielded exactly `expected` bytes.
  bool complete() const { return ended_ && produced_ == expected_; }

 private:
  z_stream zs_{};
  bool ready_ = false;
  bool ended_ = false;
  uint64_t expected_;
  uint64_t produced_ = 0;
  std::vector<uint8_t> out_;
};

// Deflates (level 6) the rest of `in` into `out` through fixed buffers; the
// number of bytes written is returned in `written`. False on a read, write or
// zlib failure.
bool payload_deflate_file(std::FILE* in, std::FILE* out, uint64_t& written);

}  // namespace qvs
