// The dispatch cycle loads both settings records every ten seconds; with Config.ini unchanged
// that must cost about what the one stat call that detects a change costs. Prints the ratio
// of LoadAppConfig on an unchanged file to a bare stat of the same file, measured in this run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

#include "BenchReporter.h"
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
  int failures = 0;
  for (auto _ : state) {
    failures += ::stat(fx.NativePath.constData(), &st) != 0;
    benchmark::DoNotOptimize(st.st_mtim);
  }
  if (failures > 0) state.SkipWithError("stat failed");
}
BENCHMARK(BM_StatBaseline);

void BM_LoadAppConfigUnchanged(benchmark::State& state) {
  TFixture& fx = Fixture();
  TAppConfig last;
  for (auto _ : state) {
    last = fx.Repo->LoadAppConfig();
    benchmark::DoNotOptimize(last);
  }
  // A load that lost the file would be quick and give the defaults.
  if (last.CleanMode != cmApagarAposXDias || last.MaxDelaySec != 10)
    state.SkipWithError("LoadAppConfig did not give the file's settings");
}
BENCHMARK(BM_LoadAppConfigUnchanged);

void BM_LoadBankConfigUnchanged(benchmark::State& state) {
  TFixture& fx = Fixture();
  TBankConfig last;
  for (auto _ : state) {
    last = fx.Repo->LoadBankConfig();
    benchmark::DoNotOptimize(last);
  }
  if (last.DriverID != QLatin1String("PG") || last.Database != QLatin1String("vendas"))
    state.SkipWithError("LoadBankConfig did not give the file's settings");
}
BENCHMARK(BM_LoadBankConfigUnchanged);

}  // namespace

int main(int argc, char** argv) {
  return RunBenchmarks(argc, argv, [](const TFailureReporter& r) {
    r.PrintRatio("LoadAppConfig unchanged / stat", "BM_LoadAppConfigUnchanged", "BM_StatBaseline",
                 3);
    r.PrintRatio("LoadBankConfig unchanged / stat", "BM_LoadBankConfigUnchanged", "BM_StatBaseline",
                 3);
  });
}
