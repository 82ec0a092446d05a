// The pending query of a cycle with the sending policy against today's, on 10,000 pending
// SQLite rows, both in the same iteration (alternating which goes first). Today's: the
// repository's pending query on a table of the original columns. With the policy: the same
// query on a table where the producer writes ENVIAR_APOS and ENVIAR_ATE on every row (both
// tables also hold 10,000 rows sent before), then what a cycle does before its first send: the window,
// every row's time limits (a cycle may walk the whole backlog when its rows are not yet due)
// and the first row's duplicate and per-number checks. The counter "ratio" is policy time
// over today's; the goal is at most 1.3.
#include <benchmark/benchmark.h>

#include <QDate>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTime>
#include <chrono>

#include "BenchDb.h"
#include "BenchReporter.h"
#include "data/IniFile.h"
#include "data/Model.SendPolicy.h"
#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "dispatch/SendWindow.h"
#include "support/Integracao.h"

namespace {

constexpr int kRows = 10000;

using kpbench::BenchFolder;
using kpbench::Check;

// A file with kRows rows sent over the last day and kRows pending ones, to the same 2,000 numbers;
// withPolicy: the producer's limit columns on each, MOTIVO and the DESTINO index.
QString MakeTable(const QString& folder, const QString& name, bool withPolicy) {
  const QString path = folder + QLatin1Char('/') + name;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    db.open();
    QSqlQuery q(db);
    Check(q.exec(QString::fromLatin1(kptest::kCreateIntegracaoSqlite)), q);
    if (withPolicy) {
      Check(q.exec(QStringLiteral("ALTER TABLE INTEGRACAO ADD ENVIAR_APOS TIMESTAMP")), q);
      Check(q.exec(QStringLiteral("ALTER TABLE INTEGRACAO ADD ENVIAR_ATE VARCHAR(30)")), q);
      Check(q.exec(QStringLiteral("ALTER TABLE INTEGRACAO ADD MOTIVO VARCHAR(500)")), q);
      Check(q.exec(QStringLiteral("CREATE INDEX IX_INTEGRACAO_DESTINO ON INTEGRACAO (DESTINO)")),
            q);
    }
    db.transaction();
    // Sends spread over the last day, the newest now: the policy's look-ups find some of a
    // number's sends in the last hour at any time of day.
    const QDateTime now = QDateTime::currentDateTime();
    const auto insert = [&](int i, int status) {
      QSqlQuery ins(db);
      Check(ins.prepare(withPolicy
                            ? QStringLiteral("INSERT INTO INTEGRACAO (DESTINO, TEXTO, STATUS, "
                                             "DATA_PROCESSADO, HORA_PROCESSADO, ENVIAR_APOS, "
                                             "ENVIAR_ATE) VALUES (?, ?, ?, ?, ?, ?, ?)")
                            : QStringLiteral("INSERT INTO INTEGRACAO (DESTINO, TEXTO, STATUS, "
                                             "DATA_PROCESSADO, HORA_PROCESSADO) VALUES (?, ?, ?, "
                                             "?, ?)")),
            ins);
      ins.addBindValue(QStringLiteral("55119%1").arg(10000000 + i % 2000));
      ins.addBindValue(QStringLiteral("Mensagem de teste número %1").arg(i));
      ins.addBindValue(status);
      const QDateTime sentAt = now.addSecs(-60 * (i % 1440));
      ins.addBindValue(status ? QVariant(sentAt.date()) : QVariant(QMetaType::fromType<QDate>()));
      ins.addBindValue(status ? QVariant(QTime(sentAt.time().hour(), sentAt.time().minute()))
                              : QVariant(QMetaType::fromType<QTime>()));
      if (withPolicy) {
        ins.addBindValue(QStringLiteral("2000-01-01 00:00:00"));
        ins.addBindValue(QStringLiteral("2099-12-31 23:59"));
      }
      Check(ins.exec(), ins);
    };
    for (int i = 0; i < kRows; ++i) insert(i, 1);
    for (int i = 0; i < kRows; ++i) insert(i, 0);
    db.commit();
  }
  QSqlDatabase::removeDatabase(name);
  return path;
}

