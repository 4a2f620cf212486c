// Exchanges over TCP on 127.0.0.1 against the switch of our own. The baseline
// of each is a raw socket that sends the very frame the library would send,
// built once beforehand, to the same switch and reads its reply: the switch's
// work (checking, storing) is in both, so the ratio is the library's own cost.
//  - RoundTrip: a Fetch on an empty inbox and its empty reply;
//  - Send/N: an N-byte message, uncompressed and not enciphered, stored by the
//    switch.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "exchange/frames.h"
#include "platform/memory.h"
#include "qvapi.h"
#include "switch_server.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSource = "BENCH001";
constexpr const char* kPassword = "secret";

bool read_exact(int fd, uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The switch in a temporary directory (in memory where the machine has it, so
// that storing a document costs no disk).
class SwitchSide {
 public:
  SwitchSide() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir_ = base / ("qv_bench_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(dir_ / "mail");
    qvs::SwitchConfig config;
    config.mailbox_dir = (dir_ / "mail").string();
    config.users = {{kSource, kPassword}};
    switch_ = std::make_unique<qvs::QvSwitch>(config);
    switch_->start();
  }
  ~SwitchSide() {
    switch_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  uint16_t port() const { return switch_->port(); }
  const fs::path& dir() const { return dir_; }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  std::unique_ptr<qvs::QvSwitch> switch_;
};

// A raw client of the switch: the request frame is built once, then each
// exchange writes it and reads the reply frame by its length.
class RawClient {
 public:
  RawClient(uint16_t port, uint16_t kind, const char* item, const char* subject,
            const std::vector<uint8_t>& payload) {
    RequestItem it{};
    std::snprintf(it.name, sizeof it.name, "%s", item);
    RequestHeader h{};
    h.wire_length = static_cast<uint32_t>(payload.size());
    h.data_size = static_cast<uint32_t>(payload.size());
    h.source_id = kSource;
    h.password = kPassword;
    h.request_kind = kind;
    h.subject = subject;
    h.item_count = 1;
    h.items = &it;
    h.sent_time = 1800000000;
    h.package_code = "PKG01";
    h.frame_number = 1;
    uint8_t* fixed = nullptr;
    uint32_t length = 0, key = 0;
    if (xch_buildheader(h, &fixed, &length, &key) == 0) {
      frame_.assign(fixed, fixed + length);
      frame_.insert(frame_.end(), payload.begin(), payload.end());
      plat_free(fixed);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ok_ = !frame_.empty() && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool ok() const { return ok_; }
  // One exchange: the frame out, the whole reply frame back; false on failure
  // or a reply with a non-zero status.
  bool exchange() {
    uint8_t head[4];
    if (!write_all(fd_, frame_.data(), frame_.size()) || !read_exact(fd_, head, 4)) return false;
    const std::size_t total = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                              (std::size_t{head[2]} << 8) | head[3];
    if (total < 54) return false;
    reply_.resize(total - 4);
    return read_exact(fd_, reply_.data(), reply_.size()) && reply_[52 - 4] == 0;
  }

 private:
  std::vector<uint8_t> frame_, reply_;
  int fd_ = -1;
  bool ok_ = false;
};

// The library connected to the switch, with its settings beside the mailboxes.
class LibrarySide {
 public:
  LibrarySide() {
    std::ofstream(sw_.dir() / "qvbroker.ini")
        << "[settings]\nconnectiontype=IP\nVersion=qvbrok01\n[user]\nsourceid=" << kSource
        << "\npassword=" << kPassword << "\npackagecode=PKG01\n[IP]\naddress=127.0.0.1\nport="
        << sw_.port() << "\ndefaulttimeout=30\n";
    ::setenv("QVDIR", sw_.dir().c_str(), 1);
    ok_ = qv_init() == 0 && qv_connect() == 0;
  }
  ~LibrarySide() { qv_end(); }
  bool ok() const { return ok_; }

 private:
  SwitchSide sw_;
  bool ok_ = false;
};

void RawRoundTrip(benchmark::State& state) {
  SwitchSide sw;
  RawClient raw(sw.port(), 0, kSource, nullptr, {'F', 'e', 't', 'c', 'h'});
  if (!raw.ok()) return state.SkipWithError("cannot connect");
  for (auto _ : state)
    if (!raw.exchange()) state.SkipWithError("raw exchange failed");
}

void LibRoundTrip(benchmark::State& state) {
  LibrarySide lib;
  if (!lib.ok()) return state.SkipWithError("cannot connect");
  uint8_t buffer[64];
  unsigned received = 0, reference = 0;
  for (auto _ : state) {
    if (qv_sendget(nullptr, 0, 0, 0, nullptr, nullptr, kSource, 0, 0, nullptr, buffer,
                   sizeof buffer, &received, &reference) != 0)
      state.SkipWithError(qv_errormsg());
  }
}

void RawSend(benchmark::State& state) {
  SwitchSide sw;
  std::vector<uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
  RawClient raw(sw.port(), 300 + 256, "BENCHBOX", "bench", data);
  if (!raw.ok()) return state.SkipWithError("cannot connect");
  for (auto _ : state)
    if (!raw.exchange()) state.SkipWithError("raw exchange failed");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void LibSend(benchmark::State& state) {
  LibrarySide lib;
  if (!lib.ok()) return state.SkipWithError("cannot connect");
  std::vector<uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
  uint8_t buffer[64];
  unsigned received = 0, reference = 0;
  for (auto _ : state) {
    if (qv_sendget(data.data(), static_cast<unsigned>(data.size()), 0, 0, nullptr, nullptr,
                   "BENCHBOX", 300, 0, "bench", buffer, sizeof buffer, &received, &reference) != 0)
      state.SkipWithError(qv_errormsg());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(RawRoundTrip)->UseRealTime();
BENCHMARK(LibRoundTrip)->UseRealTime();
BENCHMARK(RawSend)->Arg(4096)->Arg(1 << 20)->Iterations(200)->UseRealTime();
BENCHMARK(LibSend)->Arg(4096)->Arg(1 << 20)->Iterations(200)->UseRealTime();
