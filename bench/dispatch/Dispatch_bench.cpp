// What the dispatch adds to the statements it runs. Two ratios, each against the bare SQLite
// statements of the same work measured in this run:
//  - an idle cycle (authenticated, nothing pending) against the bare pending-rows query;
//  - the bookkeeping of one sent row (attempt, send hand-over, journal, outcome) with the
//    pauses injected away, against the bare statements for that row.
// Target: at most 1.5 each.
// A third ratio: a cycle with rows while the operator's HTTP endpoint runs beside it and is
// scraped ten times a second (a monitoring system asks every 15 s or so), against the same
// cycle with no endpoint, each repeated nine times (the median of each); a repetition that
// failed fails the program and leaves that ratio out. Target: at most 1.05.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDate>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QTime>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "BenchReporter.h"
#include "BenchSupport.h"
#include "data/Repository.Config.h"
#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "dispatch/Service.FileAttachment.h"
#include "dispatch/Service.MessageQueue.h"
#include "dispatch/Waiter.h"
#include "ops/Ops.HttpEndpoint.h"
#include "ops/Ops.Settings.h"
#include "ops/OpsSupport.h"
#include "whatsapp/Service.WhatsApp.h"

namespace {

using kpbench::TNoWait;

constexpr int kRowsPerBatch = 20;

const char* kSelect =
    "SELECT ID, DESTINO, TEXTO, NOME_ARQUIVO, CASE WHEN ARQUIVO IS NULL THEN 0 ELSE 1 END, "
    "STATUS,        DATA_PROCESSADO, HORA_PROCESSADO, TENTATIVAS FROM INTEGRACAO WHERE "
    "STATUS = 0 AND TENTATIVAS < :MaxTentativas ORDER BY ID";

struct TFixture {
  QTemporaryDir Dir;
  kpbench::TDispatchRig Rig{Dir.path(), std::make_shared<TNoWait>(), true};
  QSqlDatabase Bare = Rig.Table->Db();
  TIntegracaoRepository* Repo = Rig.Repo.get();
  TMessageQueueService* Queue = Rig.Queue.get();
  // What the cycles did since ResetCounts: a cycle that fails early must not pass for a fast one.
  std::atomic<int64_t> Sends{0};
  std::atomic<int64_t> LogLines{0};
  std::atomic<int64_t> ErrorLines{0};
  QString LastError;

  TFixture() {
    Queue->OnLog = [this](const QString& m, bool IsError) {
      ++LogLines;
      if (IsError) {
        ++ErrorLines;
        LastError = m;
      }
    };
    Rig.Inject.OnSend = [this] { ++Sends; };
  }

  void ResetCounts() {
    Sends = 0;
    LogLines = 0;
    ErrorLines = 0;
    LastError.clear();
  }
  int CountRows(const char* where) {
    QSqlQuery q(Bare);
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO WHERE ") + QLatin1String(where)) ||
        !q.next())
      std::abort();
    return q.value(0).toInt();
  }
  // Marks the benchmark as failed, so that it gives no ratio, unless every cycle ran without
  // an error line and sent and recorded the rows expected of it.
  void CheckCycles(benchmark::State& state, bool allRan, int64_t expectedSends,
                   int64_t recordedRows, bool quiet) {
    std::string why;
    if (!allRan)
      why = "a cycle did not run";
    else if (ErrorLines > 0)
      why = "a cycle logged an error: " + LastError.toStdString();
    else if (Sends != expectedSends)
      why =
          "sent " + std::to_string(Sends) + " messages, expected " + std::to_string(expectedSends);
    else if (recordedRows != expectedSends)
      why = "recorded " + std::to_string(recordedRows) + " rows as sent, expected " +
            std::to_string(expectedSends);
    else if (quiet && LogLines > 0)
      why = "an idle cycle logged " + std::to_string(LogLines) + " lines";
    if (!why.empty()) state.SkipWithError(why.c_str());
  }

