// The library's exchanges through its exports against a sink peer that costs
// next to nothing (sink_peer.h), each paired with a baseline measured in the
// same run on the same data, so that each ratio is the library's own cost:
// Each is one benchmark "Pair<name>" whose two halves are timed in turns
// (below):
//  - RoundTrip (a Fetch and its empty reply) and Send4K (a 4 KiB document and
//    its reply): a raw socket writing the same request frame to the same sink
//    and reading its reply;
//  - Send64M/plain: a raw socket writing the same 64 MiB frame;
//  - Send64M/enciphered: the cipher's byte loop alone over the 64 MiB;
//  - Send64M/text_z, Send64M/noise_z: zlib's compress alone on the same bytes;
//  - Get64M/text_z, Get64M/noise_z: a 64 MiB compressed reply read into a
//    buffer, against zlib's inflate alone on the same stream;
//  - SendFile1G, GetFile1G: a 1 GiB file each way, against a raw socket doing
//    the same frame through a 64 KiB buffer; the peak resident memory the
//    transfer added to the process is the counter peak_MiB;
//  - GetFile1G/flushed: the same get kept on disk, the baseline flushing the
//    file and its directory as a host must before it acknowledges a file;
//  - TlsSend64M, TlsSendFile1G: the same sends over TLS, against a raw TLS
//    client writing the same frame;
//  - Reconnect/tls, Reconnect/plain: a Fetch on a connection made for it
//    against a Fetch on a kept one (what a session's set-up costs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/files.h"
#include "qvapi.h"
#include "sink_peer.h"
#include "tls_stream.h"

namespace fs = std::filesystem;

namespace bench {
namespace {

constexpr std::size_t kBlock = 1u << 20;
constexpr std::size_t kRawPiece = 64 * 1024;

// 64 MiB payloads and 1 GiB files (1024 blocks); a short run takes 1 MiB and
// 16 MiB, the least that still goes through every path of the full sizes.
std::size_t payload_size() { return short_run() ? kBlock : 64u << 20; }
uint64_t file_blocks() { return short_run() ? 16 : 1024; }

const std::vector<uint8_t>& text64() {
  static const auto bytes = text_bytes(payload_size());
  return bytes;
}
const std::vector<uint8_t>& noise64() {
  static const auto bytes = noise_bytes(payload_size());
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
    for (uint64_t i = 0; i < file_blocks(); ++i)
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    return p;
  }();
  return path;
}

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

// ---- Timing in turns ------------------------------------------------------
//
// Every figure is a pair timed in turns: each iteration times the library's
// operation and then its baseline's, so that a spell of other work on the
// machine falls on both halves alike. Measured apart (all runs of one half,
// then all of the other), runs of the same half on this two-core virtual
// machine differed by a fifth to a third, more than the library's share.
// Each repetition reports the counters lib_ns and raw_ns (cpu_lib_ns,
// cpu_raw_ns: the calling thread's CPU time), each half's time per
// operation, and ratio and cpu_ratio, their quotients; the figure is the
// median of the repetitions' ratios.

struct PairClock {
  double real_ns = 0;
  double cpu_ns = 0;
  long operations = 0;
  template <typename Op>
  bool time(int count, Op op) {
    const double real0 = now_ns(), cpu0 = thread_cpu_ns();
    for (int i = 0; i < count; ++i)
      if (!op()) return false;
    real_ns += now_ns() - real0;
    cpu_ns += thread_cpu_ns() - cpu0;
    operations += count;
    return true;
  }
};

void report_pair(benchmark::State& state, const PairClock& lib, const PairClock& raw, double bytes) {
  if (lib.operations == 0 || raw.operations == 0 || raw.real_ns <= 0 || raw.cpu_ns <= 0) return;
  const double lib_ns = lib.real_ns / static_cast<double>(lib.operations);
  const double raw_ns = raw.real_ns / static_cast<double>(raw.operations);
  const double cpu_lib = lib.cpu_ns / static_cast<double>(lib.operations);
  const double cpu_raw = raw.cpu_ns / static_cast<double>(raw.operations);
  state.counters["lib_ns"] = lib_ns;
  state.counters["raw_ns"] = raw_ns;
  state.counters["cpu_lib_ns"] = cpu_lib;
  state.counters["cpu_raw_ns"] = cpu_raw;
  state.counters["ratio"] = lib_ns / raw_ns;
  state.counters["cpu_ratio"] = cpu_lib / cpu_raw;
  if (bytes > 0) state.counters["lib_MiB_per_s"] = bytes / (1 << 20) / (lib_ns * 1e-9);
}

// Times `count` library operations and then `count` of the baseline's per
// iteration.
template <typename Lib, typename Raw>
void run_pair(benchmark::State& state, int count, double bytes, Lib lib, Raw raw) {
  PairClock lib_clock, raw_clock;
  for (auto _ : state) {
    if (!lib_clock.time(count, lib)) return state.SkipWithError(qv_errormsg());
    if (!raw_clock.time(count, raw)) return state.SkipWithError("the baseline failed");
  }
  report_pair(state, lib_clock, raw_clock, bytes);
}

// ---- Fetch round trip and 4 KiB send --------------------------------------
//
// One connection each to the same sink, all on one core (OneCore): across the
// two cores each turn of the ping-pong waits on a wake-up that costs more
// than the exchange. Blocks of 64 exchanges keep the clocks' own cost out.

constexpr int kSmallBlock = 64;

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
  run_pair(
      state, kSmallBlock, 0, [&] { return lib_fetch_into(buffer, received); },
      [&] { return raw.write(frame.data(), frame.size()) && raw.read_reply(payload) >= 0; });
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
  run_pair(
      state, kSmallBlock, 4096, [&] { return lib_send(data, 0, 0); },
      [&] { return raw.write(frame.data(), frame.size()) && raw.read_reply(payload) >= 0; });
}

