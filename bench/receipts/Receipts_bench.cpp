// Receipts on 10,000 SQLite rows.
// - BM_ReceiptsVsBareUpdates: 10,000 "delivered" receipts through the receipt writer (queue,
//   writer thread, database thread, the never-backwards statement) against the bare UPDATE of
//   each row by its WhatsApp id on one Qt SQL connection in the calling thread, both timed
//   in the same iteration. Counter "ratio": receipt writer time over bare time.
// - BM_SendsDuringReceiptFlood: the statements of 200 sends (attempt count and "sent" mark)
//   alone, then while 10,000 receipts arrive at once. Counters "ratio" (with flood over
//   alone) and "max_send_ms" (the slowest send's statements during the flood).
#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "BenchDb.h"
#include "BenchReporter.h"
#include "data/Repository.Config.h"
#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "data/Repository.Migration.h"
#include "dispatch/Service.Receipts.h"
#include "support/ConfigIni.h"
#include "support/Integracao.h"

namespace {

// The writer keeps to its ceiling of statements per second: the short run floods few rows.
const int kRows = ShortOr(10000, 20);
const int kSends = ShortOr(200, 10);
using Clock = std::chrono::steady_clock;

using kpbench::BenchFolder;
using kpbench::Check;

QString MsgId(int i) { return QStringLiteral("3EB0%1").arg(i, 16, 16, QLatin1Char('0')); }

// A migrated table of kRows sent rows, each with its WhatsApp id, and a Config.ini naming it.
struct TBench {
  QTemporaryDir Dir{BenchFolder() + QStringLiteral("/kp-bench-XXXXXX")};
  QString Path = Dir.filePath(QStringLiteral("integracao.db"));
  std::unique_ptr<kptest::TTestDb> Table = kptest::SqliteIntegracao(Path);
  QSqlDatabase& Db() { return Table->Db(); }
  TDatabaseConnection Conn;
  std::unique_ptr<TIntegracaoRepository> Repo;
  std::unique_ptr<TConfigRepository> Config;

  TBench() {
    const QString ini = Dir.filePath(QStringLiteral("Config.ini"));
    kptest::TConfigIni().Banco(QStringLiteral("SQLITE"), Path).Crlf().Write(ini);
    Config = std::make_unique<TConfigRepository>(ini);
    TBankConfig cfg = Config->LoadBankConfig();
    Conn.Connect(cfg);
    TMigrationRunner(Conn).RunAll();
    Db().transaction();
    QSqlQuery q(Db());
    Check(q.prepare(QStringLiteral("INSERT INTO INTEGRACAO (DESTINO, TEXTO, STATUS, ID_WHATSAPP, "
                                   "STATUS_ENTREGA) VALUES (?, ?, 1, ?, 1)")),
          q);
    for (int i = 0; i < kRows; ++i) {
      q.addBindValue(QStringLiteral("55119%1").arg(10000000 + i));
      q.addBindValue(QStringLiteral("Mensagem %1").arg(i));
      q.addBindValue(MsgId(i));
      Check(q.exec(), q);
    }
    Db().commit();
    Repo = std::make_unique<TIntegracaoRepository>(Conn);
  }

  void Reset() {
    QSqlQuery q(Db());
    Check(q.exec(QStringLiteral("UPDATE INTEGRACAO SET STATUS_ENTREGA = 1, DATA_ENTREGA = NULL, "
                                "DATA_LEITURA = NULL, STATUS = 0, TENTATIVAS = 0")),
          q);
  }
  void Bare() {
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < kRows; ++i) {
      QSqlQuery q(Db());
      Check(q.prepare(QStringLiteral("UPDATE INTEGRACAO SET STATUS_ENTREGA = :Estado, "
                                     "DATA_ENTREGA = :Quando WHERE ID_WHATSAPP = :Id")),
            q);
      q.bindValue(QStringLiteral(":Estado"), 2);
      q.bindValue(QStringLiteral(":Quando"), now);
      q.bindValue(QStringLiteral(":Id"), MsgId(i));
      Check(q.exec(), q);
    }
  }
  void Flood(TReceiptService& Receipts) {
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < kRows; ++i) Receipts.Receive({MsgId(i), eeEntregue, now});
  }
  int Count(const char* Where) {
    QSqlQuery q(Db());
    Check(q.exec(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO WHERE ") + QLatin1String(Where)) &&
              q.next(),
          q);
    return q.value(0).toInt();
  }
  int Delivered() { return Count("STATUS_ENTREGA = 2"); }
  // Rows the sends recorded: one attempt, sent, the same WhatsApp id.
  int RecordedSends() {
    return Count("STATUS = 1 AND TENTATIVAS = 1 AND DATA_PROCESSADO IS NOT NULL");
  }
};

