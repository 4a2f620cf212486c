// A scripted in-memory transport for tests of the exchange layer: bytes fed
// in are what the switch "sends", bytes written are captured, and each call
// can be limited or made to fail. Reads never wait: with nothing there they
// return count 0. Replies can also be held back until the library has written
// a whole request frame, so that the drain before each request does not eat
// them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "diag/error_codes.h"
#include "exchange/connection.h"
#include "platform/memory.h"
#include "transport/transport.h"

namespace fake {

class FakeTransport {
 public:
  // Bytes the switch has sent and the library has not read yet.
  std::deque<uint8_t> incoming;
  // Replies released into `incoming`, one each time a request frame (frame type
  // AF D3) has been written completely.
  std::deque<std::vector<uint8_t>> after_request;
  // Everything the library wrote, in order.
  std::vector<uint8_t> written;

  uint32_t max_write = UINT32_MAX;  // bytes taken per write call
  std::deque<uint32_t> write_sizes;  // when not empty: the limit of each next write
  // Non-null: the driver has a poll step, and this is what it returns (a
  // link's step tells when it handled a frame).
  std::function<DriverResult()> on_poll;
  int poll_calls = 0;
  uint32_t max_read = UINT32_MAX;   // bytes delivered per read call
  std::deque<uint32_t> read_sizes;  // when not empty: the limit of each next read
  ErrorPair read_result{};          // a failure: reads fail with it
  DriverResult write_result{};      // a failure or a note: writes end with it
  int fail_write_at = 0;            // > 0: that write call (1 = the next) fails with -2, code 16
  std::function<void()> on_empty_read;  // called when a read finds nothing

  // Set by reopenable(): the transport that the driver's open hands out. An
  // open is a new line, so what the old one still carried is gone.
  static inline FakeTransport* reopen_target = nullptr;
  int opens = 0;

  int read_calls = 0;
  int write_calls = 0;
  int read_now_calls = 0;
  int close_calls = 0;

  // Forgets what was written so far.
  void clear_written() {
    written.clear();
    scanned_ = 0;
  }

  void feed(const std::vector<uint8_t>& bytes) { incoming.insert(incoming.end(), bytes.begin(), bytes.end()); }
  void feed(const uint8_t* bytes, std::size_t n) { incoming.insert(incoming.end(), bytes, bytes + n); }

  // A transport handle as drv_open would make it (freed by drv_close).
  TransportHandle* make_handle(PlatformSeams& seams) {
    auto* t = static_cast<TransportHandle*>(plat_alloc(seams, sizeof(TransportHandle)));
    if (!t) return nullptr;
    t->driver = &driver();
    t->handle = this;
    return t;
  }

  // Gives conn a transport leading here.
  bool attach(Connection* conn) {
    conn->transport = make_handle(conn->seams());
    return conn->transport != nullptr;
  }

  // Request frames written so far, split by their length field.
  std::vector<std::vector<uint8_t>> frames() const {
    std::vector<std::vector<uint8_t>> out;
    std::size_t at = 0;
    while (at + 4 <= written.size()) {
      const std::size_t len = frame_length(at);
      if (len < 7 || at + len > written.size()) break;
      out.emplace_back(written.begin() + static_cast<long>(at), written.begin() + static_cast<long>(at + len));
      at += len;
    }
    return out;
  }

  static const TransportDriver& driver() {
    static const TransportDriver d = make_driver();
    return d;
  }

 private:
  std::size_t scanned_ = 0;  // start of the first written frame not yet complete

  std::size_t frame_length(std::size_t at) const {
    return static_cast<std::size_t>(written[at]) << 24 | static_cast<std::size_t>(written[at + 1]) << 16 |
           static_cast<std::size_t>(written[at + 2]) << 8 | static_cast<std::size_t>(written[at + 3]);
  }

  void release_after_frames() {
    while (scanned_ + 6 <= written.size()) {
      const std::size_t len = frame_length(scanned_);
      if (len < 7 || scanned_ + len > written.size()) return;
      const bool request = written[scanned_ + 4] == 0xAF && written[scanned_ + 5] == 0xD3;
      scanned_ += len;
      if (request && !after_request.empty()) {
        feed(after_request.front());
        after_request.pop_front();
      }
    }
  }

  static FakeTransport* self(void* h) { return static_cast<FakeTransport*>(h); }

  ErrorPair do_read(uint8_t* buffer, uint32_t capacity, uint32_t* count, bool now) {
    *count = 0;
    if (now) ++read_now_calls; else ++read_calls;
    if (read_result.failed()) return read_result;
    uint32_t limit = std::min<uint32_t>(capacity, max_read);
    if (!now && !read_sizes.empty()) {
      limit = std::min(limit, read_sizes.front());
    }
    const uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(limit, incoming.size()));
    if (n == 0) {
      if (!now && on_empty_read) on_empty_read();
      return {};
    }
    if (!now && !read_sizes.empty()) read_sizes.pop_front();
    std::copy(incoming.begin(), incoming.begin() + n, buffer);
    incoming.erase(incoming.begin(), incoming.begin() + n);
    *count = n;
    return {};
  }