// ---- 64 MiB sends ---------------------------------------------------------

void PairSend64MPlain(benchmark::State& state) {
  const auto& data = noise64();
  SinkPeer sink;
  LibraryClient lib(sink.port());
  RawClient raw(sink.port());
  if (!lib.ok() || !raw.ok()) return state.SkipWithError("cannot connect");
  const auto size = static_cast<uint32_t>(data.size());
  auto frame = RawClient::request(kWireKind, kMailbox, "bench", nullptr, size, size);
  frame.insert(frame.end(), data.begin(), data.end());
  std::vector<uint8_t> payload;
  run_pair(
      state, 1, static_cast<double>(data.size()), [&] { return lib_send(data, 0, 0); },
      [&] { return raw.write(frame.data(), frame.size()) && raw.read_reply(payload) >= 0; });
}

void PairSend64MCipher(benchmark::State& state) {
  const auto& data = noise64();
  SinkPeer sink;
  LibraryClient lib(sink.port());
  if (!lib.ok()) return state.SkipWithError("cannot connect");
  std::vector<uint8_t> out(data.size());
  run_pair(
      state, 1, static_cast<double>(data.size()), [&] { return lib_send(data, 0, 1); },
      [&] {
        cipher_loop(data.data(), data.size(), out.data(), 0x1234);
        benchmark::DoNotOptimize(out.data());
        return true;
      });
}

void PairSend64MCompress(benchmark::State& state, bool text) {
  const auto& data = data_of(text);
  SinkPeer sink;
  LibraryClient lib(sink.port());
  if (!lib.ok()) return state.SkipWithError("cannot connect");
  std::vector<uint8_t> out(compressBound(static_cast<uLong>(data.size())));
  run_pair(
      state, 1, static_cast<double>(data.size()), [&] { return lib_send(data, 1, 0); },
      [&] {
        uLongf n = static_cast<uLongf>(out.size());
        const bool ok = compress(out.data(), &n, data.data(), static_cast<uLong>(data.size())) == Z_OK;
        benchmark::DoNotOptimize(out.data());
        return ok;
      });
}

// ---- 64 MiB compressed reply ----------------------------------------------

void PairGet64M(benchmark::State& state, bool text) {
  const auto& data = data_of(text);
  const auto packed = deflated(data);
  SinkPeer sink;
  sink.set_reply(reply_with(packed, static_cast<uint32_t>(data.size()), 0x40));
  LibraryClient lib(sink.port());
  if (!lib.ok()) return state.SkipWithError("cannot connect");
  std::vector<uint8_t> buffer(data.size()), out(data.size());
  unsigned received = 0;
  run_pair(
      state, 1, static_cast<double>(data.size()),
      [&] { return lib_fetch_into(buffer, received) && received == data.size(); },
      [&] {
        uLongf n = static_cast<uLongf>(out.size());
        const bool ok = uncompress(out.data(), &n, packed.data(), static_cast<uLong>(packed.size())) == Z_OK;
        benchmark::DoNotOptimize(out.data());
        return ok;
      });
  if (buffer != data) state.SkipWithError("the reply came back changed");
}

