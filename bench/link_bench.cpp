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

// 256 KiB of incompressible bytes up to the switch and back down, on a line
// where one byte in a thousand is replaced, both ways; every other run also
// drops one byte in a thousand. Each run has its own seed and a fresh switch.
// Reported: the transfers that arrived byte-identical out of all, those that
// ended with an error (never one reported as a success with other bytes:
// "corrupt" must stay 0), and the seconds a transfer took on average.
//
// The runs take minutes each, paced by the line, and barely use a core: to
// take them in several processes at once, QV_BENCH_NOISY_RUNS=A-B makes a
// process take runs A to B only (the same seeds as in one process). A short
// run takes one run of 16 KiB.
void LinkNoisyFiles(benchmark::State& state) {
  int first = 0;
  int last = static_cast<int>(state.range(0)) - 1;
  if (const char* runs = std::getenv("QV_BENCH_NOISY_RUNS"); runs != nullptr) {
    if (std::sscanf(runs, "%d-%d", &first, &last) != 2 || first < 0 || last < first)
      return state.SkipWithError("QV_BENCH_NOISY_RUNS wants A-B, 0 <= A <= B");
  }
  if (bench::short_run()) last = first;
  const std::vector<uint8_t> bytes = noise_bytes(bench::short_run() ? 16 * 1024 : kFileSize);
  int identical = 0, failed = 0, corrupt = 0, transfers = 0;
  double seconds = 0;
  for (auto _ : state) {
    for (int run = first; run <= last; ++run) {
      qvs::LinkNoiseOptions noise;
      noise.replace = 1e-3;
      noise.drop = run % 2 == 1 ? 1e-3 : 0;
      noise.seed = 1000 + static_cast<uint64_t>(run);
      SerialSwitch sw(noise);
      if (!sw.ok()) return state.SkipWithError("cannot start the switch");
      qv_setchat(noisy_chat);
      g_go_backs = g_lost_frames = 0;
      const fs::path file = sw.dir() / "file.bin";
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
      auto count = [&](Verdict v) {
        ++transfers;
        identical += v == Verdict::Identical;
        failed += v == Verdict::Failed;
        corrupt += v == Verdict::Corrupt;
      };
      const auto start = std::chrono::steady_clock::now();
      uint8_t none[1];
      int up = qv_sendfile(file.c_str(), 0, 0, nullptr, nullptr, kSource, 5, 0, "bench");
      if (up == 0) up = qv_get(none, sizeof none, nullptr, nullptr);
      const double up_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
      if (up == 0 && down != 0) why += std::string(" down: ") + qv_errormsg();
      qv_disconnect();
      count(verdict(down, down == 0 ? file_bytes(path) : std::vector<uint8_t>{}, bytes));
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "run %d (seed %d%s): up %d, down %d, %d/%d identical so far, %.0f s up, %.0f s in all, %d go-backs, %d lost frames answered%s\n", run,
                   static_cast<int>(noise.seed), noise.drop > 0 ? ", drops" : "", up, down, identical, transfers, up_s,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), g_go_backs,
                   g_lost_frames, why.c_str());
      qv_setchat(nullptr);
    }
  }
  state.counters["identical"] = identical;
  state.counters["transfers"] = transfers;
  state.counters["failed"] = failed;
  state.counters["corrupt"] = corrupt;
  state.counters["s_per_transfer"] = transfers > 0 ? seconds / transfers : 0;
}

void LinkTextFile(benchmark::State& state) { LinkFile(state, true); }
void LinkRandomFile(benchmark::State& state) { LinkFile(state, false); }

}  // namespace

BENCHMARK(LinkTextFile)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(LinkRandomFile)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(LinkNoisyFiles)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);
