// main() of the benchmarks: runs them (five repetitions unless told
// otherwise; --short: once each, on small data) with the console reporter,
// then prints
//  - the table of the figures we hold the library to: each the median of the
//    repetitions' ratios of the library's time to its baseline's, the two
//    timed in turns ("Pair<Name>"), beside its bound, and the peak resident
//    memory of the 1 GiB transfers;
//  - the ratio of every pair measured apart, "Lib<Name>" / "Raw<Name>";
// and exits with 1 when any benchmark reported an error.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

struct Figure {
  const char* what;
  const char* pair;      // benchmarks "Lib<pair>" and "Raw<pair>"
  const char* baseline;  // what "Raw<pair>" measures
  double bound;
};

const Figure kFigures[] = {
    {"qv_send 64 MiB, no compression, no cipher", "Send64M/plain", "raw socket", 1.25},
    {"qv_send 64 MiB enciphered", "Send64M/enciphered", "cipher loop alone", 1.25},
    {"qv_send 64 MiB compressed, text", "Send64M/text_z", "zlib compress alone", 1.10},
    {"qv_send 64 MiB compressed, incompressible", "Send64M/noise_z", "zlib compress alone", 1.10},
    {"qv_get 64 MiB compressed reply, text", "Get64M/text_z", "zlib inflate alone", 1.25},
    {"qv_get 64 MiB compressed reply, incompressible", "Get64M/noise_z", "zlib inflate alone", 1.25},
    {"Fetch round trip", "RoundTrip", "raw socket", 1.15},
    {"4 KiB send + reply", "Send4K", "raw socket", 1.15},
    {"1 GiB qv_sendfile, time", "SendFile1G", "raw socket", 1.25},
    {"1 GiB qv_getfile, time", "GetFile1G", "raw socket", 1.25},
    {"1 GiB qv_getfile flushed to disk, time", "GetFile1G/flushed", "raw socket, fsync", 1.25},
    {"qv_send 64 MiB over TLS", "TlsSend64M", "raw TLS socket", 1.15},
    {"1 GiB qv_sendfile over TLS, time", "TlsSendFile1G", "raw TLS socket", 1.15},
    // Reported, not bounded: what a connection's set-up adds to a Fetch.
    {"Fetch on a new TLS connection (handshake)", "Reconnect/tls", "Fetch, kept connection", 0},
    {"Fetch on a new TCP connection", "Reconnect/plain", "Fetch, kept connection", 0},
};

struct Memory {
  const char* what;
  const char* benchmark;
  double bound_mib;
};

