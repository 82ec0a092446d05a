// One database batch over 10,000 pending SQLite rows (fetch, then one attempt count and one
// "sent" mark per row) through the repository, against the same statements run directly
// on one Qt SQL connection in the calling thread. The counter "ratio" is repository time
// over direct time, both measured in the same iteration; "peak_rss_kb" is the process's
// peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QDate>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTime>
#include <chrono>
#include <cstdio>

#include "BenchDb.h"
#include "BenchReporter.h"
#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "support/Integracao.h"

namespace {

// Each batch must fetch and mark exactly this many rows (10,000 when measuring, 500 in the short
// run), or the checks below fail the benchmark.
const int kRows = ShortOr(10000, 500);

using kpbench::BenchFolder;
using kpbench::Check;

// Puts every row back to pending with no attempts and no processed stamp, so each timed batch
// starts from the same table; without it, the second batch would find no row with STATUS = 0.
void ResetRows(QSqlDatabase& db) {
  QSqlQuery q(db);
  Check(q.exec(QStringLiteral("UPDATE INTEGRACAO SET STATUS = 0, TENTATIVAS = 0, "
                              "DATA_PROCESSADO = NULL, HORA_PROCESSADO = NULL")),
        q);
}

// Rows marked as sent: a batch whose updates went nowhere must not pass for a fast one.
int MarkedRows(QSqlDatabase& db) {
  QSqlQuery q(db);
  // Requires TENTATIVAS to be exactly 1 after a reset and one batch, so a batch that counted an
  // attempt twice, or marked without counting, also comes up short of kRows.
  Check(q.exec(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO WHERE STATUS = 1 AND "
                              "TENTATIVAS = 1 AND DATA_PROCESSADO IS NOT NULL")),
        q);
  Check(q.next(), q);
  return q.value(0).toInt();
}

// What the repository does, without the database thread.
int DirectBatch(QSqlDatabase& db) {
  // IDs are gathered first and the select is closed at the end of the inner block, so no update
  // runs while its result set is still being read.
  std::vector<int> ids;
  {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    Check(q.prepare(QStringLiteral(
              "SELECT ID, DESTINO, TEXTO, NOME_ARQUIVO, CASE WHEN ARQUIVO IS NULL THEN 0 ELSE 1 "
              "END, STATUS,        DATA_PROCESSADO, HORA_PROCESSADO, TENTATIVAS FROM INTEGRACAO "
              "WHERE STATUS = 0 AND TENTATIVAS < :MaxTentativas ORDER BY ID")),
          q);
    // The same limit that RepositoryBatch passes to GetPendentes; after ResetRows every row has 0
    // attempts, so all kRows qualify.
    q.bindValue(QStringLiteral(":MaxTentativas"), 3);
    Check(q.exec(), q);
    while (q.next()) {
      TMessageModel m;
      m.ID = q.value(0).toInt();
      m.Destino = q.value(1).toString();
      m.Texto = q.value(2).toString();
      m.NomeArquivo = q.value(3).toString();
      // True only when the row has a file name and its ARQUIVO is not NULL, which holds for the
      // one row in ten seeded with an attachment.
      m.AnexoNaTabela = !m.NomeArquivo.isEmpty() && q.value(4).toInt() != 0;
      m.Status = static_cast<TMessageStatus>(q.value(5).toInt());
      m.Tentativas = q.value(8).toInt();
      ids.push_back(m.ID);
      benchmark::DoNotOptimize(m);
    }
  }
  // A new query object and prepare per statement and row, as in the repository: two prepares per
  // row, 20,000 per batch at full size.
  for (int id : ids) {
    {
      QSqlQuery q(db);
      Check(q.prepare(
                QStringLiteral("UPDATE INTEGRACAO SET TENTATIVAS = TENTATIVAS + 1 WHERE ID = :ID")),
            q);
      q.bindValue(QStringLiteral(":ID"), id);
      Check(q.exec(), q);
    }
    {
      QSqlQuery q(db);
      Check(q.prepare(QStringLiteral("UPDATE INTEGRACAO SET STATUS = 1,   DATA_PROCESSADO = "
                                     ":DataProc,   HORA_PROCESSADO = :HoraProc WHERE ID = :ID")),
            q);
      q.bindValue(QStringLiteral(":DataProc"), QDate::currentDate());
      q.bindValue(QStringLiteral(":HoraProc"), QTime::currentTime());
      q.bindValue(QStringLiteral(":ID"), id);
      Check(q.exec(), q);
    }
  }
  return int(ids.size());
}

