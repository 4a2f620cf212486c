// The library over the serial link to qvswitch, the line paced at 115200 baud
// (10 bits a byte: 11 520 bytes a second each way). Each run dials, then
// times one 256 KiB file (text, then incompressible bytes) sent with its
// reply, and reports:
//  - payload_per_s / line_capacity: the file's bytes a second against what the
//    line carries (text compresses, so it may pass 1);
//  - elapsed / line_time: the time taken against the time the line needs for
//    every byte both sides sent in the run (idle line between the turns, and
//    the library's own work, push it above 1).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.h"
#include "qvapi.h"
#include "serial_device.h"
#include "switch_server.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSource = "BENCH001";
constexpr const char* kPassword = "secret";
constexpr long kBaud = 115200;
constexpr double kLineBytesPerSecond = kBaud / 10.0;
constexpr std::size_t kFileSize = 256 * 1024;

std::vector<uint8_t> text_bytes(std::size_t n) {
  static const char* words[] = {"invoice ", "order ", "shipment ", "customer ", "quantity ", "12.50 ", "EUR\n"};
  std::vector<uint8_t> out;
  for (unsigned i = 0; out.size() < n; ++i) {
    const char* w = words[(i * 7 + i / 5) % 7];
    while (*w && out.size() < n) out.push_back(static_cast<uint8_t>(*w++));
  }
  return out;
}

