// The library's exchanges through its exports against a sink peer that costs
// next to nothing (sink_peer.h), each paired with a baseline measured in the
// same run on the same data, so that each ratio is the library's own cost:
//  - RoundTrip (a Fetch and its empty reply) and Send4K (a 4 KiB document and
//    its reply): a raw socket writing the same request frame to the same sink
//    and reading its reply, the two halves timed in turns in one benchmark
//    ("Pair<name>", below);
//  - Send64M/plain: a raw socket writing the same 64 MiB frame;
//  - Send64M/enciphered: the cipher's byte loop alone over the 64 MiB;
//  - Send64M/text_z, Send64M/noise_z: zlib's compress alone on the same bytes;
//  - Get64M/text_z, Get64M/noise_z: a 64 MiB compressed reply read into a
//    buffer, against zlib's inflate alone on the same stream;
//  - SendFile1G, GetFile1G: a 1 GiB file each way, against a raw socket doing
//    the same frame through a 64 KiB buffer; the peak resident memory the
//    transfer added to the process is the counter peak_MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "qvapi.h"
#include "sink_peer.h"

namespace fs = std::filesystem;

namespace bench {
namespace {

constexpr std::size_t k64M = 64u << 20;
constexpr std::size_t kBlock = 1u << 20;
constexpr uint64_t k1GBlocks = 1024;
constexpr std::size_t kRawPiece = 64 * 1024;

const std::vector<uint8_t>& text64() {
  static const auto bytes = text_bytes(k64M);
  return bytes;
}
const std::vector<uint8_t>& noise64() {
  static const auto bytes = noise_bytes(k64M);
  return bytes;
}
const std::vector<uint8_t>& data_of(bool text) { return text ? text64() : noise64(); }

std::vector<uint8_t> deflated(const std::vector<uint8_t>& in) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  std::vector<uint8_t> out(n);
  compress(out.data(), &n, in.data(), static_cast<uLong>(in.size()));
  out.resize(n);
  return out;
}

// The 1 GiB file sent: a block of noise repeated, written once per run.
const fs::path& big_file() {
  static const fs::path path = [] {
    const fs::path p = scratch_dir() / "big.bin";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    const auto block = noise_bytes(kBlock, 3);
    for (uint64_t i = 0; i < k1GBlocks; ++i)
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    return p;
  }();
  return path;
}

// Measures the peak resident memory an operation adds, outside the timing.
class PeakMeter {
 public:
  explicit PeakMeter(benchmark::State& state) : state_(state) {}
  template <typename Op>
  bool run(Op op) {
    state_.PauseTiming();
    reset_peak();
    const long before = resident_kib();
    state_.ResumeTiming();
    const bool ok = op();
    state_.PauseTiming();
    worst_kib_ = std::max(worst_kib_, peak_kib() - before);
    state_.ResumeTiming();
    return ok;
  }
  ~PeakMeter() { state_.counters["peak_MiB"] = static_cast<double>(worst_kib_) / 1024.0; }

