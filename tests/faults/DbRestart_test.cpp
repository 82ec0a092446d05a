// The PostgreSQL server stops in the middle of a batch and comes back: the dispatch must
// recover by itself, lose no row and send no message twice. The server is the one of
// scripts/start-test-databases, stopped and started with its pg_ctl (KP_TEST_PG_CTL).

#include <QProcess>
#include <cstdlib>

#include "FaultSupport.h"

using namespace kpfaults;

namespace {

constexpr int kRows = 5;

// Where in the batch the server goes away.
enum class TWhere {
  PauseBeforeRow,   // before the row's attempt is counted: the row must not be sent
  AfterHandOver,    // the message went out, its row not yet updated: the journal records it
};

struct TOutage {
  const char* name;
  TWhere where;
  int row;           // 1-based position in the batch
  bool backAtOnce;   // the server is back before the dispatch touches it again
};

void PrintTo(const TOutage& o, std::ostream* os) { *os << o.name; }

int RunPgCtl(const QString& args) {
  const QByteArray ctl = qgetenv("KP_TEST_PG_CTL");
  // The server must not inherit the test's output: ctest would wait for it to close.
  const QString cmd = QString::fromLocal8Bit(ctl) + QLatin1Char(' ') + args +
                      QStringLiteral(" </dev/null >>/tmp/kp-faults-pgctl.log 2>&1");
  return std::system(cmd.toLocal8Bit().constData());
}

class DbServerOutage : public SandboxFixture, public ::testing::WithParamInterface<TOutage> {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    const char* env = std::getenv("KP_TEST_PG");
    if (!env) GTEST_SKIP() << "KP_TEST_PG is not set (scripts/start-test-databases)";
    if (qgetenv("KP_TEST_PG_CTL").isEmpty())
      GTEST_SKIP() << "KP_TEST_PG_CTL is not set (scripts/start-test-databases)";
    bank = TBankConfig::DefaultForDriver(QStringLiteral("PG"));
    for (const QString& part : QString::fromUtf8(env).split(QLatin1Char(';'))) {
      const QString k = part.section(QLatin1Char('='), 0, 0);
      const QString v = part.section(QLatin1Char('='), 1);
      if (k == "host") bank.Server = v;
      else if (k == "port") bank.Port = v.toInt();
      else if (k == "db") bank.Database = v;
      else if (k == "user") bank.UserName = v;
      else if (k == "password") bank.Password = v;
    }
    OpenTestDb();
    db->Exec(QStringLiteral("DROP TABLE IF EXISTS INTEGRACAO"));
    db->Exec(QStringLiteral(
        "CREATE TABLE INTEGRACAO (ID SERIAL PRIMARY KEY, DESTINO VARCHAR(20), TEXTO TEXT, "
        "ARQUIVO BYTEA, NOME_ARQUIVO VARCHAR(255), STATUS INTEGER DEFAULT 0, "
        "DATA_PROCESSADO DATE, HORA_PROCESSADO TIME, TENTATIVAS INTEGER DEFAULT 0)"));
  }
  void TearDown() override {
    // Whatever happened, the shared server runs again for the tests after this one.
    if (stopped) ServerStart();
    SandboxFixture::TearDown();
    db.reset();
  }
  void OpenTestDb() {
    db = std::make_unique<TTestDb>(QStringLiteral("QPSQL"));
    db->Db().setHostName(bank.Server);
    db->Db().setPort(bank.Port);
    db->Db().setDatabaseName(bank.Database);
    db->Db().setUserName(bank.UserName);
    db->Db().setPassword(bank.Password);
    ASSERT_TRUE(db->Db().open()) << db->Db().lastError().text().toStdString();
  }
  void ServerStop() {
    ASSERT_EQ(RunPgCtl(QStringLiteral("stop -m fast")), 0) << "pg_ctl stop failed";
    stopped = true;
    ++figures.Injected;
  }
  void ServerStart() {
    ASSERT_EQ(RunPgCtl(QStringLiteral("start")), 0) << "pg_ctl start failed";
    stopped = false;
  }
  int Pending() {
    QSqlQuery q(db->Db());
    EXPECT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO WHERE STATUS = 0")));
    q.next();
    return q.value(0).toInt();
  }

  TBankConfig bank;
  std::unique_ptr<TTestDb> db;
  bool stopped = false;
  TFigures figures;
};