  void Exec(const QString& sql) {
    QSqlQuery q(Bare);
    if (!q.exec(sql)) std::abort();
  }
  // The pending-rows query as the repository runs it: a new query object, bound by name.
  int BareSelect() {
    QSqlQuery q(Bare);
    q.setForwardOnly(true);
    q.prepare(QString::fromLatin1(kSelect));
    q.bindValue(QStringLiteral(":MaxTentativas"), 1000000);
    if (!q.exec()) std::abort();
    int n = 0;
    while (q.next()) {
      for (int c = 0; c < 9; ++c) benchmark::DoNotOptimize(q.value(c));
      ++n;
    }
    return n;
  }
  void BareUpdate(const char* sql, int id, bool stamp) {
    QSqlQuery q(Bare);
    q.prepare(QString::fromLatin1(sql));
    if (stamp) {
      q.bindValue(QStringLiteral(":DataProc"), QDate::currentDate());
      q.bindValue(QStringLiteral(":HoraProc"), QTime::currentTime());
    }
    q.bindValue(QStringLiteral(":ID"), id);
    if (!q.exec() || q.numRowsAffected() != 1) std::abort();
  }
  void Reset(int rows) {
    Exec(QStringLiteral("DELETE FROM INTEGRACAO"));
    for (int i = 0; i < rows; ++i)
      Exec(QStringLiteral("INSERT INTO INTEGRACAO (DESTINO, TEXTO) VALUES ('11999990000', 'oi')"));
  }
};

TFixture& Fixture() {
  static TFixture fx;
  return fx;
}

void BM_BareSelectEmpty(benchmark::State& state) {
  TFixture& fx = Fixture();
  fx.Reset(0);
  int found = 0;
  for (auto _ : state) found += fx.BareSelect();
  if (found != 0) state.SkipWithError("the empty table gave rows");
}
BENCHMARK(BM_BareSelectEmpty);

// The same query through the repository and its database thread, for reading the ratio.
void BM_RepositoryPendentesEmpty(benchmark::State& state) {
  TFixture& fx = Fixture();
  fx.Reset(0);
  size_t found = 0;
  for (auto _ : state) found += fx.Repo->GetPendentes(1000000).size();
  if (found != 0) state.SkipWithError("the empty table gave rows");
}
BENCHMARK(BM_RepositoryPendentesEmpty);

void BM_IdleCycle(benchmark::State& state) {
  TFixture& fx = Fixture();
  fx.Reset(0);
  fx.ResetCounts();
  bool allRan = true;
  for (auto _ : state) allRan = fx.Queue->ProcessQueueHere() && allRan;
  fx.CheckCycles(state, allRan, 0, 0, true);
}
BENCHMARK(BM_IdleCycle);

// The statements that one batch of rows costs without the dispatch around them.
void BM_BareRowStatements(benchmark::State& state) {
  TFixture& fx = Fixture();
  for (auto _ : state) {
    state.PauseTiming();
    fx.Reset(kRowsPerBatch);
    QSqlQuery ids(fx.Bare);
    ids.exec(QStringLiteral("SELECT MIN(ID) FROM INTEGRACAO"));
    ids.next();
    const int first = ids.value(0).toInt();
    state.ResumeTiming();
    if (fx.BareSelect() != kRowsPerBatch) {
      state.SkipWithError("the pending query missed rows");
      break;
    }
    for (int id = first; id < first + kRowsPerBatch; ++id) {
      fx.BareUpdate("UPDATE INTEGRACAO SET TENTATIVAS = TENTATIVAS + 1 WHERE ID = :ID", id, false);
      fx.BareUpdate(
          "UPDATE INTEGRACAO SET STATUS = 1,   DATA_PROCESSADO = :DataProc,   HORA_PROCESSADO = "
          ":HoraProc WHERE ID = :ID",
          id, true);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRowsPerBatch);
}
BENCHMARK(BM_BareRowStatements)->Unit(benchmark::kMillisecond);

// One cycle over a fresh batch of rows per iteration.
void CycleWithRows(benchmark::State& state) {
  TFixture& fx = Fixture();
  fx.Reset(0);
  fx.ResetCounts();
  bool allRan = true;
  int64_t recorded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    recorded += fx.CountRows("STATUS = 1");  // by the previous cycle
    fx.Reset(kRowsPerBatch);
    state.ResumeTiming();
    allRan = fx.Queue->ProcessQueueHere() && allRan;
  }
  recorded += fx.CountRows("STATUS = 1");
  fx.CheckCycles(state, allRan, int64_t(state.iterations()) * kRowsPerBatch, recorded, false);
}

