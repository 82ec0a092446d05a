#pragma once
// The console report, remembering every benchmark that failed or checked wrong work, so that
// the program can exit non-zero for it, and the time per iteration of every run that did not
// fail, for ratios: a failed side gives no ratio. Also the short run of CI (KP_BENCH_SHORT).

#include <benchmark/benchmark.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

// KP_BENCH_SHORT set to anything but empty, "0" or "false": one repetition, small sizes and
// few iterations, every check still on. CI runs every benchmark so, to see that it still
// does the work it claims; its figures mean nothing.
inline bool ShortRun() {
  const char* v = std::getenv("KP_BENCH_SHORT");
  return v && *v && std::strcmp(v, "0") != 0 && strcasecmp(v, "false") != 0;
}

// Full in a measuring run, Small in the short run.
template <class T>
T ShortOr(T Full, T Small) {
  return ShortRun() ? Small : Full;
}

class TFailureReporter : public benchmark::ConsoleReporter {
 public:
  std::vector<std::string> Failed;
  // Run name (without "/repeats:N") -> real time per iteration in ns: the median of the
  // repetitions when repeated. Never set for a run of which any repetition failed.
  std::map<std::string, double> TimePerIteration;

  void ReportRuns(const std::vector<Run>& Runs) override {
    for (const Run& r : Runs) {
      benchmark::BenchmarkName name = r.run_name;
      name.repetitions.clear();
      const std::string key = name.str();
      const double ns =
          r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      if (r.error_occurred) {
        Failed.push_back(r.run_name.str() + ": " + r.error_message);
        FFailedNames.insert(key);
        TimePerIteration.erase(key);
      } else if (FFailedNames.count(key)) {
        continue;
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        TimePerIteration[key] = ns;
      } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && r.repetitions <= 1) {
        TimePerIteration[key] = ns;
      }
    }
    ConsoleReporter::ReportRuns(Runs);
  }

  // Prints "What: Num/Den (target <= Target)" when both sides ran without failing.
  void PrintRatio(const char* What, const std::string& Num, const std::string& Den,
                  double Target) const {
    const auto n = TimePerIteration.find(Num), d = TimePerIteration.find(Den);
    if (n == TimePerIteration.end() || d == TimePerIteration.end() || d->second <= 0) return;
    std::printf("%s: %.2f (target <= %.2f)\n", What, n->second / d->second, Target);
  }

  // 1 when a benchmark failed, naming each on standard error.
  int ExitCode() const {
    for (const std::string& f : Failed) std::fprintf(stderr, "FAILED %s\n", f.c_str());
    return Failed.empty() ? 0 : 1;
  }

 private:
  std::set<std::string> FFailedNames;
};

// main() of a benchmark program: runs the benchmarks (in the short run with a small
// --benchmark_min_time unless one is given), then After with the report, and exits non-zero
// when a benchmark failed.
inline int RunBenchmarks(int argc, char** argv,
                         const std::function<void(const TFailureReporter&)>& After = {}) {
  std::vector<char*> args(argv, argv + argc);
  static char shortMinTime[] = "--benchmark_min_time=0.01";
  bool minTimeGiven = false;
  for (char* a : args) minTimeGiven = minTimeGiven || std::strstr(a, "--benchmark_min_time");
  if (ShortRun() && !minTimeGiven) args.push_back(shortMinTime);
  int count = int(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  TFailureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (After) After(reporter);
  benchmark::Shutdown();
  return reporter.ExitCode();
}
#define KP_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return RunBenchmarks(argc, argv); }