TEST_P(DbServerOutage, DispatchRecoversWithoutLossOrDuplicate) {
  const TOutage& o = GetParam();
  WriteConfig(bank);
  StartConnected();

  QStringList expected;
  std::vector<int> ids;
  for (int i = 1; i <= kRows; ++i) {
    const QString digits = QStringLiteral("1198888%1").arg(i, 4, 10, QLatin1Char('0'));
    const QString texto = QStringLiteral("mensagem %1 de %2").arg(i).arg(kRows);
    // An attachment puts a wait between the hand-over and the row's update.
    const bool anexo = o.where == TWhere::AfterHandOver && i == o.row;
    ids.push_back(db->Insert(digits, texto, anexo ? QStringLiteral("boleto.pdf") : QString(),
                             anexo ? QByteArray("%PDF-1.4 boleto") : QByteArray()));
    expected << Address(QStringLiteral("55") + digits) + QLatin1Char('|') + texto;
  }
  const int faultId = ids[size_t(o.row - 1)];

  // The pauses are 1000 ms, the wait before a staged file goes is 3000 ms.
  int pauses = 0;
  bool fired = false;
  waiter->OnWait = [&](std::chrono::milliseconds d) {
    if (fired) return;
    const bool pause = d == std::chrono::milliseconds(1000);
    if (pause) ++pauses;
    const bool now = o.where == TWhere::PauseBeforeRow ? pause && pauses == o.row
                                                       : !pause && pauses == o.row;
    if (!now) return;
    fired = true;
    ServerStop();
    if (o.backAtOnce) ServerStart();
  };

  QStringList lines = Cycle();
  ASSERT_TRUE(fired) << lines.join('\n').toStdString();
  const QString atFault = o.where == TWhere::PauseBeforeRow
                              ? QStringLiteral("E:[ID %1] Não foi possível registrar a tentativa: ")
                                    .arg(faultId)
                              : QStringLiteral("E:[ID %1] Mensagem enviada, mas o registro no "
                                               "banco falhou: ")
                                    .arg(faultId);
  EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(),
                          [&](const QString& l) { return l.startsWith(atFault); }))
      << lines.join('\n').toStdString();
  if (o.where == TWhere::PauseBeforeRow) {
    // The attempt could not be counted, so the row was not sent and the batch stopped.
    EXPECT_FALSE(lines.contains(
        QStringLiteral("I:[ID %1] Mensagem enviada → ").arg(faultId) +
        QStringLiteral("1198888%1").arg(o.row, 4, 10, QLatin1Char('0'))));
    EXPECT_EQ(lines.last().left(atFault.size()), atFault);
  }

  if (!o.backAtOnce) {
    // While the server is away each cycle says so, sends nothing and loses nothing.
    const int sentBefore = int(SentRecords(folder).size());
    lines = Cycle();
    const QString prefix = QStringLiteral("E:Erro ao consultar mensagens pendentes: ");
    EXPECT_TRUE(!lines.isEmpty() && lines.last().startsWith(prefix))
        << lines.join('\n').toStdString();
    if (o.where == TWhere::AfterHandOver) {
      EXPECT_TRUE(lines.first().startsWith(
          QStringLiteral("E:[ID %1] Mensagem já enviada ainda sem registro no banco: ")
              .arg(faultId)))
          << lines.join('\n').toStdString();
    }
    EXPECT_EQ(int(SentRecords(folder).size()), sentBefore);
    ServerStart();
  }

  // The test's own connection died with the server.
  OpenTestDb();
  // Back to normal by itself: a few ordinary cycles finish the batch.
  for (int i = 0; i < 5 && (Pending() > 0 || QFile::exists(JournalPath())); ++i) Cycle();

  EXPECT_EQ(Pending(), 0);
  EXPECT_FALSE(QFile::exists(JournalPath()));
  for (int id : ids) {
    const auto row = db->Row(id);
    ASSERT_TRUE(row.has_value()) << "row " << id << " vanished";
    EXPECT_EQ(row->Status, 1) << "row " << id;
    EXPECT_EQ(row->Tentativas, 1) << "row " << id;
  }
  figures.Count(expected, SendCounts(folder));
  figures.Report(o.name);
  EXPECT_EQ(figures.Lost, 0);
  EXPECT_EQ(figures.Duplicates, 0);
  EXPECT_EQ(int(SentRecords(folder).size()), kRows);
}

INSTANTIATE_TEST_SUITE_P(
    Pg, DbServerOutage,
    ::testing::Values(TOutage{"pause_then_down_for_a_cycle", TWhere::PauseBeforeRow, 3, false},
                      TOutage{"pause_then_bounced", TWhere::PauseBeforeRow, 2, true},
                      TOutage{"handed_over_then_down_for_a_cycle", TWhere::AfterHandOver, 3, false},
                      TOutage{"handed_over_then_bounced", TWhere::AfterHandOver, 4, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