// ---- 1 GiB files ----------------------------------------------------------
//
// The peak resident memory the library's transfer adds to the process is the
// counter peak_MiB, measured outside the timing.

class PeakMeter {
 public:
  template <typename Op>
  auto wrap(Op op) {
    return [this, op] {
      reset_peak();
      const long before = resident_kib();
      const bool ok = op();
      worst_kib_ = std::max(worst_kib_, peak_kib() - before);
      return ok;
    };
  }
  void report(benchmark::State& state) const {
    state.counters["peak_MiB"] = static_cast<double>(worst_kib_) / 1024.0;
  }

 private:
  long worst_kib_ = 0;
};

void PairSendFile1G(benchmark::State& state) {
  const fs::path& file = big_file();
  SinkPeer sink;
  LibraryClient lib(sink.port());
  RawClient raw(sink.port());
  if (!lib.ok() || !raw.ok()) return state.SkipWithError("cannot connect");
  const uint64_t size = file_blocks() * kBlock;
  const auto head = RawClient::request(kWireKind, kMailbox, "bench", "big.bin", static_cast<uint32_t>(size), size);
  std::vector<uint8_t> piece(kRawPiece), payload;
  uint8_t reply[64];
  unsigned received = 0, reference = 0;
  PeakMeter meter;
  // The meter's own look at the process is taken inside the library's half:
  // two reads of /proc, nothing beside a second's transfer.
  run_pair(
      state, 1, static_cast<double>(size), meter.wrap([&] {
        return qv_sendfile(file.c_str(), 0, 0, nullptr, nullptr, kMailbox, kHostKind, 0, "bench") == 0 &&
               qv_get(reply, sizeof reply, &received, &reference) == 0;
      }),
      [&] {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        bool good = fd >= 0 && raw.write(head.data(), head.size());
        ssize_t n = 0;
        while (good && (n = ::read(fd, piece.data(), piece.size())) > 0)
          good = raw.write(piece.data(), static_cast<std::size_t>(n));
        if (fd >= 0) ::close(fd);
        return good && raw.read_reply(payload) >= 0;
      });
  meter.report(state);
}

// Whether the library flushes a received file, and its directory, to disk
// before it acknowledges the reply.
void library_flushes(bool on) { plat_set_durable_writes(api_default_client().seams, on); }

// Whatever way a run ends, it leaves no 1 GiB file behind.
struct RemovedAtEnd {
  std::vector<fs::path> paths;
  ~RemovedAtEnd() {
    std::error_code ignored;
    for (const auto& p : paths) fs::remove_all(p, ignored);
  }
};

// A careful host's receipt of a file: a new file beside the last one, flushed
// when asked, renamed over the last one, and then the directory flushed so
// that the rename itself survives a crash.
class RawReceiver {
 public:
  RawReceiver(const fs::path& dir, bool flush)
      : dir_(dir), partial_(dir / "raw_got.part"), target_(dir / "raw_got.bin"), flush_(flush), piece_(kRawPiece) {}

  bool receive(RawClient& raw, const std::vector<uint8_t>& request) {
    if (!raw.write(request.data(), request.size())) return false;
    long long left = raw.read_reply_head();
    const int fd = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool good = left >= 0 && fd >= 0;
    while (good && left > 0) {
      const auto n = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(piece_.size())));
      good = raw.read(piece_.data(), n) && ::write(fd, piece_.data(), n) == static_cast<ssize_t>(n);
      left -= static_cast<long long>(n);
    }
    if (good && flush_) good = ::fsync(fd) == 0;
    if (fd >= 0) good = ::close(fd) == 0 && good;
    good = good && ::rename(partial_.c_str(), target_.c_str()) == 0;
    if (good && flush_) good = sync_dir();
    return good;
  }

 private:
  bool sync_dir() const {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
  }

  fs::path dir_, partial_, target_;
  bool flush_;
  std::vector<uint8_t> piece_;
};

