// A peer for the benchmarks that costs (next to) nothing: it reads each frame
// off the socket into a scratch buffer and drops it, and answers each request
// frame with a reply prepared in memory beforehand. By default the reply is
// the smallest valid one (53 bytes, no texts, checksum, no payload); for the
// receive benchmarks it is a prepared frame, whose payload may be a block
// repeated to any length, so that a reply of 1 GiB costs 1 MiB of memory.
// Control frames get no answer. Whatever the library measures against it is
// the library's own cost.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qvs {
class TlsServer;
}

namespace bench {

struct PreparedReply {
  std::vector<uint8_t> head;   // the frame up to its payload (or the whole frame)
  std::vector<uint8_t> block;  // the payload: this block `repeats` times
  uint64_t repeats = 0;
};

// The smallest valid reply: status 0, no texts, no payload.
PreparedReply smallest_reply();
// A reply whose payload (as on the wire) is `wire` and whose data_size is
// `data_size`; `flags` as in byte 37 (0x40: compressed).
PreparedReply reply_with(const std::vector<uint8_t>& wire, uint32_t data_size, uint8_t flags,
                         const char* file_name = "");
// A reply delivering a file of `repeats` copies of `block`, uncompressed,
// named `file_name`, of the document kind `kind` (a kind of 0 is no file).
PreparedReply repeated_reply(std::vector<uint8_t> block, uint64_t repeats, const char* file_name, uint16_t kind);

class SinkPeer {
 public:
  // Listens on 127.0.0.1, any free port; with tls, every connection speaks
  // TLS through it (the switch's own TLS).
  explicit SinkPeer(const qvs::TlsServer* tls = nullptr);
  ~SinkPeer();
  SinkPeer(const SinkPeer&) = delete;
  SinkPeer& operator=(const SinkPeer&) = delete;

  uint16_t port() const { return port_; }
  // The reply for the requests from now on.
  void set_reply(PreparedReply reply);

 private:
  void accept_loop();
  void serve(int fd);
  void serve_tls(int fd);

  const qvs::TlsServer* tls_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::shared_ptr<const PreparedReply> reply_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace bench
