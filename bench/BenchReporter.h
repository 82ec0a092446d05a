#pragma once
// The console report, remembering every benchmark that failed or checked wrong work, so that
// the program can exit non-zero for it, and the time per iteration of every run that did not
// fail, for ratios: a failed side gives no ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class TFailureReporter : public benchmark::ConsoleReporter {
 public:
  std::vector<std::string> Failed;
  // Run name -> real time per iteration, in the run's own unit.
  std::map<std::string, double> TimePerIteration;
  void ReportRuns(const std::vector<Run>& Runs) override {
    for (const Run& r : Runs) {
      if (r.error_occurred)
        Failed.push_back(r.run_name.str() + ": " + r.error_message);
      else if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        TimePerIteration[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(Runs);
  }
  // 1 when a benchmark failed, naming each on standard error.
  int ExitCode() const {
    for (const std::string& f : Failed) std::fprintf(stderr, "FAILED %s\n", f.c_str());
    return Failed.empty() ? 0 : 1;
  }
};

// main() of a benchmark program that exits non-zero when a benchmark failed.
inline int RunBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TFailureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.ExitCode();
}
#define KP_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return RunBenchmarks(argc, argv); }