const Memory kMemory[] = {
    {"1 GiB qv_sendfile, peak resident growth", "PairSendFile1G", 16},
    {"1 GiB qv_getfile, peak resident growth", "PairGetFile1G", 16},
    {"1 GiB qv_getfile flushed, peak resident growth", "PairGetFile1G/flushed", 16},
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a saved run reads plainly.
  explicit RatioReporter(bool short_run)
      : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular), short_run_(short_run) {}

  // Runs that ended in an error (each repetition counts).
  std::size_t failures() const { return failed_.size(); }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) {
        failed_.push_back(r.benchmark_name() + ": " + r.error_message);
        continue;
      }
      // With repetitions, the median stands for the benchmark.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      // The registered name and its arguments ("LibInflate/4096"), without
      // "/real_time" and the like: runs in a random order must not leave one
      // size of a benchmark paired with another size of its baseline.
      const std::string name =
          r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      time_[name] = r.GetAdjustedRealTime() * unit_factor(r.time_unit);
      cpu_[name] = r.GetAdjustedCPUTime() * unit_factor(r.time_unit);
      auto peak = r.counters.find("peak_MiB");
      if (peak != r.counters.end()) peak_[name] = peak->second.value;
      // A pair timed in turns ("Pair<name>") carries both halves and their
      // ratios as counters; the median of the repetitions' ratios stands
      // for the figure.
      if (name.rfind("Pair", 0) == 0 && counter(r, "ratio") > 0) {
        const std::string pair = name.substr(4);
        ratio_[pair] = counter(r, "ratio");
        cpu_ratio_[pair] = counter(r, "cpu_ratio");
        setup_us_[pair] = counter(r, "setup_us");
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (!failed_.empty()) {
      std::printf("\n%zu run(s) FAILED:\n", failed_.size());
      for (const std::string& f : failed_) std::printf("  %s\n", f.c_str());
    }
    if (short_run_)
      std::printf("\nA short run (--short): small data, one repetition; these ratios are not the library's figures.\n");
    // The ratio is of real time. The ratio of the calling thread's CPU time
    // beside it tells, on a busy machine, whether a ratio over its bound is
    // the library's doing or time the process spent waiting for a core.
    std::printf("\n%-48s %-22s %7s %7s  %-12s %s\n", "figure (median)", "baseline", "ratio", "bound", "", "cpu ratio");
    for (const Figure& f : kFigures) {
      const double ratio = find(ratio_, f.pair);
      if (ratio <= 0) {
        std::printf("%-48s %-22s %7s %7.2f  not measured\n", f.what, f.baseline, "-", f.bound);
        continue;
      }
      if (f.bound <= 0)
        std::printf("%-48s %-22s %7.2f %7s  %-12s %.2f  (%.0f us more per round trip)\n", f.what, f.baseline, ratio,
                    "-", "reported", find(cpu_ratio_, f.pair), find(setup_us_, f.pair));
      else
        std::printf("%-48s %-22s %7.2f %7.2f  %-12s %.2f\n", f.what, f.baseline, ratio, f.bound,
                    verdict(ratio <= f.bound), find(cpu_ratio_, f.pair));
    }
    for (const Memory& m : kMemory) {
      auto it = peak_.find(m.benchmark);
      if (it == peak_.end()) {
        std::printf("%-48s %-22s %7s %5.0f MiB  not measured\n", m.what, "over its start", "-", m.bound_mib);
        continue;
      }
      std::printf("%-48s %-22s %3.1f MiB %4.0f MiB  %s\n", m.what, "over its start", it->second, m.bound_mib,
                  verdict(it->second < m.bound_mib));
    }
    std::printf("\n%-48s %12s\n", "every pair: library / baseline (real time)", "ratio");
    for (const auto& [name, lib] : time_) {
      if (name.rfind("Lib", 0) != 0) continue;
      const double raw = find(time_, "Raw" + name.substr(3));
      if (raw > 0) std::printf("%-48s %12.2f\n", name.substr(3).c_str(), lib / raw);
    }
  }

 private:
  // A short run's small data holds no figure to its bound.
  const char* verdict(bool within) const { return short_run_ ? "(short run)" : within ? "within" : "OVER"; }

  static double unit_factor(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
  static double counter(const Run& r, const char* key) {
    auto it = r.counters.find(key);
    return it == r.counters.end() ? 0 : it->second.value;
  }
  static double find(const std::map<std::string, double>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
  }
  std::map<std::string, double> time_, cpu_, peak_, ratio_, cpu_ratio_, setup_us_;
  std::vector<std::string> failed_;
  bool short_run_;
};

}  // namespace

int main(int argc, char** argv) {
  // Medians of five runs unless the caller chose otherwise. The runs of all
  // the benchmarks are taken in a random order, so that a spell of other
  // work on the machine falls on both halves of a pair alike rather than on
  // the three runs of one half. --short: every benchmark once on small data.
  std::vector<char*> args;
  bool repetitions = false;
  bool interleaving = false;
  bool short_run = false;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--short") == 0) {
      short_run = true;
      continue;
    }
    repetitions |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    interleaving |= std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
    args.push_back(argv[i]);
  }
  static char reps[] = "--benchmark_repetitions=5";
  static char one_rep[] = "--benchmark_repetitions=1";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char short_time[] = "--benchmark_min_time=0.01";
  if (short_run) {
    bench::set_short_run(true);
    args.insert(args.begin() + 1, short_time);  // before the caller's own, which win
    if (!repetitions) args.push_back(one_rep);
  } else if (!repetitions) {
    args.push_back(reps);
    args.push_back(aggregates);
  }
  if (!interleaving) args.push_back(interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RatioReporter reporter(short_run);
  const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(bench::scratch_dir(), ec);
  // A benchmark that failed leaves a figure unmeasured: the run failed.
  if (ran == 0 || reporter.failures() > 0) return 1;
  return 0;
}