void BM_CycleWithRows(benchmark::State& state) {
  CycleWithRows(state);
  state.SetItemsProcessed(state.iterations() * kRowsPerBatch);
}
BENCHMARK(BM_CycleWithRows)->Unit(benchmark::kMillisecond);

// The endpoint on its own event loop thread, as in the service, and a client that asks for
// /metrics and /health every 100 ms while it exists.
class TScrapedEndpoint {
 public:
  explicit TScrapedEndpoint(TMessageQueueService& queue) {
    FThread.start();
    FContext.moveToThread(&FThread);
    QMetaObject::invokeMethod(
        &FContext,
        [&] {
          FEndpoint = new THttpEndpoint(
              [&queue] {
                TOpsState s;
                s.Dispatch = queue.Stats().Snapshot();
                return s;
              },
              [] { return QByteArray(); });
          TOpsSettings settings;
          settings.HttpPorta = 0;
          QString error;
          if (!FEndpoint->Start(settings, error)) std::abort();
          FPort = FEndpoint->Port();
        },
        Qt::BlockingQueuedConnection);
    FScraper = std::thread([this] {
      std::unique_lock<std::mutex> lock(FLock);
      while (!FStop) {
        const bool answered = kptest::HttpGet(FPort, "/metrics").Status == 200;
        benchmark::DoNotOptimize(kptest::HttpGet(FPort, "/health").Status);
        if (answered) ++Requests;
        FWake.wait_for(lock, std::chrono::milliseconds(100), [this] { return FStop.load(); });
      }
    });
  }
  ~TScrapedEndpoint() {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FStop = true;
    }
    FWake.notify_all();
    FScraper.join();
    QMetaObject::invokeMethod(
        &FContext, [this] { delete FEndpoint; }, Qt::BlockingQueuedConnection);
    FThread.quit();
    FThread.wait();
  }
  std::atomic<int64_t> Requests{0};  // scrapes the endpoint answered

 private:
  QThread FThread;
  QObject FContext;
  THttpEndpoint* FEndpoint = nullptr;
  quint16 FPort = 0;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::condition_variable FWake;
  std::thread FScraper;
};

void BM_CycleEndpointOff(benchmark::State& state) { CycleWithRows(state); }
BENCHMARK(BM_CycleEndpointOff)->Unit(benchmark::kMillisecond)->Repetitions(ShortOr(9, 1));

void BM_CycleEndpointOn(benchmark::State& state) {
  TScrapedEndpoint endpoint(*Fixture().Queue);
  // A short run can end before the scraper's first request: measure beside a live endpoint.
  for (int i = 0; i < 500 && endpoint.Requests.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  CycleWithRows(state);
  state.counters["scrapes"] = double(endpoint.Requests.load());
  // Without answered scrapes the ratio would time a cycle beside nothing.
  if (endpoint.Requests.load() == 0) state.SkipWithError("the endpoint answered no scrape");
}
BENCHMARK(BM_CycleEndpointOn)->Unit(benchmark::kMillisecond)->Repetitions(ShortOr(9, 1));

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the endpoint's sockets need one
  return RunBenchmarks(argc, argv, [](const TFailureReporter& r) {
    r.PrintRatio("idle cycle / bare pending query", "BM_IdleCycle", "BM_BareSelectEmpty", 1.5);
    r.PrintRatio("idle cycle / repository pending query", "BM_IdleCycle",
                 "BM_RepositoryPendentesEmpty", 1.5);
    r.PrintRatio("row bookkeeping / bare row statements", "BM_CycleWithRows",
                 "BM_BareRowStatements", 1.5);
    r.PrintRatio("cycle with endpoint scraped / without endpoint", "BM_CycleEndpointOn",
                 "BM_CycleEndpointOff", 1.05);
  });
}
