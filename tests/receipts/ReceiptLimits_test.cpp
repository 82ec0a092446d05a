// What receipts may cost the producer's database: the receipt writer alone on a data source,
// its statements counted by SQLite itself (a trace hook on the writer's own connection), and
// on the servers what it keeps when the table cannot take receipts at all.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QFile>
#include <QSqlDriver>
#include <QTemporaryDir>
#include <chrono>
#include <mutex>

#include "data/Repository.Config.h"
#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "data/Repository.Migration.h"
#include "dispatch/Service.Receipts.h"
#include "support/Support.h"

using namespace kptest;
using namespace std::chrono_literals;

namespace {

// Every statement SQLite begins on one connection, with its moment.
class TStatementCount {
 public:
  void Attach(TDatabaseConnection& Conn) {
    Conn.Run([this](QSqlDatabase& db) {
      sqlite3* handle = *static_cast<sqlite3* const*>(db.driver()->handle().constData());
      ASSERT_NE(handle, nullptr);
      sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &TStatementCount::Traced, this);
    });
  }
  size_t Count() {
    std::lock_guard lock(FLock);
    return FAt.size();
  }
  std::vector<std::chrono::steady_clock::time_point> Moments() {
    std::lock_guard lock(FLock);
    return FAt;
  }

 private:
  static int Traced(unsigned, void* self, void*, void*) {
    auto* me = static_cast<TStatementCount*>(self);
    std::lock_guard lock(me->FLock);
    me->FAt.push_back(std::chrono::steady_clock::now());
    return 0;
  }
  std::mutex FLock;
  std::vector<std::chrono::steady_clock::time_point> FAt;
};

// The writer on the SQLite file of a temporary folder; unknownRetry: when a receipt without
// its row is tried the second time.
class ReceiptCost : public ::testing::Test {
 protected:
  void Start(int cleanMode, bool migrated = true,
             std::chrono::milliseconds unknownRetry = std::chrono::minutes(1)) {
    ASSERT_TRUE(tmp.isValid());
    bank = SqliteBank(tmp.filePath(QStringLiteral("integracao.db")));
    producer = SqliteIntegracao(bank.Database);
    TConfigIni::Dispatch(bank.DriverID, bank.Database, cleanMode).WriteIn(tmp.path() + '/');
    conn.Connect(bank);
    if (migrated) TMigrationRunner(conn).RunAll();
    counted.Attach(conn);
    config = std::make_unique<TConfigRepository>(tmp.filePath(QStringLiteral("Config.ini")));
    receipts = std::make_unique<TReceiptService>(
        repo, *config, tmp.filePath(QStringLiteral("recibos-pendentes.json")),
        tmp.filePath(QStringLiteral("Config.ini")), 5s, unknownRetry);
    receipts->OnLog = log.Sink();
  }
  void TearDown() override { receipts.reset(); }
  // The receipts WhatsApp sends for one message: on the server, delivered, read.
  void AllThree(const QString& id) {
    for (int ack : {eeEnviada, eeEntregue, eeLida})
      receipts->Receive({id, ack, QDateTime::currentDateTime(), ack});
  }

  QTemporaryDir tmp;
  TBankConfig bank;
  std::unique_ptr<TTestDb> producer;
  TDatabaseConnection conn;
  TIntegracaoRepository repo{conn};
  TStatementCount counted;
  std::unique_ptr<TConfigRepository> config;
  TLogRecorder log;
  std::unique_ptr<TReceiptService> receipts;
};

// CleanMode=1 deletes every row once sent: 300 sends bring 900 receipts, none of which has a
// row to land on, and none costs a statement or stays held.
TEST_F(ReceiptCost, ReceiptsOfRowsDeletedOnceSentCostNoStatement) {
  Start(1);
  for (int i = 0; i < 300; ++i) AllThree(QStringLiteral("3EB0%1").arg(i, 6, 10, QLatin1Char('0')));
  receipts->WaitIdle();
  EXPECT_EQ(counted.Count(), 0u);
  EXPECT_EQ(receipts->Pending(), 0u);
  EXPECT_FALSE(QFile::exists(tmp.filePath(QStringLiteral("recibos-pendentes.json"))));
}

// A receipt without its row misses once, is tried again after a row is marked (or its
// minute), and is given up then: at most two statements a try, two tries; and never more than the
// ceiling in a second, however many come at once. A receipt that overtook its row's mark
// lands on the retry the mark brings.
TEST_F(ReceiptCost, AReceiptWithoutItsRowIsGivenUpAfterOneRetryWithinTheCeiling) {
  // Long enough that only the mark brings the second try.
  Start(0, true, 30s);
  const int id = producer->Insert(QStringLiteral("11988887777"), QStringLiteral("boleto"));
  const int unknown = 30;
  receipts->Receive({QStringLiteral("3EB0MARCADA"), eeLida, QDateTime::currentDateTime(), 3});
  for (int i = 0; i < unknown; ++i)
    receipts->Receive({QStringLiteral("DO-CELULAR-%1").arg(i), eeEntregue,
                       QDateTime::currentDateTime(), 2});
  receipts->WaitIdle();
  // The row is marked by the batch after the receipt came.
  producer->Exec(
      QStringLiteral("UPDATE INTEGRACAO SET STATUS = 1, ID_WHATSAPP = '3EB0MARCADA', "
                     "STATUS_ENTREGA = 0 WHERE ID = %1")
          .arg(id));
  receipts->Wake();
  ASSERT_TRUE(WaitUntil([&] { return receipts->Pending() == 0; }, 25)) << receipts->Pending();
  EXPECT_EQ(producer->Scalar(QStringLiteral("SELECT STATUS_ENTREGA FROM INTEGRACAO")).toInt(),
            eeLida);

  // The columns once, then two statements a try: two tries for each unknown receipt, at
  // most two for the one that found its row.
  const size_t statements = counted.Count();
  EXPECT_LE(statements, 1u + 4u * unknown + 4u);
  EXPECT_GE(statements, 1u + 4u * unknown);  // every one was tried twice before it was given up
  // However many are held, no second holds more than the ceiling: the statements spread over
  // at least as many seconds as the ceiling demands.
  const auto at = counted.Moments();
  const size_t limit = TReceiptService::kMaxStatementsPerSecond;
  for (size_t i = 0; i + limit < at.size(); ++i)
    EXPECT_GE(at[i + limit] - at[i], 950ms) << "statements " << i << " to " << i + limit;
}

// A table whose receipt columns could not be added (the database user may not alter it):
// receipts are not kept, and the console says once why and what to do.
TEST_F(ReceiptCost, NoReceiptsKeptForATableWithoutTheirColumns) {
  Start(0, false);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5; ++i) AllThree(QStringLiteral("3EB0%1%2").arg(round).arg(i));
    receipts->WaitIdle();
    EXPECT_EQ(receipts->Pending(), 0u);
  }
  EXPECT_FALSE(QFile::exists(tmp.filePath(QStringLiteral("recibos-pendentes.json"))));
  const QStringList lines = log.Lines();
  ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("E:A tabela INTEGRACAO não tem as colunas de "
                                                 "recibo")));
  EXPECT_TRUE(lines[0].contains(QStringLiteral("conceda ALTER na tabela ao usuário")));
}

}  // namespace
