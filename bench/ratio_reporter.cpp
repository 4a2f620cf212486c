// main() of the benchmarks: runs them with the console reporter, then prints,
// for every pair "Lib<Name>/<args>" and "Raw<Name>/<args>", the ratio of the
// library's time to its baseline's (1.00 = as fast as the baseline). Run with
// --benchmark_repetitions=N to compare medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // With repetitions, the median stands for the benchmark.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      std::string name = r.run_name.str();
      if (name.rfind("Lib", 0) == 0) lib_[name.substr(3)] = r.GetAdjustedRealTime();
      if (name.rfind("Raw", 0) == 0) raw_[name.substr(3)] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-48s %12s\n", "library / baseline (real time)", "ratio");
    for (const auto& [name, lib] : lib_) {
      auto it = raw_.find(name);
      if (it == raw_.end() || it->second <= 0) continue;
      std::printf("%-48s %12.2f\n", name.c_str(), lib / it->second);
    }
  }

 private:
  std::map<std::string, double> lib_, raw_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
