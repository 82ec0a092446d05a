// The dispatch cycle loads both settings records every ten seconds; with Config.ini unchanged
// that must cost about what the one stat call that detects a change costs. Prints the ratio
// of LoadAppConfig on an unchanged file to a bare stat of the same file, measured in this run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <map>
#include <string>

#include "data/Repository.Config.h"

namespace {

struct TFixture {
  QTemporaryDir Dir;
  QString Path;
  QByteArray NativePath;
  std::unique_ptr<TConfigRepository> Repo;

  TFixture() {
    Path = Dir.filePath("Config.ini");
    NativePath = QFile::encodeName(Path);
    QFile f(Path);
    if (!f.open(QIODevice::WriteOnly)) std::abort();
    f.write(
        "[Informacao]\nVersao=5.1\n\n[Tinject Comp]\nCaminho=/opt/app\n\n"
        "[Banco]\nDriverID=PG\nServer=10.0.0.5\nPort=5432\nDatabase=vendas\n"
        "User_Name=postgres\nPassword=plain\n\n"
        "[Config]\nCleanMode=2\nCleanDays=30\nAdd55=1\nMinDelaySec=3\nMaxDelaySec=10\n"
        "MaxRetries=3\n\n[WhatsApp]\nModo=SANDBOX\n");
    f.close();
    Repo = std::make_unique<TConfigRepository>(Path, Dir.filePath("password.key"));
    Repo->LoadAppConfig();  // the first load reads; the measured ones find nothing changed
  }
};

TFixture& Fixture() {
  static TFixture fx;
  return fx;
}

void BM_StatBaseline(benchmark::State& state) {
  TFixture& fx = Fixture();
  struct stat st {};
  for (auto _ : state) {
    benchmark::DoNotOptimize(::stat(fx.NativePath.constData(), &st));
    benchmark::DoNotOptimize(st.st_mtim);
  }
}
BENCHMARK(BM_StatBaseline);

void BM_LoadAppConfigUnchanged(benchmark::State& state) {
  TFixture& fx = Fixture();
  for (auto _ : state) benchmark::DoNotOptimize(fx.Repo->LoadAppConfig());
}
BENCHMARK(BM_LoadAppConfigUnchanged);

void BM_LoadBankConfigUnchanged(benchmark::State& state) {
  TFixture& fx = Fixture();
  for (auto _ : state) benchmark::DoNotOptimize(fx.Repo->LoadBankConfig());
}
BENCHMARK(BM_LoadBankConfigUnchanged);

// Keeps the time per iteration of each run next to the usual console output.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> NsPerIteration;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.iterations > 0 && r.run_type == Run::RT_Iteration)
        NsPerIteration[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.NsPerIteration;
  const auto base = t.find("BM_StatBaseline");
  if (base != t.end() && base->second > 0) {
    for (const char* name : {"BM_LoadAppConfigUnchanged", "BM_LoadBankConfigUnchanged"}) {
      const auto it = t.find(name);
      if (it != t.end())
        std::printf("ratio %s / BM_StatBaseline = %.2f (goal for LoadAppConfig: at most 3)\n", name,
                    it->second / base->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
