// What receipts may cost the producer's database: the receipt writer alone on a data source,
// its statements counted by SQLite itself (a trace hook on the writer's own connection), and
// on the servers what it keeps when the table cannot take receipts at all.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDriver>
#include <QTemporaryDir>
#include <chrono>
#include <iostream>
#include <mutex>

#include "data/Repository.Config.h"
#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "data/Repository.Migration.h"
#include "dispatch/Service.Receipts.h"
#include "support/Files.h"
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
        repo, *config, tmp.filePath(QStringLiteral("recibos-pendentes.journal")), 5s,
        unknownRetry);
    receipts->OnLog = log.Sink();
    receipts->Start();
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
  EXPECT_FALSE(QFile::exists(tmp.filePath(QStringLiteral("recibos-pendentes.journal"))));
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
    receipts->Receive(
        {QStringLiteral("DO-CELULAR-%1").arg(i), eeEntregue, QDateTime::currentDateTime(), 2});
  receipts->WaitIdle();
  // The row is marked by the batch after the receipt came.
  producer->Exec(QStringLiteral("UPDATE INTEGRACAO SET STATUS = 1, ID_WHATSAPP = '3EB0MARCADA', "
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
// receipts are not kept, and the console says once why and what to do. Once the columns are
// there (the rights granted, the program started again), a plain reply and the two receipts
// behind it reach the tables. On SQLite and the two servers whose tables the producer makes.
class ReceiptColumns : public ::testing::TestWithParam<TServerStore> {};

TEST_P(ReceiptColumns, MissingNoReceiptIsKeptAndTheConsoleSaysHowToFixIt) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString folder = tmp.path() + '/';
  const auto address = RequireStore(GetParam(), folder);
  if (!address) return;  // skipped, or a fatal failure under CI
  const TBankConfig bank = *address;
  std::unique_ptr<TTestDb> db = OpenStore(GetParam(), bank);
  for (const char* t : {"INTEGRACAO", "INTEGRACAO_RESPOSTAS", "PARVOLTA_MIGRATIONS"})
    db->TryExec(QStringLiteral("DROP TABLE %1").arg(QLatin1String(t)));  // may not be there
  db->Exec(IntegracaoDdl(QLatin1String(GetParam().driver)));
  TConfigIni::Dispatch(bank.DriverID, bank.Database)
      .Banco(bank)
      .Raw(QStringLiteral("[Respostas]\r\nGuardar=1\r\n"))
      .WriteIn(folder);
  TDatabaseConnection conn;
  conn.Connect(bank);
  TIntegracaoRepository repo(conn);
  TConfigRepository config(folder + QStringLiteral("Config.ini"));
  TLogRecorder log;
  const QString journal = folder + QStringLiteral("recibos-pendentes.journal");
  const QDateTime now = QDateTime::currentDateTime();
  {
    TReceiptService receipts(repo, config, journal);
    receipts.OnLog = log.Sink();
    receipts.Start();
    for (int round = 0; round < 2; ++round) {
      for (int ack : {eeEnviada, eeEntregue, eeLida})
        receipts.Receive({QStringLiteral("3EB0%1").arg(round), ack, now, ack});
      receipts.WaitIdle();
      EXPECT_EQ(receipts.Pending(), 0u);
    }
  }
  EXPECT_FALSE(QFile::exists(journal));
  const QStringList lines = log.Take();
  ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(
      lines[0].startsWith(QStringLiteral("E:A tabela INTEGRACAO não tem as colunas de "
                                         "recibo")));
  // SQLite has no users nor rights to grant.
  EXPECT_EQ(lines[0].contains(QStringLiteral("conceda ALTER na tabela ao usuário")),
            bank.DriverID != QLatin1String("SQLITE"))
      << lines[0].toStdString();

  TMigrationRunner(conn).RunAll();
  const int id = db->Insert(QStringLiteral("11988887777"), QStringLiteral("boleto"));
  repo.MarcarProcessado(id, QStringLiteral("3EB0NOVA"));
  TReceiptService receipts(repo, config, journal);
  receipts.OnLog = log.Sink();
  receipts.Start();
  TIncomingMessage plain;
  plain.From = QStringLiteral("5511988887777");
  plain.Text = QStringLiteral("ok");
  plain.MsgId = QStringLiteral("PLAIN");
  receipts.ReceiveReply(plain);
  receipts.Receive({QStringLiteral("3EB0NOVA"), eeEntregue, now, eeEntregue});
  receipts.Receive({QStringLiteral("3EB0NOVA"), eeLida, now.addSecs(5), eeLida});
  receipts.WaitIdle();
  EXPECT_EQ(receipts.Pending(), 0u);
  EXPECT_EQ(db->Scalar(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO_RESPOSTAS WHERE "
                                      "ID_WHATSAPP = 'PLAIN'"))
                .toInt(),
            1);
  EXPECT_EQ(
      db->Scalar(QStringLiteral("SELECT STATUS_ENTREGA FROM INTEGRACAO WHERE ID = %1").arg(id))
          .toInt(),
      eeLida);
  EXPECT_TRUE(log.Lines().filter(QStringLiteral("colunas de recibo")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Stores, ReceiptColumns,
                         ::testing::ValuesIn(std::span(kSqlStores).first<3>()),
                         [](const auto& info) { return std::string(info.param.name); });

// A figure of this process from /proc/self/<file>, in its unit ("VmHWM:" kB, "wchar:" bytes).
qint64 ProcFigure(const char* file, const char* key) {
  QFile f(QStringLiteral("/proc/self/") + QLatin1String(file));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(key))
      return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLongLong();
  return -1;
}

// 40 replies with 5 MB of media each while the server is down: their media wait in files of
// their own, so that memory stays under 50 MB and what is written to disk under twice the
// media; when the server answers every one lands with its media.
TEST_F(ReceiptCost, HeldRepliesWaitOnDiskWithinBoundsAndAllLandLater) {
  ASSERT_TRUE(tmp.isValid());
  TBankConfig down = TBankConfig::DefaultForDriver(QStringLiteral("PG"));
  down.Server = QStringLiteral("127.0.0.1");
  down.Port = 1;  // nobody listens: refused at once
  down.Database = QStringLiteral("kp");
  const QString folder = tmp.path() + '/';
  const auto configure = [&](const TBankConfig& b) {
    TConfigIni::Dispatch(b.DriverID, b.Database)
        .Banco(b)
        .Raw(QStringLiteral("[Respostas]\r\nGuardar=1\r\nMidiaMaxKB=8192\r\n"))
        .WriteIn(folder);
  };
  configure(down);
  try {
    conn.Connect(down);
  } catch (const std::exception&) {
    // Down, as meant; the address is kept for the next tries.
  }
  config = std::make_unique<TConfigRepository>(folder + QStringLiteral("Config.ini"));
  receipts = std::make_unique<TReceiptService>(repo, *config,
                                               folder + QStringLiteral("recibos-pendentes.journal"));
  receipts->OnLog = log.Sink();
  receipts->Start();

  constexpr int kReplies = 40;
  constexpr qint64 kMedia = 5 * 1024 * 1024;
  ASSERT_TRUE(QFile::exists(QStringLiteral("/proc/self/clear_refs")));
  {
    QFile reset(QStringLiteral("/proc/self/clear_refs"));
    ASSERT_TRUE(reset.open(QIODevice::WriteOnly));
    reset.write("5");  // the peak of resident memory starts again from now
  }
  const qint64 rssBefore = ProcFigure("status", "VmRSS:");
  const qint64 writtenBefore = ProcFigure("io", "wchar:");
  ASSERT_GT(rssBefore, 0);
  ASSERT_GE(writtenBefore, 0);
  for (int i = 0; i < kReplies; ++i) {
    TIncomingMessage m;
    m.From = QStringLiteral("5511988887777");
    m.Text = QStringLiteral("comprovante %1").arg(i);
    m.FileName = QStringLiteral("comprovante%1.pdf").arg(i);
    m.Media = QByteArray(kMedia, char('a' + i % 26));  // the component's own bytes each time
    m.MsgId = QStringLiteral("3EB0R%1").arg(i);
    receipts->ReceiveReply(m);
    receipts->WaitIdle();
  }
  EXPECT_EQ(receipts->Pending(), size_t(kReplies));
  const qint64 peakKb = ProcFigure("status", "VmHWM:") - rssBefore;
  const qint64 written = ProcFigure("io", "wchar:") - writtenBefore;
  std::cout << "HELD " << kReplies << " replies of " << kMedia << " bytes: memory peak +" << peakKb
            << " kB, written " << written << " bytes\n";
  EXPECT_LT(peakKb, 50 * 1024) << "kB above the start";
  EXPECT_LE(written, 2 * kReplies * kMedia) << "bytes written";
  EXPECT_EQ(log.Lines().filter(QStringLiteral("aguardam o banco")).size(), 1)
      << log.Lines().join(QLatin1Char('\n')).toStdString();

  // The server answers (here: the data source is a SQLite file with the replies' table).
  receipts.reset();  // a restart in between: they come back from disk
  EXPECT_EQ(log.Lines().filter(QStringLiteral("aguardam no diário")),
            QStringList{QStringLiteral("I:%1 recibo(s)/resposta(s) aguardam no diário para o "
                                       "próximo início.")
                            .arg(kReplies)});
  const TBankConfig up = SqliteBank(tmp.filePath(QStringLiteral("integracao.db")));
  producer = SqliteIntegracao(up.Database);
  configure(up);
  conn.Connect(up);
  TMigrationRunner(conn).RunAll();
  config = std::make_unique<TConfigRepository>(folder + QStringLiteral("Config.ini"));
  receipts = std::make_unique<TReceiptService>(repo, *config,
                                               folder + QStringLiteral("recibos-pendentes.journal"));
  receipts->Start();
  ASSERT_TRUE(WaitUntil([&] { return receipts->Pending() == 0; }, 120)) << receipts->Pending();
  EXPECT_EQ(producer->Scalar(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO_RESPOSTAS")).toInt(),
            kReplies);
  for (int i : {0, kReplies - 1})
    EXPECT_EQ(producer
                  ->Scalar(QStringLiteral("SELECT ARQUIVO FROM INTEGRACAO_RESPOSTAS WHERE "
                                          "ID_WHATSAPP = '3EB0R%1'")
                               .arg(i))
                  .toByteArray(),
              QByteArray(kMedia, char('a' + i % 26)))
        << i;
  EXPECT_FALSE(QFile::exists(folder + QStringLiteral("recibos-pendentes.journal")));
  EXPECT_TRUE(QDir(folder + QStringLiteral("recibos-pendentes.journal-midia"))
                  .entryList(QDir::Files)
                  .isEmpty());
}

// A receipt and a reply that come before the data source ever answered (the writer not
// started) are not written anywhere yet: the end puts them in the journal, says so in one
// line, and the next start writes them.
TEST_F(ReceiptCost, WhatCameBeforeTheSourceAnsweredWaitsInTheJournalForTheNextStart) {
  ASSERT_TRUE(tmp.isValid());
  bank = SqliteBank(tmp.filePath(QStringLiteral("integracao.db")));
  producer = SqliteIntegracao(bank.Database);
  const int id = producer->Insert(QStringLiteral("11988887777"), QStringLiteral("boleto"));
  TConfigIni::Dispatch(bank.DriverID, bank.Database)
      .Raw(QStringLiteral("[Respostas]\r\nGuardar=1\r\n"))
      .WriteIn(tmp.path() + '/');
  config = std::make_unique<TConfigRepository>(tmp.filePath(QStringLiteral("Config.ini")));
  const QString journal = tmp.filePath(QStringLiteral("recibos-pendentes.journal"));
  {
    TReceiptService early(repo, *config, journal);
    early.OnLog = log.Sink();
    early.Receive({QStringLiteral("3EB0CEDO"), eeEntregue, QDateTime::currentDateTime(), 2});
    TIncomingMessage m;
    m.From = QStringLiteral("5511988887777");
    m.Text = QStringLiteral("chegou cedo");
    m.MsgId = QStringLiteral("3EB0R1");
    early.ReceiveReply(m);
    early.WaitIdle();  // nothing runs before Start
    EXPECT_EQ(early.Pending(), 2u);
  }
  EXPECT_EQ(log.Lines(), QStringList{QStringLiteral("I:2 recibo(s)/resposta(s) aguardam no "
                                                    "diário para o próximo início.")});

  conn.Connect(bank);
  TMigrationRunner(conn).RunAll();
  producer->Exec(
      QStringLiteral("UPDATE INTEGRACAO SET STATUS = 1, ID_WHATSAPP = '3EB0CEDO' WHERE ID = %1")
          .arg(id));
  receipts = std::make_unique<TReceiptService>(repo, *config, journal);
  EXPECT_EQ(receipts->Pending(), 2u);
  receipts->Start();
  ASSERT_TRUE(WaitUntil([&] { return receipts->Pending() == 0; }, 60)) << receipts->Pending();
  EXPECT_EQ(
      producer
          ->Scalar(QStringLiteral("SELECT STATUS_ENTREGA FROM INTEGRACAO WHERE ID = %1").arg(id))
          .toInt(),
      int(eeEntregue));
  EXPECT_EQ(producer
                ->Scalar(QStringLiteral("SELECT TEXTO FROM INTEGRACAO_RESPOSTAS WHERE "
                                        "ID_WHATSAPP = '3EB0R1'"))
                .toString(),
            QStringLiteral("chegou cedo"));
}

// What an earlier version held in recibos-pendentes.json (one JSON array, media inside) is
// read once, moved to the journal and written; the old file goes away.
TEST_F(ReceiptCost, AnEarlierVersionsHeldFileIsMovedOverOnce) {
  ASSERT_TRUE(tmp.isValid());
  const QByteArray media(3000, '%');
  WriteBytes(
      tmp.filePath(QStringLiteral("recibos-pendentes.json")),
      QJsonDocument(
          QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("3EB0ANTIGO")},
                                 {QStringLiteral("estado"), 3},
                                 {QStringLiteral("ack"), 3},
                                 {QStringLiteral("quando"), QStringLiteral("2026-12-01T10:00:00")}},
                     QJsonObject{{QStringLiteral("resposta"), QStringLiteral("3EB0R")},
                                 {QStringLiteral("remetente"), QStringLiteral("5511988887777")},
                                 {QStringLiteral("lid"), false},
                                 {QStringLiteral("texto"), QStringLiteral("já paguei")},
                                 {QStringLiteral("arquivo"), QString::fromLatin1(media.toBase64())},
                                 {QStringLiteral("nome"), QStringLiteral("c.pdf")},
                                 {QStringLiteral("quando"), QStringLiteral("2026-12-01T10:01:00")},
                                 {QStringLiteral("citada"), QString()}}})
          .toJson());
  Start(0);
  ASSERT_TRUE(WaitUntil([&] { return receipts->Pending() == 1; }));  // the reply is written
  EXPECT_FALSE(QFile::exists(tmp.filePath(QStringLiteral("recibos-pendentes.json"))));
  EXPECT_EQ(producer
                ->Scalar(QStringLiteral("SELECT ARQUIVO FROM INTEGRACAO_RESPOSTAS WHERE "
                                        "ID_WHATSAPP = '3EB0R'"))
                .toByteArray(),
            media);
  // The receipt's row is marked now: it lands with the mark.
  const int id = producer->Insert(QStringLiteral("11988887777"), QStringLiteral("boleto"));
  producer->Exec(
      QStringLiteral("UPDATE INTEGRACAO SET STATUS = 1, ID_WHATSAPP = '3EB0ANTIGO' WHERE ID = %1")
          .arg(id));
  receipts->Wake();
  ASSERT_TRUE(WaitUntil([&] { return receipts->Pending() == 0; }));
  EXPECT_EQ(producer->Scalar(QStringLiteral("SELECT STATUS_ENTREGA FROM INTEGRACAO")).toInt(),
            eeLida);
  EXPECT_FALSE(QFile::exists(tmp.filePath(QStringLiteral("recibos-pendentes.journal"))));
}

}  // namespace
