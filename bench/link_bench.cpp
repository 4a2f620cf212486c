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
  SerialSwitch() {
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

void LinkTextFile(benchmark::State& state) { LinkFile(state, true); }
void LinkRandomFile(benchmark::State& state) { LinkFile(state, false); }

}  // namespace

BENCHMARK(LinkTextFile)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(LinkRandomFile)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
