// A bare client for the switch tests: builds request frames by hand and reads
// reply frames off a socket, with nothing shared with the library.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "payload_codec.h"
#include "socket_io.h"
#include "switch_cipher.h"
#include "wire_frames.h"

namespace switch_test {

// Each default builds a well-formed request from SRC00001 with the password "pass". Leaving key or
// data_size unset lets frame_of derive them. Setting either lets a test send a wrong key or a size
// that the payload does not match.
struct Req {
  std::string source_id = "SRC00001";
  std::string password = "pass";
  uint16_t kind = 0;
  std::string subject{};
  std::string item = "VUDU0000";
  std::string file_name{};
  std::string payload;
  bool compress = false;
  bool encipher = false;
  uint16_t extra_flags = 0;
  uint8_t frame_number = 1;
  std::optional<uint32_t> key{};      // default: the right one
  std::optional<uint32_t> data_size{};  // default: the payload's size
};

inline std::vector<uint8_t> frame_of(const Req& r) {
  qvs::RequestFields fields;
  fields.source_id = r.source_id;
  // The key comes from the source id and password unless the request overrides it.
  fields.transfer_key = r.key ? *r.key : qvs::cipher_transferkey(r.source_id, r.password);
  fields.package_code = "PKG1";
  // data_size is the plain payload's length, taken before deflate. For "Fetch" it is 5, whatever
  // size the wire bytes end up.
  fields.data_size = r.data_size ? *r.data_size : static_cast<uint32_t>(r.payload.size());
  fields.flags = r.extra_flags;
  fields.frame_number = r.frame_number;
  fields.request_kind = r.kind;
  fields.items = {qvs::RequestItem{r.item, 0}};
  fields.subject = r.subject;
  fields.file_name = r.file_name;
  std::vector<uint8_t> wire(r.payload.begin(), r.payload.end());
  if (r.compress) {
    // Deflate runs before the cipher, so the cipher covers the compressed bytes. plain_of undoes
    // the two steps in the reverse order.
    wire = qvs::payload_deflate(wire);
    fields.flags |= qvs::kFlagCompressed;
  }
  if (r.encipher) {
    // Only the low 16 bits of the transfer key seed the cipher.
    auto k = static_cast<uint16_t>(fields.transfer_key);
    qvs::cipher_encipher(wire.data(), wire.size(), k);
    fields.flags |= qvs::kFlagEnciphered;
  }
  // An announcement carries no bytes at all. Its header still carries data_size and any compress
  // or encipher flags set above.
  if (fields.flags & qvs::kFlagAnnouncement) wire.clear();
  // The header is told the length of the bytes actually sent, which is not data_size.
  auto frame = qvs::build_request_header(fields, wire.size());
  frame.insert(frame.end(), wire.begin(), wire.end());
  return frame;
}

// The plain payload of a reply: deciphered, then inflated.
inline std::string plain_of(const qvs::ParsedReply& r) {
  auto p = r.payload;
  if (r.flags & qvs::kReplyEnciphered) {
    auto k = static_cast<uint16_t>(r.key_seed);
    qvs::cipher_decipher(p.data(), p.size(), k);
  }
  if (r.flags & qvs::kReplyCompressed) {
    std::vector<uint8_t> out;
    // data_size is the size the stream must inflate to. A stream that fails to inflate comes back
    // as a marker text, not as an error.
    if (!qvs::payload_inflate(p.data(), p.size(), r.data_size, out)) return "<bad stream>";
    p = out;
  }
  return std::string(p.begin(), p.end());
}

class Client {
 public:
  // On a failed connect fd_ is negative, which ok() reports.
  explicit Client(uint16_t port) : fd_(qvs::tcp_connect(port)) {}
  ~Client() { qvs::tcp_close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(const std::vector<uint8_t>& bytes) { return qvs::tcp_write_all(fd_, bytes.data(), bytes.size()); }
  bool send(const Req& r) { return send(frame_of(r)); }
  bool control(bool ack) {
    const auto f = qvs::control_frame(ack);
    return qvs::tcp_write_all(fd_, f.data(), f.size());
  }

  // Reads one reply frame trusting its length bytes; nothing on a short read.
  std::optional<qvs::ParsedReply> reply(int timeout_ms = 5000) {
    // The timeout covers only the wait for the first bytes.
    if (!qvs::tcp_readable(fd_, timeout_ms)) return std::nullopt;
    std::vector<uint8_t> f(qvs::kReplyFixed);
    if (!qvs::tcp_read_exact(fd_, f.data(), f.size())) return std::nullopt;
    // The bytes at offsets 50 and 51 plus one more byte give the length of the text that follows
    // the fixed part. For example, 5 and 0 mean 6 more bytes.
    const std::size_t texts = std::size_t{f[50]} + f[51] + 1;
    f.resize(qvs::kReplyFixed + texts);
    if (!qvs::tcp_read_exact(fd_, f.data() + qvs::kReplyFixed, texts)) return std::nullopt;
    const uint32_t length = qvs::get32(f.data());
    // A declared length at or below what has been read reads nothing more. Any bytes that follow
    // stay in the socket for the next read.
    if (length > f.size()) {
      const std::size_t have = f.size();
      f.resize(length);
      if (!qvs::tcp_read_exact(fd_, f.data() + have, length - have)) return std::nullopt;
    }
    qvs::ParsedReply r;
    if (!qvs::parse_reply(f.data(), f.size(), r)) return std::nullopt;
    return r;
  }

  qvs::ParsedReply ask(const Req& r) {
    // The send result is ignored. A failed send shows up as no reply.
    send(r);
    auto rep = reply();
    return rep ? *rep : qvs::ParsedReply{};
  }

  // Every byte until the switch closes or nothing comes for timeout_ms;
  // `closed` tells which.
  std::vector<uint8_t> drain(int timeout_ms, bool& closed) {
    std::vector<uint8_t> out;
    closed = false;
    uint8_t b = 0;
    // Each byte read restarts the wait. The loop ends after timeout_ms with nothing readable, or
    // when a read fails, which counts as the peer closing.
    while (qvs::tcp_readable(fd_, timeout_ms)) {
      if (!qvs::tcp_read_exact(fd_, &b, 1)) {
        closed = true;
        break;
      }
      out.push_back(b);
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace switch_test
