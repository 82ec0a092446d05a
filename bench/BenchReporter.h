#pragma once
// The console report, remembering every benchmark that failed or checked wrong work, so that
// the program can exit non-zero for it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

class TFailureReporter : public benchmark::ConsoleReporter {
 public:
  std::vector<std::string> Failed;
  void ReportRuns(const std::vector<Run>& Runs) override {
    for (const Run& r : Runs)
      if (r.error_occurred) Failed.push_back(r.run_name.str() + ": " + r.error_message);
    ConsoleReporter::ReportRuns(Runs);
  }
  // 1 when a benchmark failed, naming each on standard error.
  int ExitCode() const {
    for (const std::string& f : Failed) std::fprintf(stderr, "FAILED %s\n", f.c_str());
    return Failed.empty() ? 0 : 1;
  }
};