struct TSide {
  TDatabaseConnection Conn;
  std::unique_ptr<TIntegracaoRepository> Repo;
  explicit TSide(const QString& path) {
    TBankConfig cfg;
    cfg.DriverID = QStringLiteral("SQLITE");
    cfg.Database = path;
    Conn.Connect(cfg);
    Repo = std::make_unique<TIntegracaoRepository>(Conn);
  }
};

void BM_PendingQueryWithPolicyVsToday(benchmark::State& state) {
  QTemporaryDir dir(BenchFolder() + QStringLiteral("/kp-bench-XXXXXX"));
  TSide today(MakeTable(dir.path(), QStringLiteral("hoje.db"), false));
  TSide policy(MakeTable(dir.path(), QStringLiteral("politica.db"), true));
  const TSendPolicy settings = TSendPolicy::FromIni(TIniFile::FromBytes(
      "[Config]\nHorarioInicio=00:00\nHorarioFim=23:59\nFusoHorario=America/Sao_Paulo\n"
      "MaxPorDestinoHora=1000000\nDuplicadaMinutos=60\n"));

  using Clock = std::chrono::steady_clock;
  double todaySeconds = 0, policySeconds = 0, queryOnlySeconds = 0;
  const auto timeToday = [&] {
    const auto t0 = Clock::now();
    const auto rows = today.Repo->GetPendentes(3);
    todaySeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    if (int(rows.size()) != kRows) state.SkipWithError("today's query missed rows");
  };
  const auto timePolicy = [&] {
    const auto t0 = Clock::now();
    const auto rows = policy.Repo->GetPendentes(3);
    const auto t1 = Clock::now();
    queryOnlySeconds += std::chrono::duration<double>(t1 - t0).count();
    const QDateTime now = QDateTime::currentDateTime();
    const TJanela janela = AvaliarJanela(settings, now);
    const TParede wall = ParedeDe(now.toTimeZone(settings.Fuso()));
    int due = 0;
    for (const TMessageModel& m : rows)
      due += AvaliarPrazos(m.EnviarApos, m.EnviarAte, wall).Estado == TPrazo::peEnviar;
    const auto sent = policy.Repo->EnviadasPara(rows.front().Destino, now.addSecs(-3600), 50);
    const auto counts =
        policy.Repo->ContarEnviadas(rows.front().Destino, now.addSecs(-3600), now.addDays(-1));
    policySeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    // The work must have been done: every row read with its limits and judged due, and the
    // first number's earlier sends found.
    if (int(rows.size()) != kRows || due != kRows || rows.back().EnviarAte.isNull())
      state.SkipWithError("policy side did not judge every row");
    if (sent.empty() || counts.second == 0) state.SkipWithError("earlier sends not found");
    benchmark::DoNotOptimize(janela);
  };
  // The first cycle learns the table's columns and makes the DESTINO index: not timed.
  today.Repo->GetPendentes(3);
  policy.Repo->ContarEnviadas(QStringLiteral("x"), QDateTime::currentDateTime(),
                              QDateTime::currentDateTime());
  policy.Repo->GetPendentes(3);
  bool todayFirst = true;
  for (auto _ : state) {
    if (todayFirst) {
      timeToday();
      timePolicy();
    } else {
      timePolicy();
      timeToday();
    }
    todayFirst = !todayFirst;
  }
  const double n = double(state.iterations());
  state.counters["today_ms"] = todaySeconds / n * 1000.0;
  state.counters["policy_ms"] = policySeconds / n * 1000.0;
  state.counters["ratio"] = policySeconds / todaySeconds;
  // Of the policy's time, its pending query alone (the rest: judging the rows).
  state.counters["policy_query_ms"] = queryOnlySeconds / n * 1000.0;
  state.SetLabel("goal: ratio <= 1.3");
}

BENCHMARK(BM_PendingQueryWithPolicyVsToday)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

KP_BENCHMARK_MAIN()