int RepositoryBatch(TIntegracaoRepository& repo) {
  const auto rows = repo.GetPendentes(3);
  for (const TMessageModel& m : rows) {
    repo.IncrementarTentativas(m.ID);
    repo.MarcarProcessado(m.ID);
  }
  return int(rows.size());
}

void BM_BatchRepositoryVsDirect(benchmark::State& state) {
  QTemporaryDir dir(BenchFolder() + QStringLiteral("/kp-bench-XXXXXX"));
  const QString path = dir.filePath(QStringLiteral("integracao.db"));
  {
    // The named connection outlives this block; it is fetched again by name below and removed only
    // after the last handle to it is dropped.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
    db.setDatabaseName(path);
    const bool opened = db.open();
    QSqlQuery q(db);
    Check(opened, q);
    Check(q.exec(QString::fromLatin1(kptest::kCreateIntegracaoSqlite)), q);
    // One transaction around the seeding, so the inserts commit once instead of once per row.
    db.transaction();
    Check(
        q.prepare(QStringLiteral(
            "INSERT INTO INTEGRACAO (DESTINO, TEXTO, NOME_ARQUIVO, ARQUIVO) VALUES (?, ?, ?, ?)")),
        q);
    const QByteArray attachment(2048, 'x');
    for (int i = 0; i < kRows; ++i) {
      // Row 7, for example, gets the destination "5511910000007".
      q.addBindValue(QStringLiteral("55119%1").arg(10000000 + i));
      q.addBindValue(QStringLiteral("Mensagem de teste número %1").arg(i));
      // One row in ten carries a small attachment.
      q.addBindValue(i % 10 == 0 ? QStringLiteral("anexo%1.pdf").arg(i) : QString());
      // Rows 0, 10, 20 and so on carry 2,048 bytes; 1,000 of the 10,000 rows.
      q.addBindValue(i % 10 == 0 ? attachment : QByteArray());
      Check(q.exec(), q);
    }
    db.commit();
  }
  QSqlDatabase direct = QSqlDatabase::database(QStringLiteral("bench"));
  TDatabaseConnection conn;
  TBankConfig cfg;
  cfg.DriverID = QStringLiteral("SQLITE");
  cfg.Database = path;
  // The repository opens its own connection to the same file, so ResetRows and MarkedRows on the
  // direct connection see and reset what it reads and writes.
  conn.Connect(cfg);
  TIntegracaoRepository repo(conn);

  double repoSeconds = 0, directSeconds = 0;
  using Clock = std::chrono::steady_clock;
  bool directFirst = true;
  auto timeDirect = [&] {
    ResetRows(direct);
    const auto t0 = Clock::now();
    if (DirectBatch(direct) != kRows) state.SkipWithError("direct batch missed rows");
    directSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    // The count runs after the clock stops, so checking the batch costs neither side any time.
    if (MarkedRows(direct) != kRows) state.SkipWithError("direct batch left rows unmarked");
  };
  auto timeRepository = [&] {
    ResetRows(direct);
    const auto t0 = Clock::now();
    if (RepositoryBatch(repo) != kRows) state.SkipWithError("repository batch missed rows");
    repoSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    if (MarkedRows(direct) != kRows) state.SkipWithError("repository batch left rows unmarked");
  };
  for (auto _ : state) {
    // Alternate the order, so that a drift in the machine's load hits both sides alike.
    if (directFirst) {
      timeDirect();
      timeRepository();
    } else {
      timeRepository();
      timeDirect();
    }
    directFirst = !directFirst;
  }
  // Releases the handle first, so that removeDatabase finds the connection no longer in use.
  direct = QSqlDatabase();
  QSqlDatabase::removeDatabase(QStringLiteral("bench"));
  if (state.error_occurred()) return;
  // Averages over iterations, e.g. 1.2 s of direct time over 6 iterations gives direct_ms = 200;
  // the ratio is taken from the totals.
  const double n = double(state.iterations());
  state.counters["direct_ms"] = directSeconds / n * 1000.0;
  state.counters["repository_ms"] = repoSeconds / n * 1000.0;
  state.counters["ratio"] = repoSeconds / directSeconds;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is in kilobytes and covers the whole process, setup included.
  state.counters["peak_rss_kb"] = double(ru.ru_maxrss);
}

// A fixed, even count gives each order the same number of runs: 3 each, or 1 each in the short
// run.
BENCHMARK(BM_BatchRepositoryVsDirect)->Unit(benchmark::kMillisecond)->Iterations(ShortOr(6, 2));

}  // namespace

KP_BENCHMARK_MAIN()