// flushed: both halves keep the file as a host that acknowledges it must,
// flushed to disk; they write in the temporary directory (TMPDIR), on disk
// where the machine has one, since a flush of memory costs nothing.
void PairGetFile1G(benchmark::State& state, bool flushed) {
  const uint64_t size = file_blocks() * kBlock;
  SinkPeer sink;
  sink.set_reply(repeated_reply(noise_bytes(kBlock, 4), file_blocks(), "got.bin", kWireKind));
  LibraryClient lib(sink.port());
  RawClient raw(sink.port());
  if (!lib.ok() || !raw.ok()) return state.SkipWithError("cannot connect");
  std::error_code ec;
  const fs::path base =
      flushed ? fs::temp_directory_path(ec) / ("qv_bench_" + std::to_string(::getpid())) : scratch_dir();
  if (ec) return state.SkipWithError("no temporary directory");
  const fs::path lib_dir = base / "lib_in", raw_dir = base / "raw_in";
  const RemovedAtEnd removed{{flushed ? base : lib_dir, raw_dir}};
  fs::create_directories(lib_dir, ec);
  if (!ec) fs::create_directories(raw_dir, ec);
  if (ec) return state.SkipWithError("cannot make the directories for the received files");
  char path[QV_PATH_SIZE] = {};
  std::snprintf(path, sizeof path, "%s/", lib_dir.c_str());
  auto frame = RawClient::request(0, kSource, nullptr, nullptr, 5, 5);
  frame.insert(frame.end(), {'F', 'e', 't', 'c', 'h'});
  RawReceiver receiver(raw_dir, flushed);
  library_flushes(flushed);
  // Both files stay until the end of the run: room for both, and some over
  // for the sockets' buffers.
  prepare_memory(2 * size + (256u << 20));
  PeakMeter meter;
  run_pair(
      state, 1, static_cast<double>(size), meter.wrap([&] {
        return qv_send("", 0, 0, 0, nullptr, nullptr, kSource, 0, 0, nullptr) == 0 &&
               qv_getfile(path, nullptr, nullptr, nullptr) == 0;
      }),
      [&] { return receiver.receive(raw, frame); });
  meter.report(state);
  if (state.error_occurred()) return;
  if (fs::file_size(lib_dir / "got.bin", ec) != size || ec)
    state.SkipWithError("the library's file came in short");
  else if (fs::file_size(raw_dir / "raw_got.bin", ec) != size || ec)
    state.SkipWithError("the baseline's file came in short");
}


// ---- TLS ------------------------------------------------------------------
//
// The library over TLS (OpenSSL) against a raw TLS client (OpenSSL alone) on
// the same kind of session, writing the same frame to the same sink, which
// speaks TLS through the switch's own TLS. Both verify the sink's
// certificate (made once per run with the openssl command) against its CA.

struct TlsFiles {
  fs::path ca, cert, key;
  std::unique_ptr<qvs::TlsServer> server;
  std::string error;
};

const TlsFiles& tls_files() {
  static const TlsFiles made = [] {
    TlsFiles t;
    const fs::path dir = scratch_dir() / "tls";
    fs::create_directories(dir);
    t.ca = dir / "ca.pem";
    t.cert = dir / "sink.pem";
    t.key = dir / "sink.key";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string command =
        "cd '" + dir.string() + "' && openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=bench" +
        " && openssl req" + key + " -keyout sink.key -out sink.csr -subj /CN=127.0.0.1" +
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > sink.ext" +
        " && openssl x509 -req -in sink.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile sink.ext" +
        " -out sink.pem > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      t.error = "the openssl command could not make the certificates";
      return t;
    }
    t.server = qvs::TlsServer::make({t.cert.string(), t.key.string(), ""}, t.error);
    return t;
  }();
  return made;
}

std::string tls_profile() { return "tls=y\ntlscafile=" + tls_files().ca.string() + "\n"; }

void PairTlsSend64M(benchmark::State& state) {
  if (!tls_files().server) return state.SkipWithError(tls_files().error.c_str());
  const auto& data = noise64();
  SinkPeer sink(tls_files().server.get());
  LibraryClient lib(sink.port(), tls_profile());
  RawClient raw(sink.port(), tls_files().ca.string());
  if (!lib.ok() || !raw.ok()) return state.SkipWithError("cannot connect");
  const auto size = static_cast<uint32_t>(data.size());
  auto frame = RawClient::request(kWireKind, kMailbox, "bench", nullptr, size, size);
  frame.insert(frame.end(), data.begin(), data.end());
  std::vector<uint8_t> payload;
  run_pair(
      state, 1, static_cast<double>(data.size()), [&] { return lib_send(data, 0, 0); },
      [&] { return raw.write(frame.data(), frame.size()) && raw.read_reply(payload) >= 0; });
}