 private:
  benchmark::State& state_;
  long worst_kib_ = 0;
};

bool lib_fetch_into(std::vector<uint8_t>& buffer, unsigned& received) {
  unsigned reference = 0;
  return qv_sendget(nullptr, 0, 0, 0, nullptr, nullptr, kSource, 0, 0, nullptr, buffer.data(),
                    static_cast<unsigned>(buffer.size()), &received, &reference) == 0;
}

bool lib_send(const std::vector<uint8_t>& data, int compress, int encrypt) {
  uint8_t reply[64];
  unsigned received = 0, reference = 0;
  return qv_sendget(data.data(), static_cast<unsigned>(data.size()), compress, encrypt, nullptr, nullptr, kMailbox,
                    kHostKind, 0, "bench", reply, sizeof reply, &received, &reference) == 0;
}

// ---- Fetch round trip and 4 KiB send --------------------------------------
//
// A small exchange is measured in pairs: each iteration times a block of the
// library's exchanges and then a block of the raw socket's, on one connection
// each to the same sink, all on one core (OneCore). A spell of other work on
// the machine then falls on both halves alike; measured apart, runs of the
// same half differed by a fifth while the library's share is a tenth. The
// counters lib_ns and raw_ns (cpu_lib_ns, cpu_raw_ns: the thread's CPU time)
// are each half's time per exchange; the reporter takes them as the pair
// "Lib<name>" / "Raw<name>".

constexpr int kPairBlock = 64;  // exchanges per half per iteration

struct PairClock {
  double real_ns = 0;
  double cpu_ns = 0;
  template <typename Op>
  bool time(Op op) {
    const double real0 = now_ns(), cpu0 = thread_cpu_ns();
    for (int i = 0; i < kPairBlock; ++i)
      if (!op()) return false;
    real_ns += now_ns() - real0;
    cpu_ns += thread_cpu_ns() - cpu0;
    return true;
  }
};

void report_pair(benchmark::State& state, const PairClock& lib, const PairClock& raw) {
  const double n = static_cast<double>(state.iterations()) * kPairBlock;
  if (n == 0) return;
  state.counters["lib_ns"] = lib.real_ns / n;
  state.counters["raw_ns"] = raw.real_ns / n;
  state.counters["cpu_lib_ns"] = lib.cpu_ns / n;
  state.counters["cpu_raw_ns"] = raw.cpu_ns / n;
}

void PairRoundTrip(benchmark::State& state) {
  OneCore core;  // first: the sink's threads start on it
  SinkPeer sink;
  LibraryClient lib(sink.port());
  RawClient raw(sink.port());
  if (!lib.ok() || !raw.ok()) return state.SkipWithError("cannot connect");
  std::vector<uint8_t> buffer(64);
  unsigned received = 0;
  auto frame = RawClient::request(0, kSource, nullptr, nullptr, 5, 5);
  frame.insert(frame.end(), {'F', 'e', 't', 'c', 'h'});
  std::vector<uint8_t> payload;
  PairClock lib_clock, raw_clock;
  for (auto _ : state) {
    if (!lib_clock.time([&] { return lib_fetch_into(buffer, received); }))
      return state.SkipWithError(qv_errormsg());
    if (!raw_clock.time([&] { return raw.write(frame.data(), frame.size()) && raw.read_reply(payload) >= 0; }))
      return state.SkipWithError("raw exchange failed");
  }
  report_pair(state, lib_clock, raw_clock);
}

void PairSend4K(benchmark::State& state) {
  OneCore core;  // first: the sink's threads start on it
  SinkPeer sink;
  LibraryClient lib(sink.port());
  RawClient raw(sink.port());
  if (!lib.ok() || !raw.ok()) return state.SkipWithError("cannot connect");
  const auto data = noise_bytes(4096);
  auto frame = RawClient::request(kWireKind, kMailbox, "bench", nullptr, 4096, 4096);
  frame.insert(frame.end(), data.begin(), data.end());
  std::vector<uint8_t> payload;
  PairClock lib_clock, raw_clock;
  for (auto _ : state) {
    if (!lib_clock.time([&] { return lib_send(data, 0, 0); })) return state.SkipWithError(qv_errormsg());
    if (!raw_clock.time([&] { return raw.write(frame.data(), frame.size()) && raw.read_reply(payload) >= 0; }))
      return state.SkipWithError("raw exchange failed");
  }
  report_pair(state, lib_clock, raw_clock);
}

// ---- 64 MiB sends ---------------------------------------------------------

void LibSend64M(benchmark::State& state, bool text, int compress, int encrypt) {
  const auto& data = data_of(text);
  SinkPeer sink;
  LibraryClient lib(sink.port());
  if (!lib.ok()) return state.SkipWithError("cannot connect");
  for (auto _ : state)
    if (!lib_send(data, compress, encrypt)) return state.SkipWithError(qv_errormsg());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void RawSend64MSocket(benchmark::State& state) {
  const auto& data = noise64();
  SinkPeer sink;
  RawClient raw(sink.port());
  auto frame = RawClient::request(kWireKind, kMailbox, "bench", nullptr, k64M, k64M);
  frame.insert(frame.end(), data.begin(), data.end());
  std::vector<uint8_t> payload;
  for (auto _ : state)
    if (!raw.write(frame.data(), frame.size()) || raw.read_reply(payload) < 0)
      return state.SkipWithError("raw exchange failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k64M));
}

void RawSend64MCipher(benchmark::State& state) {
  const auto& data = noise64();
  std::vector<uint8_t> out(data.size());
  for (auto _ : state) {
    cipher_loop(data.data(), data.size(), out.data(), 0x1234);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k64M));
}

void RawSend64MCompress(benchmark::State& state, bool text) {
  const auto& data = data_of(text);
  std::vector<uint8_t> out(compressBound(static_cast<uLong>(data.size())));
  for (auto _ : state) {
    uLongf n = static_cast<uLongf>(out.size());
    compress(out.data(), &n, data.data(), static_cast<uLong>(data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k64M));
}

// ---- 64 MiB compressed reply ----------------------------------------------

void LibGet64M(benchmark::State& state, bool text) {
  const auto& data = data_of(text);
  SinkPeer sink;
  sink.set_reply(reply_with(deflated(data), static_cast<uint32_t>(data.size()), 0x40));
  LibraryClient lib(sink.port());
  if (!lib.ok()) return state.SkipWithError("cannot connect");
  std::vector<uint8_t> buffer(data.size());
  unsigned received = 0;
  for (auto _ : state)
    if (!lib_fetch_into(buffer, received) || received != data.size()) return state.SkipWithError(qv_errormsg());
  if (buffer != data) state.SkipWithError("the reply came back changed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k64M));
}

void RawGet64MInflate(benchmark::State& state, bool text) {
  const auto& data = data_of(text);
  const auto packed = deflated(data);
  std::vector<uint8_t> out(data.size());
  for (auto _ : state) {
    uLongf n = static_cast<uLongf>(out.size());
    uncompress(out.data(), &n, packed.data(), static_cast<uLong>(packed.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k64M));
}

// ---- 1 GiB files ----------------------------------------------------------

void LibSendFile1G(benchmark::State& state) {
  const fs::path& file = big_file();
  SinkPeer sink;
  LibraryClient lib(sink.port());
  if (!lib.ok()) return state.SkipWithError("cannot connect");
  PeakMeter meter(state);
  uint8_t reply[64];
  unsigned received = 0, reference = 0;
  for (auto _ : state) {
    const bool ok = meter.run([&] {
      return qv_sendfile(file.c_str(), 0, 0, nullptr, nullptr, kMailbox, kHostKind, 0, "bench") == 0 &&
             qv_get(reply, sizeof reply, &received, &reference) == 0;
    });
    if (!ok) return state.SkipWithError(qv_errormsg());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k1GBlocks * kBlock));
}

void RawSendFile1G(benchmark::State& state) {
  const fs::path& file = big_file();
  SinkPeer sink;
  RawClient raw(sink.port());
  const uint64_t size = k1GBlocks * kBlock;
  const auto head = RawClient::request(kWireKind, kMailbox, "bench", "big.bin", static_cast<uint32_t>(size), size);
  std::vector<uint8_t> piece(kRawPiece), payload;
  PeakMeter meter(state);
  for (auto _ : state) {
    const bool ok = meter.run([&] {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      bool good = fd >= 0 && raw.write(head.data(), head.size());
      ssize_t n = 0;
      while (good && (n = ::read(fd, piece.data(), piece.size())) > 0)
        good = raw.write(piece.data(), static_cast<std::size_t>(n));
      if (fd >= 0) ::close(fd);
      return good && raw.read_reply(payload) >= 0;
    });
    if (!ok) return state.SkipWithError("raw exchange failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void LibGetFile1G(benchmark::State& state) {
  SinkPeer sink;
  sink.set_reply(repeated_reply(noise_bytes(kBlock, 4), k1GBlocks, "got.bin", kWireKind));
  LibraryClient lib(sink.port());
  if (!lib.ok()) return state.SkipWithError("cannot connect");
  const fs::path dir = scratch_dir() / "lib_in";
  fs::create_directories(dir);
  PeakMeter meter(state);
  for (auto _ : state) {
    const bool ok = meter.run([&] {
      char path[1024] = {};
      std::snprintf(path, sizeof path, "%s/", dir.c_str());
      return qv_send("", 0, 0, 0, nullptr, nullptr, kSource, 0, 0, nullptr) == 0 &&
             qv_getfile(path, nullptr, nullptr, nullptr) == 0;
    });
    if (!ok) return state.SkipWithError(qv_errormsg());
  }
  if (fs::file_size(dir / "got.bin") != k1GBlocks * kBlock) state.SkipWithError("the file came in short");
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k1GBlocks * kBlock));
}

void RawGetFile1G(benchmark::State& state) {
  SinkPeer sink;
  sink.set_reply(repeated_reply(noise_bytes(kBlock, 4), k1GBlocks, "got.bin", kWireKind));
  RawClient raw(sink.port());
  auto frame = RawClient::request(0, kSource, nullptr, nullptr, 5, 5);
  frame.insert(frame.end(), {'F', 'e', 't', 'c', 'h'});
  const fs::path target = scratch_dir() / "raw_got.bin";
  std::vector<uint8_t> piece(kRawPiece);
  PeakMeter meter(state);
  for (auto _ : state) {
    const bool ok = meter.run([&] {
      if (!raw.write(frame.data(), frame.size())) return false;
      long long left = raw.read_reply_head();
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      bool good = left >= 0 && fd >= 0;
      while (good && left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(piece.size())));
        good = raw.read(piece.data(), n) && ::write(fd, piece.data(), n) == static_cast<ssize_t>(n);
        left -= static_cast<long long>(n);
      }
      if (fd >= 0) ::close(fd);
      return good;
    });
    if (!ok) return state.SkipWithError("raw exchange failed");
  }
  fs::remove(target);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k1GBlocks * kBlock));
}

