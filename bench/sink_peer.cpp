/*
 * Runs a loopback TCP peer for benchmarks. The constructor binds a free port and starts an
 * acceptor thread, and that thread starts one handler thread per connection, running serve or
 * serve_tls. Each handler reads a frame's 6-byte head, uses the 32-bit length in it to read and
 * discard the rest of the frame, and answers only request frames. The answer is the current
 * reply's head, followed by its block written `repeats` times. The reply is shared through a
 * shared_ptr guarded by mutex_, so set_reply can swap it while other replies are still being
 * written.
 */
#include "sink_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tls_stream.h"
#include "wire_frames.h"

namespace bench {

namespace {

// Loops because recv may return fewer bytes than asked; an error or a peer close (0) gives false.
bool read_exact(int fd, uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

PreparedReply smallest_reply() { return reply_with({}, 0, 0); }

PreparedReply reply_with(const std::vector<uint8_t>& wire, uint32_t data_size, uint8_t flags, const char* file_name) {
  qvs::ReplyFields f;
  f.data_size = data_size;
  f.flags = flags;
  f.reference = 1;
  f.file_name = file_name;
  f.payload = wire;
  PreparedReply r;
  r.head = qvs::build_reply(f);
  return r;
}

PreparedReply repeated_reply(std::vector<uint8_t> block, uint64_t repeats, const char* file_name, uint16_t kind) {
  const uint64_t payload = block.size() * repeats;
  qvs::ReplyFields f;
  f.kind = kind;
  // The payload is never stored, only counted: a 1 MiB block repeated 1024 times gives 1 GiB,
  // which still fits in 32 bits.
  f.data_size = static_cast<uint32_t>(payload);
  f.reference = 1;
  f.file_name = file_name;
  PreparedReply r;
  r.head = qvs::build_reply(f);
  // The checksum is the head's last byte. Storing the total length changes the first 4 bytes, so
  // the checksum is recomputed over all bytes before it, e.g. 53 head bytes plus 1024 payload
  // bytes gives 1077.
  const std::size_t sum_at = r.head.size() - 1;
  qvs::put32(r.head.data(), static_cast<uint32_t>(r.head.size() + payload));
  r.head[sum_at] = qvs::frame_sum(r.head.data(), sum_at);
  r.block = std::move(block);
  r.repeats = repeats;
  return r;
}

SinkPeer::SinkPeer(const qvs::TlsServer* tls) : tls_(tls), reply_(std::make_shared<PreparedReply>(smallest_reply())) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // On any failure port_ stays 0 and no acceptor thread starts.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return;
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

SinkPeer::~SinkPeer() {
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shutting the connections down wakes handlers blocked in reads, so the joins below return.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
}

void SinkPeer::set_reply(PreparedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply_ = std::make_shared<const PreparedReply>(std::move(reply));
}

void SinkPeer::accept_loop() {
  while (true) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The lock keeps fds_, threads_ and reply_ consistent with the destructor and set_reply.
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { tls_ ? serve_tls(fd) : serve(fd); });
  }
}

void SinkPeer::serve(int fd) {
  std::vector<uint8_t> scratch(256 * 1024);
  uint8_t head[6];
  while (read_exact(fd, head, sizeof head)) {
    // The length counts the head itself, so a value below 6 ends the connection.
    uint64_t left = qvs::get32(head);
    if (left < sizeof head) return;
    left -= sizeof head;
    while (left > 0) {
      const std::size_t n = left < scratch.size() ? static_cast<std::size_t>(left) : scratch.size();
      const ssize_t r = ::recv(fd, scratch.data(), n, 0);
      if (r <= 0) return;
      left -= static_cast<uint64_t>(r);
    }
    // Frames that are not requests are consumed in full but get no answer.
    if (qvs::frame_type(head[4], head[5]) != qvs::FrameType::Request) continue;
    std::shared_ptr<const PreparedReply> reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copying the pointer under the lock keeps this reply alive even if set_reply replaces it
      // while it is being written.
      reply = reply_;
    }
    if (!write_all(fd, reply->head.data(), reply->head.size())) return;
    for (uint64_t i = 0; i < reply->repeats; ++i)
      if (!write_all(fd, reply->block.data(), reply->block.size())) return;
  }
}

// The same over TLS: frames read through the session, replies written to it.
void SinkPeer::serve_tls(int fd) {
  std::string error;
  const auto stream = tls_->accept(fd, 10'000, error);
  // A failed TLS handshake just ends the handler; the destructor still closes fd.
  if (!stream) return;
  std::vector<uint8_t> scratch(256 * 1024);
  uint8_t head[6];
  while (stream->read_exact(head, sizeof head)) {
    uint64_t left = qvs::get32(head);
    if (left < sizeof head) return;
    left -= sizeof head;
    while (left > 0) {
      const std::size_t n = left < scratch.size() ? static_cast<std::size_t>(left) : scratch.size();
      // read_exact fills all n bytes, so the whole of n is subtracted.
      if (!stream->read_exact(scratch.data(), n)) return;
      left -= n;
    }
    if (qvs::frame_type(head[4], head[5]) != qvs::FrameType::Request) continue;
    std::shared_ptr<const PreparedReply> reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reply = reply_;
    }
    if (!stream->write_all(reply->head.data(), reply->head.size())) return;
    for (uint64_t i = 0; i < reply->repeats; ++i)
      if (!stream->write_all(reply->block.data(), reply->block.size())) return;
  }
}

}  // namespace bench