  DriverResult do_write(const uint8_t* data, uint32_t length, uint32_t* count) {
    *count = 0;
    ++write_calls;
    if (write_result != DriverResult{}) return write_result;
    if (fail_write_at > 0 && --fail_write_at == 0) return ErrorPair{QV_ERR_COMM, kErrTransport};
    uint32_t n = std::min(length, max_write);
    if (!write_sizes.empty()) {
      n = std::min(n, write_sizes.front());
      write_sizes.pop_front();
    }
    written.insert(written.end(), data, data + n);
    *count = n;
    release_after_frames();
    return {};
  }

  static TransportDriver make_driver() {
    TransportDriver d{};
    d.name[0] = 'F';
    // A read that may not wait is counted apart: it takes only what has arrived.
    d.read = [](void* h, uint8_t* b, uint32_t c, uint32_t* n, uint32_t wait_ms) {
      return self(h)->do_read(b, c, n, wait_ms == 0);
    };
    d.write = [](void* h, const uint8_t* b, uint32_t c, uint32_t* n) { return self(h)->do_write(b, c, n); };
    d.poll = [](void* h, uint32_t) -> DriverResult {
      FakeTransport* t = self(h);
      ++t->poll_calls;
      return t->on_poll ? t->on_poll() : DriverResult{};
    };
    d.close = [](void* h) -> int16_t {
      ++self(h)->close_calls;
      return 0;
    };
    d.open = [](TransportContext&, const char*, void** h, SettingsProvider) -> int16_t {
      if (reopen_target == nullptr) return QV_ERR_COMM;
      ++reopen_target->opens;
      reopen_target->incoming.clear();
      *h = reopen_target;
      return 0;
    };
    return d;
  }
};

// A reply frame as the switch sends it. Lengths, checksum and frame_length
// are worked out unless a field says otherwise.
struct ReplyShape {
  uint8_t cipher_variant = 0;
  int64_t data_size = -1;  // -1: the payload's length
  uint32_t key_seed = 0;
  uint8_t flags = 0;       // byte 37
  uint16_t kind = 0;
  uint8_t option = 0;
  uint8_t reference[8] = {};
  uint8_t status = 0;
  std::string text;
  std::string file_name;
  int64_t frame_length = -1;  // -1: the true length
  int checksum_delta = 0;     // added to the right checksum
};

inline void put32(std::vector<uint8_t>& f, std::size_t at, uint32_t v) {
  f[at] = static_cast<uint8_t>(v >> 24);
  f[at + 1] = static_cast<uint8_t>(v >> 16);
  f[at + 2] = static_cast<uint8_t>(v >> 8);
  f[at + 3] = static_cast<uint8_t>(v);
}

inline std::vector<uint8_t> build_reply(const ReplyShape& s, const std::vector<uint8_t>& payload = {}) {
  // The whole frame is sized at once and filled in place (growing it with
  // insert makes g++ 12 at -O3 report a false -Warray-bounds).
  const std::size_t front = 53 + s.text.size() + s.file_name.size() + 1;
  std::vector<uint8_t> f(front + payload.size(), 0);
  put32(f, 0, static_cast<uint32_t>(s.frame_length >= 0 ? s.frame_length
                                                        : static_cast<int64_t>(front + payload.size())));
  f[7] = s.cipher_variant;
  put32(f, 12, static_cast<uint32_t>(s.data_size >= 0 ? s.data_size : static_cast<int64_t>(payload.size())));
  put32(f, 25, s.key_seed);
  f[37] = s.flags;
  f[39] = static_cast<uint8_t>(s.kind >> 8);
  f[40] = static_cast<uint8_t>(s.kind);
  f[41] = s.option;
  std::copy(s.reference, s.reference + 8, f.begin() + 42);
  f[50] = static_cast<uint8_t>(s.text.size());
  f[51] = static_cast<uint8_t>(s.file_name.size());
  f[52] = s.status;
  std::copy(s.text.begin(), s.text.end(), f.begin() + 53);
  std::copy(s.file_name.begin(), s.file_name.end(), f.begin() + 53 + static_cast<std::ptrdiff_t>(s.text.size()));
  const std::size_t sum_at = front - 1;
  unsigned sum = 0xAB;
  for (std::size_t i = 0; i < sum_at; ++i) sum += f[i];
  f[sum_at] = static_cast<uint8_t>(sum + static_cast<unsigned>(s.checksum_delta));
  std::copy(payload.begin(), payload.end(), f.begin() + static_cast<std::ptrdiff_t>(front));
  return f;
}

// The payload cipher, written out here so that tests do not check the
// library against itself.
inline std::vector<uint8_t> encipher(std::vector<uint8_t> data, uint16_t key) {
  for (uint8_t& b : data) {
    b = static_cast<uint8_t>(b ^ (key >> 8));
    key = static_cast<uint16_t>((b + key) * 31401u + 79443u);
  }
  return data;
}
inline std::vector<uint8_t> decipher(std::vector<uint8_t> data, uint16_t key) {
  for (uint8_t& b : data) {
    const uint8_t c = b;
    b = static_cast<uint8_t>(c ^ (key >> 8));
    key = static_cast<uint16_t>((c + key) * 31401u + 79443u);
  }
  return data;
}

}  // namespace fake