// Each pair is "Lib<name>" and "Raw<name>"; the reporter divides them.
const bool registered = [] {
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("PairRoundTrip", PairRoundTrip)->UseRealTime();
  RegisterBenchmark("PairSend4K", PairSend4K)->UseRealTime();
  RegisterBenchmark("LibSend64M/plain", LibSend64M, false, 0, 0)->UseRealTime()->Unit(benchmark::kMillisecond);
  RegisterBenchmark("RawSend64M/plain", RawSend64MSocket)->UseRealTime()->Unit(benchmark::kMillisecond);
  RegisterBenchmark("LibSend64M/enciphered", LibSend64M, false, 0, 1)->UseRealTime()->Unit(benchmark::kMillisecond);
  RegisterBenchmark("RawSend64M/enciphered", RawSend64MCipher)->UseRealTime()->Unit(benchmark::kMillisecond);
  for (const bool text : {true, false}) {
    const std::string variant = text ? "text_z" : "noise_z";
    RegisterBenchmark(("LibSend64M/" + variant).c_str(), LibSend64M, text, 1, 0)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    RegisterBenchmark(("RawSend64M/" + variant).c_str(), RawSend64MCompress, text)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    RegisterBenchmark(("LibGet64M/" + variant).c_str(), LibGet64M, text)->UseRealTime()->Unit(benchmark::kMillisecond);
    RegisterBenchmark(("RawGet64M/" + variant).c_str(), RawGet64MInflate, text)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  RegisterBenchmark("LibSendFile1G", LibSendFile1G)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  RegisterBenchmark("RawSendFile1G", RawSendFile1G)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  RegisterBenchmark("LibGetFile1G", LibGetFile1G)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  RegisterBenchmark("RawGetFile1G", RawGetFile1G)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace bench
