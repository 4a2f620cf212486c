// The byte stream a session reads its client's frames from and writes its
// replies to: a TCP socket, or one channel of the serial link.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvs {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // False when the stream ended before n bytes came.
  virtual bool read_exact(uint8_t* buf, std::size_t n) = 0;
  // False when the stream cannot take the bytes (the client is gone).
  virtual bool write_all(const uint8_t* buf, std::size_t n) = 0;
  // The stream ended because the peer was silent past the idle time-out.
  virtual bool idle() const { return false; }
};

}  // namespace qvs
