// Exchanges over TCP on 127.0.0.1 against the switch of our own, each beside
// a raw-socket baseline that moves the same bytes with the same framing:
//  - RoundTrip: a small request and its empty reply (a Fetch on an empty inbox,
//    against a 72-byte request answered by a 54-byte frame);
//  - Send/N: an N-byte message, uncompressed and not enciphered, stored by the
//    switch, against N bytes pushed to a server that answers 54 bytes.
// The library's figure includes the switch's work (checking, storing); the
// ratio is an upper bound of the library's own cost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvapi.h"
#include "switch_server.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRequestFixed = 77;  // a request frame's fixed part with one item
constexpr std::size_t kReplyFrame = 54;    // an empty reply frame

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

// The baseline peer: reads frames by their 4-byte big-endian length and
// answers each with an empty 54-byte frame.
class RawPeer {
 public:
  RawPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 1);
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    server_ = std::thread([this] { serve(); });
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  ~RawPeer() {
    ::shutdown(client_, SHUT_RDWR);
    ::close(client_);
    server_.join();
    ::close(listener_);
  }
  // One exchange: a frame of `total` bytes out, the 54-byte answer back.
  bool exchange(const std::vector<uint8_t>& frame) {
    uint8_t reply[kReplyFrame];
    return write_all(client_, frame.data(), frame.size()) && read_exact(client_, reply, sizeof reply);
  }

 private:
  void serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    std::vector<uint8_t> buf(1 << 16);
    uint8_t reply[kReplyFrame] = {0, 0, 0, kReplyFrame};
    while (true) {
      uint8_t head[4];
      if (!read_exact(fd, head, 4)) break;
      std::size_t left = ((std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                          (std::size_t{head[2]} << 8) | head[3]) - 4;
      while (left > 0) {
        std::size_t n = std::min(left, buf.size());
        if (!read_exact(fd, buf.data(), n)) break;
        left -= n;
      }
      if (!write_all(fd, reply, sizeof reply)) break;
    }
    ::close(fd);
  }
  int listener_ = -1, client_ = -1;
  std::thread server_;
};

std::vector<uint8_t> frame_of(std::size_t total) {
  std::vector<uint8_t> f(total, 0x5A);
  f[0] = static_cast<uint8_t>(total >> 24);
  f[1] = static_cast<uint8_t>(total >> 16);
  f[2] = static_cast<uint8_t>(total >> 8);
  f[3] = static_cast<uint8_t>(total);
  return f;
}

// The library connected to an in-process switch, with its settings in a
// temporary directory.
class LibrarySide {
 public:
  LibrarySide() {
    // In memory where the machine has it, so the switch's storing costs no disk.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir_ = base / ("qv_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "mail");
    qvs::SwitchConfig config;
    config.mailbox_dir = (dir_ / "mail").string();
    config.users = {{"BENCH001", "secret"}};
    switch_ = std::make_unique<qvs::QvSwitch>(config);
    switch_->start();
    std::ofstream(dir_ / "qvbroker.ini")
        << "[settings]\nconnectiontype=IP\nVersion=qvbrok01\n[user]\nsourceid=BENCH001\n"
        << "password=secret\npackagecode=PKG01\n[IP]\naddress=127.0.0.1\nport=" << switch_->port()
        << "\ndefaulttimeout=30\n";
    ::setenv("QVDIR", dir_.c_str(), 1);
    ok_ = qv_init() == 0 && qv_connect() == 0;
  }
  ~LibrarySide() {
    qv_end();
    switch_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  std::unique_ptr<qvs::QvSwitch> switch_;
  bool ok_ = false;
};

void RawRoundTrip(benchmark::State& state) {
  RawPeer peer;
  auto frame = frame_of(kRequestFixed + 5);
  for (auto _ : state)
    if (!peer.exchange(frame)) state.SkipWithError("raw exchange failed");
}

void LibRoundTrip(benchmark::State& state) {
  LibrarySide lib;
  if (!lib.ok()) return state.SkipWithError("cannot connect");
  uint8_t buffer[64];
  unsigned received = 0, reference = 0;
  for (auto _ : state) {
    if (qv_sendget(nullptr, 0, 0, 0, nullptr, nullptr, "BENCH001", 0, 0, nullptr, buffer,
                   sizeof buffer, &received, &reference) != 0)
      state.SkipWithError(qv_errormsg());
  }
}

void RawSend(benchmark::State& state) {
  RawPeer peer;
  auto n = static_cast<std::size_t>(state.range(0));
  auto frame = frame_of(kRequestFixed + n);
  for (auto _ : state)
    if (!peer.exchange(frame)) state.SkipWithError("raw exchange failed");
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