std::vector<uint8_t> noise_bytes(std::size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t x = 12345;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

class SerialSwitch {
 public:
  explicit SerialSwitch(const qvs::LinkNoiseOptions& noise = {}, const qvs::LinkEngineOptions& engine = {}) {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir_ = base / ("qv_linkbench_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "mail");
    qvs::SwitchConfig config;
    config.mailbox_dir = (dir_ / "mail").string();
    config.users = {{kSource, kPassword}};
    switch_ = std::make_unique<qvs::QvSwitch>(config);
    ok_ = switch_->start();
    qvs::DeviceConfig dc;
    device_ = std::make_unique<qvs::SerialDevice>(dc);
    link_.baud = kBaud;
    link_.noise = noise;
    link_.engine = engine;
    device_->set_line_handler([this](int fd, const std::atomic<bool>& stop) {
      const qvs::LinkReport r = switch_->serve_link(fd, link_, stop);
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(r);
    });
    ok_ = ok_ && device_->start();
    std::ofstream(dir_ / "qvbroker.ini")
        << "[settings]\nconnectiontype=dialup\nVersion=qvbrok01\nAutoupdate=n\n[user]\nsourceid=" << kSource
        << "\npassword=" << kPassword << "\npackagecode=PKG01\n[dialup]\nport=" << device_->device_path()
        << "\nbaud=115200\nnumber=5551\ndefaulttimeout=120\n";
    ok_ = ok_ && bench::start_library(dir_) == 0;
  }
  ~SerialSwitch() {
    bench::end_library();
    device_.reset();
    switch_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::vector<qvs::StoredDocument> documents() const { return switch_->documents(kSource); }
  const fs::path& dir() const { return dir_; }
  // The line bytes of the last link session, both ways (known once the host hung up).
  uint64_t last_line_bytes() {
    device_->wait_until([this](const qvs::SerialDevice&) {
      std::lock_guard<std::mutex> lock(mutex_);
      return !reports_.empty();
    }, 10000);
    std::lock_guard<std::mutex> lock(mutex_);
    if (reports_.empty()) return 0;
    const qvs::LinkReport r = reports_.back();
    reports_.clear();
    return r.stats.line_bytes_sent + r.line_bytes_received;
  }

 private:
  support::OwnClient library_;
  fs::path dir_;
  std::unique_ptr<qvs::QvSwitch> switch_;
  std::unique_ptr<qvs::SerialDevice> device_;
  qvs::LinkOptions link_;
  std::mutex mutex_;
  std::vector<qvs::LinkReport> reports_;
  bool ok_ = false;
};

void LinkFile(benchmark::State& state, bool text) {
  SerialSwitch sw;
  if (!sw.ok()) return state.SkipWithError("cannot start the switch");
  const fs::path file = sw.dir() / "file.bin";
  const std::size_t size = bench::short_run() ? 16 * 1024 : kFileSize;
  const std::vector<uint8_t> bytes = text ? text_bytes(size) : noise_bytes(size);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  double elapsed_total = 0, line_total = 0;
  for (auto _ : state) {
    if (qv_connect() != 0) return state.SkipWithError(qv_errormsg());
    const auto start = std::chrono::steady_clock::now();
    uint8_t none[1];
    if (qv_sendfile(file.c_str(), 1, 0, nullptr, nullptr, kSource, 5, 0, "bench") != 0 ||
        qv_get(none, sizeof none, nullptr, nullptr) != 0)
      return state.SkipWithError(qv_errormsg());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    qv_disconnect();
    elapsed_total += elapsed;
    line_total += static_cast<double>(sw.last_line_bytes()) / kLineBytesPerSecond;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["payload_per_s/line_capacity"] = (static_cast<double>(size) * runs / elapsed_total) / kLineBytesPerSecond;
  state.counters["elapsed/line_time"] = elapsed_total / line_total;
}

// The link's own account of a noisy run: go-backs and lost frames counted,
// errors shown as they come.
int g_go_backs = 0, g_lost_frames = 0;
void QV_CALL noisy_chat(int level, const char* text, int) {
  const std::string t = text ? text : "";
  // Without the catalogue beside the settings the texts name their numbers.
  if (t.find(" goes back to byte ") != std::string::npos || t.find("message 1023 ") != std::string::npos) ++g_go_backs;
  if (t.find(" lost a frame of the switch") != std::string::npos || t.find("message 1025 ") != std::string::npos)
    ++g_lost_frames;
  if (level == 8 && t.find("API ERROR") != std::string::npos) std::fprintf(stderr, "  %s\n", t.c_str());
  static const bool trace = std::getenv("QV_BENCH_NOISY_TRACE") != nullptr;
  if (trace && level <= 5)
    std::fprintf(stderr, "%.3f %s\n", std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(), t.c_str());
}

// What became of one transfer on a noisy line.
enum class Verdict { Identical, Failed, Corrupt };

Verdict verdict(int result, const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (result != 0) return Verdict::Failed;
  return got == want ? Verdict::Identical : Verdict::Corrupt;
}

std::vector<uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The time the line needs for the bytes in frames of 230 (their escapes and
// markers, each frame's header, checksum, flags and return): what a transfer
// would take on a clean line with nothing else to do.
double line_time_s(const std::vector<uint8_t>& bytes) {
  double line = 0;
  for (uint8_t b : bytes) line += (b >= 0x80 || b < 0x20 || b == 0x7B || b == 0x7D || b == 0x7E) ? 2 : 1;
  line += 35.0 * static_cast<double>((bytes.size() + 229) / 230);
  return line / kLineBytesPerSecond;
}

// The noisy lines measured, each with its own seeds.
struct NoisyKind {
  const char* name;
  double replace, drop;
  bool strict;      // against a switch that keeps only the rules the library was first written with
  int full_seeds;   // runs in a full run
  uint64_t first_seed;
  uint64_t seed_step;
};
constexpr NoisyKind kNoisyKinds[] = {
    {"1e-3 replaced", 1e-3, 0, false, 5, 1000, 2},
    {"1e-3 replaced, 1e-3 dropped", 1e-3, 1e-3, false, 5, 1001, 2},
    {"3e-3 replaced", 3e-3, 0, false, 2, 1100, 1},
    {"1e-3 replaced, strict switch", 1e-3, 0, true, 2, 1200, 1},
};
constexpr int kNoisyKindCount = static_cast<int>(sizeof kNoisyKinds / sizeof kNoisyKinds[0]);

// One run's outcome, as a child process hands it to its parent.
struct NoisyRun {
  int kind = 0, seed = 0;
  int identical = 0, failed = 0, corrupt = 0;
  double up_s = 0, down_s = 0, line_s = 0;
  int go_backs = 0, lost = 0;
};

// 256 KiB of incompressible bytes up to the switch and back down on one
// connection (8 KiB in a short run), at 115200 baud with the kind's noise
// both ways and a fresh switch.
NoisyRun noisy_run(int kind, int seed, std::size_t size) {
  const NoisyKind& k = kNoisyKinds[kind];
  NoisyRun out;
  out.kind = kind;
  out.seed = seed;
  const std::vector<uint8_t> bytes = noise_bytes(size);
  out.line_s = line_time_s(bytes);
  qvs::LinkNoiseOptions noise;
  noise.replace = k.replace;
  noise.drop = k.drop;
  noise.seed = static_cast<uint64_t>(seed);
  qvs::LinkEngineOptions engine;
  engine.strict = k.strict;
  SerialSwitch sw(noise, engine);
  if (!sw.ok()) {
    out.failed = 2;
    return out;
  }
  qv_setchat(noisy_chat);
  g_go_backs = g_lost_frames = 0;
  const fs::path file = sw.dir() / "file.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  auto count = [&](Verdict v) {
    out.identical += v == Verdict::Identical;
    out.failed += v == Verdict::Failed;
    out.corrupt += v == Verdict::Corrupt;
  };
  const auto start = std::chrono::steady_clock::now();
  uint8_t none[1];
  int up = qv_sendfile(file.c_str(), 0, 0, nullptr, nullptr, kSource, 5, 0, "bench");
  if (up == 0) up = qv_get(none, sizeof none, nullptr, nullptr);
  const auto up_end = std::chrono::steady_clock::now();
  out.up_s = std::chrono::duration<double>(up_end - start).count();
  const auto docs = sw.documents();
  // A failed send stores nothing; a stored document differing from the
  // file is corruption whatever the host was told.
  Verdict v = verdict(up, docs.size() == 1 ? docs[0].bytes : std::vector<uint8_t>{}, bytes);
  for (const auto& d : docs)
    if (d.bytes != bytes) v = Verdict::Corrupt;
  count(v);
  std::string why = up != 0 ? std::string(" up: ") + qv_errormsg() : "";
  // The fetch follows on the same connection: one call, both ways.
  int down = up == 0 ? qv_send("", 0, 0, 0, nullptr, nullptr, "FETCH", 0, 0, nullptr) : -1;
  const fs::path back = sw.dir() / "back.bin";
  char path[512];
  std::snprintf(path, sizeof path, "%s", back.c_str());
  if (down == 0) down = qv_getfile(path, nullptr, nullptr, nullptr);
  out.down_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - up_end).count();
  if (up == 0 && down != 0) why += std::string(" down: ") + qv_errormsg();
  qv_disconnect();
  count(verdict(down, down == 0 ? file_bytes(path) : std::vector<uint8_t>{}, bytes));
  out.go_backs = g_go_backs;
  out.lost = g_lost_frames;
  std::fprintf(stderr, "%s, seed %d: up %d, down %d, %.0f s up (%.2f x line time), %.0f s down (%.2f x), %d go-backs, %d lost frames answered%s\n",
               k.name, seed, up, down, out.up_s, out.up_s / out.line_s, out.down_s, out.down_s / out.line_s,
               out.go_backs, out.lost, why.c_str());
  qv_setchat(nullptr);
  return out;
}

std::string program_path() {
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Runs each (kind, seed) in a process of its own, all at once: the runs are
// paced by the line and barely use a core, so a full set takes about as long
// as its slowest run. Each child runs this benchmark with QV_BENCH_NOISY_RUN
// set and writes its outcome to a file.
std::vector<NoisyRun> noisy_children(const std::vector<std::pair<int, int>>& runs, std::string& error) {
  const std::string self = program_path();
  if (self.empty()) {
    error = "cannot find the program to start the runs";
    return {};
  }
  const fs::path dir = fs::temp_directory_path() / ("qv_noisy_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<pid_t> children;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string run = std::to_string(runs[i].first) + ":" + std::to_string(runs[i].second) + ":" +
                            (dir / std::to_string(i)).string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("QV_BENCH_NOISY_RUN", run.c_str(), 1);
      // Its table would mix with ours: only its line on standard error counts.
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, 1);
      ::execl(self.c_str(), self.c_str(), "--benchmark_filter=^LinkNoisyFiles", "--benchmark_repetitions=1",
              static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    if (pid > 0) children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::vector<NoisyRun> out;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::ifstream in(dir / std::to_string(i));
    NoisyRun r;
    if (in >> r.kind >> r.seed >> r.identical >> r.failed >> r.corrupt >> r.up_s >> r.down_s >> r.line_s >> r.go_backs >>
        r.lost) {
      out.push_back(r);
    } else {
      r.kind = runs[i].first;
      r.seed = runs[i].second;
      r.failed = 2;  // the child ended without an outcome
      out.push_back(r);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return out;
}

// Noisy lines at 115200 baud: 256 KiB of incompressible bytes up and back
// down on one connection, with bytes replaced (and dropped) both ways, each
// run with its own seed and a fresh switch; the kinds are in kNoisyKinds.
// Counters, per kind (its number as a prefix: k0 ... k3): the transfers that
// arrived byte-identical out of all, those that ended with an error (never one
// reported as a success with other bytes: "corrupt" must stay 0), and the
// slowest direction against its line time (up_x, down_x).
//
// A full run takes every kind's runs, each in a process of its own, all at
// once. QV_BENCH_NOISY_SEEDS=N takes N seeds of every kind instead (ten for
// the figures in docs/link.md). A short run takes one run of 8 KiB each way
// in this process. To look into one run: QV_BENCH_NOISY_RUN=KIND:SEED:FILE
// runs it alone, QV_BENCH_NOISY_KIB=N sends N KiB instead of 256, and
// QV_BENCH_NOISY_TRACE=1 prints every event of the link with its time.
void LinkNoisyFiles(benchmark::State& state) {
  // A child: one run, its outcome to the file named.
  if (const char* run = std::getenv("QV_BENCH_NOISY_RUN"); run != nullptr) {
    int kind = 0, seed = 0, at = 0;
    if (std::sscanf(run, "%d:%d:%n", &kind, &seed, &at) < 2 || kind < 0 || kind >= kNoisyKindCount || at == 0)
      return state.SkipWithError("QV_BENCH_NOISY_RUN wants KIND:SEED:FILE");
    NoisyRun r;
    const char* kib = std::getenv("QV_BENCH_NOISY_KIB");
    const std::size_t size = kib ? static_cast<std::size_t>(std::atoi(kib)) * 1024 : kFileSize;
    for (auto _ : state) r = noisy_run(kind, seed, size);
    std::ofstream(run + at) << r.kind << ' ' << r.seed << ' ' << r.identical << ' ' << r.failed << ' ' << r.corrupt
                             << ' ' << r.up_s << ' ' << r.down_s << ' ' << r.line_s << ' ' << r.go_backs << ' '
                             << r.lost << '\n';
    return;
  }
  std::vector<NoisyRun> runs;
  std::string error;
  for (auto _ : state) {
    if (bench::short_run()) {
      // Short, so that the whole short run stays well under a minute on a busy machine.
      runs.push_back(noisy_run(0, static_cast<int>(kNoisyKinds[0].first_seed), 8 * 1024));
      continue;
    }
    int seeds = 0;
    if (const char* n = std::getenv("QV_BENCH_NOISY_SEEDS"); n != nullptr) seeds = std::atoi(n);
    std::vector<std::pair<int, int>> wanted;
    for (int k = 0; k < kNoisyKindCount; ++k) {
      const int m = seeds > 0 ? seeds : kNoisyKinds[k].full_seeds;
      for (int i = 0; i < m; ++i)
        wanted.emplace_back(k, static_cast<int>(kNoisyKinds[k].first_seed + kNoisyKinds[k].seed_step * static_cast<uint64_t>(i)));
    }
    runs = noisy_children(wanted, error);
  }
  if (!error.empty()) return state.SkipWithError(error.c_str());
  int corrupt = 0, failed = 0;
  for (int k = 0; k < kNoisyKindCount; ++k) {
    int identical = 0, transfers = 0;
    double up_x = 0, down_x = 0;
    for (const NoisyRun& r : runs) {
      if (r.kind != k) continue;
      identical += r.identical;
      transfers += 2;
      corrupt += r.corrupt;
      failed += r.failed;
      up_x = std::max(up_x, r.up_s / r.line_s);
      down_x = std::max(down_x, r.down_s / r.line_s);
    }
    if (transfers == 0) continue;
    const std::string prefix = "k" + std::to_string(k) + "_";
    state.counters[prefix + "identical"] = identical;
    state.counters[prefix + "transfers"] = transfers;
    state.counters[prefix + "up_x"] = up_x;
    state.counters[prefix + "down_x"] = down_x;
    std::fprintf(stderr, "%s: %d of %d identical, slowest up %.2f x line time, slowest down %.2f x\n",
                 kNoisyKinds[k].name, identical, transfers, up_x, down_x);
  }
  state.counters["failed"] = failed;
  state.counters["corrupt"] = corrupt;
}

void LinkTextFile(benchmark::State& state) { LinkFile(state, true); }
void LinkRandomFile(benchmark::State& state) { LinkFile(state, false); }

}  // namespace

// Paced by the line, these vary little from run to run: one repetition each.
BENCHMARK(LinkTextFile)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);
BENCHMARK(LinkRandomFile)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);
BENCHMARK(LinkNoisyFiles)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);
