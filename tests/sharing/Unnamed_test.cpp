// Sharing detected, not trusted, on one PostgreSQL INTEGRACAO:
//  - an instance without a name beside a named one must not send what the named one
//    claims: it sends only while nobody else works on the table, then stops with one line
//    that names the fix; every row goes out exactly once;
//  - rows routed to an instance nobody runs are counted and named, on the console and in
//    /health, and are not among the rows pending for the running one.
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <map>
#include <memory>

#include "SharingDb.h"
#include "ops/OpsSupport.h"
#include "support/Files.h"
#include "support/Outbox.h"
#include "support/ServiceProcess.h"

using namespace kpsharing;
using kptest::TServiceRun;

namespace {

constexpr int kRows = 400;
const QString kFix =
    QStringLiteral("Dê um nome a esta instância em [Instancia] Nome no Config.ini.");

class SharedTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    if (!ConnectEmpty(kSqlStores[1], FDir, FDb, FConfig))
      return;  // skipped, or a fatal failure under CI
    Exec(FDb, kptest::IntegracaoDdl(QStringLiteral("PG"), kRemetente, true));
  }
  // One instance's folder and process; Name empty: an instance without a name.
  TServiceRun& Add(const QString& Name, const QString& Extra = QString(), int PausaMs = 20) {
    const QString folder =
        FDir.filePath(Name.isEmpty() ? QStringLiteral("sem-nome") : Name) + QLatin1Char('/');
    EXPECT_TRUE(QDir().mkpath(folder));
    QString ini = BancoIni(FConfig);
    ini +=
        QStringLiteral("[Config]\nCleanMode=0\nAdd55=0\nMaxRetries=3\nPausaMs=%1\n").arg(PausaMs);
    ini +=
        QStringLiteral("[WhatsApp]\nModo=SANDBOX\nSandboxNumero=%1\n").arg(Number(FFolders.size()));
    if (!Name.isEmpty())
      ini += QStringLiteral("[Instancia]\nNome=%1\nReservaSegundos=5\n").arg(Name);
    kptest::WriteBytes(folder + QStringLiteral("Config.ini"), (ini + Extra).toUtf8());
    FFolders << folder;
    FRuns.push_back(std::make_unique<TServiceRun>(folder));
    return *FRuns.back();
  }
  static QString Number(qsizetype i) { return QStringLiteral("55119000000%1").arg(i + 1); }
  bool Await(const std::function<bool()>& Done, int Seconds) {
    return kptest::AwaitAll(FRuns, Done, Seconds);
  }
  int Count(const QString& where) { return CountWhere(FDb, where); }

  QTemporaryDir FDir;
  TBankConfig FConfig;
  TDatabaseConnection FDb;
  QStringList FFolders;
  std::vector<std::unique_ptr<TServiceRun>> FRuns;
};