void BM_ReceiptsVsBareUpdates(benchmark::State& state) {
  TBench b;
  TReceiptService receipts(*b.Repo, *b.Config, QString());
  receipts.Start();
  double ours = 0, bare = 0;
  bool bareFirst = true;
  const auto timeBare = [&] {
    b.Reset();
    const auto t0 = Clock::now();
    b.Bare();
    bare += std::chrono::duration<double>(Clock::now() - t0).count();
    if (b.Delivered() != kRows) state.SkipWithError("bare updates missed rows");
  };
  const auto timeOurs = [&] {
    b.Reset();
    const auto t0 = Clock::now();
    b.Flood(receipts);
    receipts.WaitIdle();
    ours += std::chrono::duration<double>(Clock::now() - t0).count();
    if (b.Delivered() != kRows) state.SkipWithError("receipts missed rows");
  };
  for (auto _ : state) {
    // Alternate the order, so that a drift in the machine's load hits both sides alike.
    if (bareFirst) {
      timeBare();
      timeOurs();
    } else {
      timeOurs();
      timeBare();
    }
    bareFirst = !bareFirst;
  }
  if (state.error_occurred()) return;
  const double n = double(state.iterations());
  state.counters["bare_ms"] = bare / n * 1000.0;
  state.counters["receipts_ms"] = ours / n * 1000.0;
  state.counters["ratio"] = ours / bare;
}

void BM_SendsDuringReceiptFlood(benchmark::State& state) {
  TBench b;
  TReceiptService receipts(*b.Repo, *b.Config, QString());
  receipts.Start();
  double alone = 0, flooded = 0, worst = 0;
  const auto sends = [&](double* slowest) {
    const auto t0 = Clock::now();
    for (int i = 1; i <= kSends; ++i) {
      const auto s0 = Clock::now();
      b.Repo->IncrementarTentativas(i);
      b.Repo->MarcarProcessado(i, MsgId(i - 1));
      if (slowest)
        *slowest = std::max(*slowest, std::chrono::duration<double>(Clock::now() - s0).count());
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  // Each side must have recorded every send, and the flood every receipt, sends or not:
  // sends that lost their rows, or receipts dropped under load, are no figure.
  for (auto _ : state) {
    b.Reset();
    alone += sends(nullptr);
    if (b.RecordedSends() != kSends) state.SkipWithError("sends alone left rows unrecorded");
    b.Reset();
    b.Flood(receipts);
    flooded += sends(&worst);
    receipts.WaitIdle();
    if (b.RecordedSends() != kSends)
      state.SkipWithError("sends during the flood left rows unrecorded");
    if (b.Delivered() != kRows) state.SkipWithError("receipts during the sends missed rows");
  }
  if (state.error_occurred()) return;
  const double n = double(state.iterations());
  state.counters["alone_ms"] = alone / n * 1000.0;
  state.counters["flooded_ms"] = flooded / n * 1000.0;
  state.counters["ratio"] = flooded / alone;
  state.counters["max_send_ms"] = worst * 1000.0;
}

BENCHMARK(BM_ReceiptsVsBareUpdates)->Unit(benchmark::kMillisecond)->Iterations(ShortOr(4, 2));
BENCHMARK(BM_SendsDuringReceiptFlood)->Unit(benchmark::kMillisecond)->Iterations(ShortOr(4, 1));

}  // namespace

KP_BENCHMARK_MAIN()
