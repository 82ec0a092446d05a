// Several instances on one INTEGRACAO (one SQLite file, each instance with its own connection
// and its own dispatch), with the real 1 s anti-ban pause:
//  - throughput of N instances against one instance in the same run ("ratio_vs_one");
//    target: at least 3.6 for four instances;
//  - the statements of one row for an instance among several (claim, start, record) against
//    those of a single instance (attempt, record), both through the repository
//    ("ratio_vs_single").
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchReporter.h"
#include "BenchSupport.h"
#include "data/Repository.Config.h"
#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "data/Repository.Migration.h"
#include "dispatch/Service.FileAttachment.h"
#include "dispatch/Service.MessageQueue.h"
#include "whatsapp/Service.WhatsApp.h"

namespace {

const int kRows = ShortOr(16, 4);

QTemporaryDir& Dir() {
  static QTemporaryDir dir;
  return dir;
}
// The dispatcher opens a SQLite file, never makes one: an empty file is an empty database.
QString DbPath() {
  const QString path = Dir().filePath(QStringLiteral("integracao.db"));
  QFile file(path);
  if (!file.exists() && file.open(QIODevice::WriteOnly)) file.close();
  return path;
}

TBankConfig Bank() { return kptest::SqliteBank(DbPath()); }

// A table of Rows pending rows, migrated for sharing; false when any step failed.
bool ResetTable(int Rows) {
  TDatabaseConnection db;
  db.Connect(Bank());
  bool ok = db.Run([&](QSqlDatabase& d) {
    QSqlQuery q(d);
    return q.exec(QStringLiteral("DROP TABLE IF EXISTS INTEGRACAO")) &&
           q.exec(QStringLiteral("DROP TABLE IF EXISTS PARVOLTA_MIGRATIONS")) &&
           q.exec(QString::fromLatin1(kptest::kCreateIntegracaoSqlite));
  });
  TMigrationRunner(db, true).RunAll();
  return ok && db.Run([&](QSqlDatabase& d) {
    QSqlQuery q(d);
    bool done = q.exec(QStringLiteral("BEGIN"));
    for (int i = 0; i < Rows && done; ++i)
      done = q.exec(
          QStringLiteral("INSERT INTO INTEGRACAO (DESTINO, TEXTO) VALUES ('11999990000', 'oi')"));
    return q.exec(QStringLiteral("COMMIT")) && done;
  });
}

// One instance: its folder, connection and dispatch on the shared table, with the real pause.
std::unique_ptr<kpbench::TDispatchRig> Instance(int Index, bool Named) {
  const QString name = QStringLiteral("inst%1").arg(Index);
  const QString folder = Dir().filePath(name);
  QDir().mkpath(folder);
  return std::make_unique<kpbench::TDispatchRig>(folder, nullptr, true, DbPath(),
                                                 Named ? name : QString());
}

double gOneInstanceSeconds = 0;

// kRows rows sent by N instances at once, each cycle on its own thread.
void BM_Instances(benchmark::State& state) {
  const int n = int(state.range(0));
  std::vector<std::unique_ptr<kpbench::TDispatchRig>> instances;
  // Every row handed over once: a row sent by two instances is no throughput.
  std::atomic<int64_t> sends{0};
  for (int i = 0; i < n; ++i) {
    instances.push_back(Instance(i + 1, n > 1));
    instances.back()->Inject.OnSend = [&sends] { ++sends; };
  }
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!ResetTable(kRows)) {
      state.SkipWithError("the table could not be set up");
      return;
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& inst : instances) threads.emplace_back([&inst] { inst->Queue->ProcessQueueHere(); });
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  TDatabaseConnection db;
  db.Connect(Bank());
  const int left = db.Run([](QSqlDatabase& d) {
    QSqlQuery q(d);
    q.exec(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO WHERE STATUS <> 1"));
    q.next();
    return q.value(0).toInt();
  });
  if (left != 0) {
    state.SkipWithError("rows left unsent");
    return;
  }
  if (sends != int64_t(state.iterations()) * kRows) {
    state.SkipWithError(("handed over " + std::to_string(sends.load()) + " messages, expected " +
                         std::to_string(int64_t(state.iterations()) * kRows))
                            .c_str());
    return;
  }
  seconds /= double(state.iterations());
  if (n == 1) gOneInstanceSeconds = seconds;
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["messages_per_s"] = kRows / seconds;
  if (gOneInstanceSeconds > 0) state.counters["ratio_vs_one"] = gOneInstanceSeconds / seconds;
}
BENCHMARK(BM_Instances)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The statements of a batch of rows through the repository, without pauses or sends: a
// single instance (pending rows, attempt, record) and an instance among several (pending
// rows, claim, start, record), timed in turns on fresh tables.
void BM_ClaimCostPerRow(benchmark::State& state) {
  const int kBatch = ShortOr(200, 20);
  TDatabaseConnection db;
  db.Connect(Bank());
  TIntegracaoRepository repo(db);
  const TInstancia eu{QStringLiteral("inst1"), QStringLiteral("5511900000001"), 300};
  double single = 0, shared = 0;
  const auto timed = [](const auto& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
        .count();
  };
  // Each pass must have done every row: a cheap pass over fewer rows is no figure.
  int singleRows = 0, sharedRows = 0;
  for (auto _ : state) {
    if (!ResetTable(kBatch)) {
      state.SkipWithError("the table could not be set up");
      break;
    }
    single += timed([&] {
      for (const TMessageModel& m : repo.GetPendentes(3)) {
        repo.IncrementarTentativas(m.ID);
        repo.MarcarProcessado(m.ID);
        ++singleRows;
      }
    });
    if (!ResetTable(kBatch)) {
      state.SkipWithError("the table could not be set up");
      break;
    }
    shared += timed([&] {
      for (const TMessageModel& m : repo.GetPendentes(3, eu)) {
        if (!repo.Reservar(m.ID, 3, eu) || !repo.IniciarEnvio(m.ID, eu.Nome)) return;
        repo.MarcarProcessado(m.ID);
        ++sharedRows;
      }
    });
  }
  if (state.error_occurred()) return;
  const int expected = int(state.iterations()) * kBatch;
  if (singleRows != expected || sharedRows != expected) {
    state.SkipWithError("not every row was claimed and recorded");
    return;
  }
  const double rows = double(state.iterations()) * kBatch;
  state.counters["ns_per_row_single"] = single / rows;
  state.counters["ns_per_row_shared"] = shared / rows;
  state.counters["ratio_vs_single"] = shared / single;
}
BENCHMARK(BM_ClaimCostPerRow)->Iterations(ShortOr(5, 1))->Unit(benchmark::kMillisecond);

}  // namespace

KP_BENCHMARK_MAIN()