void PairTlsSendFile1G(benchmark::State& state) {
  if (!tls_files().server) return state.SkipWithError(tls_files().error.c_str());
  const fs::path& file = big_file();
  SinkPeer sink(tls_files().server.get());
  LibraryClient lib(sink.port(), tls_profile());
  RawClient raw(sink.port(), tls_files().ca.string());
  if (!lib.ok() || !raw.ok()) return state.SkipWithError("cannot connect");
  const uint64_t size = file_blocks() * kBlock;
  const auto head = RawClient::request(kWireKind, kMailbox, "bench", "big.bin", static_cast<uint32_t>(size), size);
  std::vector<uint8_t> piece(kRawPiece), payload;
  uint8_t reply[64];
  unsigned received = 0, reference = 0;
  run_pair(
      state, 1, static_cast<double>(size),
      [&] {
        return qv_sendfile(file.c_str(), 0, 0, nullptr, nullptr, kMailbox, kHostKind, 0, "bench") == 0 &&
               qv_get(reply, sizeof reply, &received, &reference) == 0;
      },
      [&] {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        bool good = fd >= 0 && raw.write(head.data(), head.size());
        ssize_t n = 0;
        while (good && (n = ::read(fd, piece.data(), piece.size())) > 0)
          good = raw.write(piece.data(), static_cast<std::size_t>(n));
        if (fd >= 0) ::close(fd);
        return good && raw.read_reply(payload) >= 0;
      });
}

// What a session costs: a Fetch round trip on a connection made for it (TCP
// connect, with TLS the handshake, the Fetch, the close) against a Fetch on
// a connection kept open, both through the library. The counter setup_us is
// the difference per round trip; with TLS and without, the handshake's own
// cost is the difference of the two.
void PairReconnect(benchmark::State& state, bool tls) {
  if (tls && !tls_files().server) return state.SkipWithError(tls_files().error.c_str());
  OneCore core;  // first: the sink's threads start on it
  SinkPeer sink(tls ? tls_files().server.get() : nullptr);
  LibraryClient lib(sink.port(), tls ? tls_profile() : "");
  if (!lib.ok()) return state.SkipWithError("cannot connect");
  std::vector<uint8_t> buffer(64);
  unsigned received = 0;
  PairClock fresh, kept;
  for (auto _ : state) {
    if (!fresh.time(kSmallBlock / 4, [&] {
          return qv_disconnect() == 0 && qv_connect() == 0 && lib_fetch_into(buffer, received);
        }))
      return state.SkipWithError(qv_errormsg());
    if (!kept.time(kSmallBlock, [&] { return lib_fetch_into(buffer, received); }))
      return state.SkipWithError(qv_errormsg());
  }
  report_pair(state, fresh, kept, 0);
  if (fresh.operations > 0 && kept.operations > 0)
    state.counters["setup_us"] = (fresh.real_ns / static_cast<double>(fresh.operations) -
                                  kept.real_ns / static_cast<double>(kept.operations)) / 1e3;
}

// Each figure is "Pair<name>"; the reporter reads its counters.
const bool registered = [] {
  using benchmark::RegisterBenchmark;
  const auto ms = benchmark::kMillisecond;
  RegisterBenchmark("PairRoundTrip", PairRoundTrip)->UseRealTime();
  RegisterBenchmark("PairSend4K", PairSend4K)->UseRealTime();
  RegisterBenchmark("PairSend64M/plain", PairSend64MPlain)->UseRealTime()->Unit(ms);
  RegisterBenchmark("PairSend64M/enciphered", PairSend64MCipher)->UseRealTime()->Unit(ms);
  for (const bool text : {true, false}) {
    const std::string variant = text ? "text_z" : "noise_z";
    RegisterBenchmark(("PairSend64M/" + variant).c_str(), PairSend64MCompress, text)->UseRealTime()->Unit(ms);
    RegisterBenchmark(("PairGet64M/" + variant).c_str(), PairGet64M, text)->UseRealTime()->Unit(ms);
  }
  RegisterBenchmark("PairSendFile1G", PairSendFile1G)->UseRealTime()->Iterations(1)->Unit(ms);
  RegisterBenchmark("PairGetFile1G", PairGetFile1G, false)->UseRealTime()->Iterations(1)->Unit(ms);
  RegisterBenchmark("PairGetFile1G/flushed", PairGetFile1G, true)->UseRealTime()->Iterations(1)->Unit(ms);
  RegisterBenchmark("PairTlsSend64M", PairTlsSend64M)->UseRealTime()->Unit(ms);
  RegisterBenchmark("PairTlsSendFile1G", PairTlsSendFile1G)->UseRealTime()->Iterations(1)->Unit(ms);
  RegisterBenchmark("PairReconnect/tls", PairReconnect, true)->UseRealTime();
  RegisterBenchmark("PairReconnect/plain", PairReconnect, false)->UseRealTime();
  return true;
}();

}  // namespace
}  // namespace bench