TEST_F(SharedTable, NamedAndUnnamedSendEveryRowOnceAndTheUnnamedOneSaysHowToFixIt) {
  InsertRows(FDb, kRows);
  TServiceRun& named = Add(QStringLiteral("loja1"));
  TServiceRun& unnamed = Add(QString(), QString(), 100);
  // Alone at first, the unnamed one sends; the named one joins while it is at it.
  unnamed.Start();
  ASSERT_TRUE(Await([&] { return Count(QStringLiteral("STATUS = 1")) >= 10; }, 120))
      << unnamed.Out.toStdString();
  named.Start();
  ASSERT_TRUE(Await([&] { return Count(QStringLiteral("STATUS = 0")) == 0; }, 300))
      << Count(QStringLiteral("STATUS = 0")) << " pending\n"
      << unnamed.Out.toStdString();
  // A few more cycles of the unnamed one: it keeps still and says it once.
  ASSERT_TRUE(unnamed.AwaitOutput(kFix, 30))
      << unnamed.Out.toStdString() << named.Out.toStdString();
  Await([] { return false; }, 3);
  EXPECT_EQ(named.Terminate(), 0);
  EXPECT_EQ(unnamed.Terminate(), 0);

  std::map<int, std::vector<int>> sends;  // row -> instances that sent it
  for (int i = 0; i < 2; ++i)
    for (const QByteArray& line : kptest::SentLines(FFolders[i]))
      sends[QJsonDocument::fromJson(line)
                .object()
                .value("texto")
                .toString()
                .section(QLatin1Char(' '), 1)
                .toInt()]
          .push_back(i);
  int duplicates = 0, byNamed = 0, byUnnamed = 0;
  for (int n = 1; n <= kRows; ++n) {
    const auto it = sends.find(n);
    if (it == sends.end()) {
      ADD_FAILURE() << "row " << n << " never sent";
      continue;
    }
    duplicates += int(it->second.size()) - 1;
    (it->second[0] == 0 ? byNamed : byUnnamed)++;
  }
  std::printf("UNNAMED: %d rows, named sent %d, unnamed sent %d, duplicates %d\n", kRows, byNamed,
              byUnnamed, duplicates);
  EXPECT_EQ(duplicates, 0);
  EXPECT_GT(byNamed, 0);
  EXPECT_GE(byUnnamed, 10);
  EXPECT_LT(byUnnamed, kRows);
  EXPECT_EQ(Count(QStringLiteral("STATUS = 1")), kRows);
  EXPECT_EQ(Count(QStringLiteral("INSTANCIA = 'loja1'")), byNamed);
  EXPECT_EQ(unnamed.Out.count(kFix), 1) << unnamed.Out.toStdString();
  EXPECT_TRUE(
      unnamed.Out.contains(QStringLiteral("] [ERRO] Outras instâncias enviam desta "
                                          "tabela INTEGRACAO (loja1) e esta não tem nome")))
      << unnamed.Out.toStdString();
}

TEST_F(SharedTable, RowsRoutedToAnInstanceNobodyRunsAreNamedAndNotPending) {
  // Rows 3-5 for an instance that is not running, 6 for a number nobody has, 7 for the
  // running instance by its number; the rest for whoever takes them.
  InsertRows(FDb, 10,
             {{3, QStringLiteral("loja9")},
              {4, QStringLiteral("loja9")},
              {5, QStringLiteral("loja9")},
              {6, QStringLiteral("5511988887777")},
              {7, Number(0)}});
  const quint16 port = kptest::FreePort();
  TServiceRun& run =
      Add(QStringLiteral("loja1"), QStringLiteral("[Servico]\nHttpPorta=%1\n").arg(port));
  run.Start();
  const QString line = QStringLiteral(
      "] [ERRO] [loja1] 4 mensagem(ns) com REMETENTE de uma instância que não está em "
      "execução (\"5511988887777\": 1, \"loja9\": 3)");
  ASSERT_TRUE(Await([&] { return run.Out.contains(line); }, 120)) << run.Out.toStdString();
  // Once sent what it may send: nothing pending for it, the four still waiting for nobody.
  QJsonObject health;
  ASSERT_TRUE(Await(
      [&] {
        health = QJsonDocument::fromJson(kptest::HttpGet(port, "/health").Body).object();
        return Count(QStringLiteral("STATUS = 1")) == 6 && health["pendentes"].toInt(-1) == 0;
      },
      60))
      << QJsonDocument(health).toJson().toStdString() << run.Out.toStdString();
  EXPECT_EQ(Count(QStringLiteral("STATUS = 0")), 4);
  const QJsonObject orphans = health["sem_instancia"].toObject();
  EXPECT_EQ(orphans.size(), 2) << QJsonDocument(health).toJson().toStdString();
  EXPECT_EQ(orphans["loja9"].toInt(), 3);
  EXPECT_EQ(orphans["5511988887777"].toInt(), 1);
  // Told once: the next time is an hour away.
  Await([] { return false; }, 12);
  EXPECT_EQ(run.Out.count(line), 1) << run.Out.toStdString();
  EXPECT_EQ(run.Terminate(), 0);
}

}  // namespace
