// The integration table and its migrations on every engine present: SQLite always, the
// servers of scripts/start-test-databases when their variables are set.
//
// Column types used for INTEGRACAO on the servers (the producing system's choice there):
//   PostgreSQL: ID INTEGER, DESTINO VARCHAR(20), TEXTO TEXT, ARQUIVO BYTEA,
//               NOME_ARQUIVO VARCHAR(255), STATUS INTEGER, DATA_PROCESSADO DATE,
//               HORA_PROCESSADO TIME, TENTATIVAS INTEGER
//   MariaDB:    as PostgreSQL, with ARQUIVO LONGBLOB
//   Firebird:   as PostgreSQL, with TEXTO BLOB SUB_TYPE TEXT and ARQUIVO BLOB SUB_TYPE BINARY
//   SQLite:     the table the configuration dialog creates.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "data/Errors.h"
#include "data/Repository.Database.h"
#include "data/Repository.Dialect.h"
#include "data/Repository.Integracao.h"
#include "data/Repository.Migration.h"
#include "support/Ci.h"
#include "support/Integracao.h"

using kptest::ServerFromEnv;

namespace {

// One engine under test: the name used for the test name, the variable holding the server's
// address, and the driver code put into the configuration.
struct Engine {
  const char* name;
  const char* envVar;  // null: SQLite in a temporary folder
  const char* driver;
};

// Lets gtest print the parameter by its name rather than by the struct's bytes.
void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

// Builds the CREATE TABLE for INTEGRACAO in one engine's types, starting from the PostgreSQL types
// and swapping only those an engine spells differently. withTentativas false gives the table
// without TENTATIVAS, as it stands before the migration. Example: "MYSQL" with true gives ID
// INTEGER NOT NULL PRIMARY KEY, TEXTO TEXT, ARQUIVO LONGBLOB and a trailing TENTATIVAS INTEGER
// DEFAULT 0.
QString Ddl(const QString& code, bool withTentativas) {
  QString id = QStringLiteral("INTEGER NOT NULL PRIMARY KEY"), texto = QStringLiteral("TEXT"),
          blob = QStringLiteral("BYTEA");
  // Only SQLite numbers the ID by itself; on the servers the ID has no default, so every insert
  // must give one, as Insert does.
  if (code == QLatin1String("SQLITE")) {
    id = QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
    blob = QStringLiteral("BLOB");
  } else if (code == QLatin1String("MYSQL")) {
    blob = QStringLiteral("LONGBLOB");
  } else if (code == QLatin1String("FB")) {
    texto = QStringLiteral("BLOB SUB_TYPE TEXT");
    blob = QStringLiteral("BLOB SUB_TYPE BINARY");
  }
  // The multi-argument arg fills %1 to %4 in one pass, so a type text can never be read as a
  // placeholder; %4 is empty or the TENTATIVAS column with its leading comma, so the closing
  // parenthesis always follows the last column.
  return QStringLiteral(
             "CREATE TABLE INTEGRACAO (  ID %1,  DESTINO VARCHAR(20),  TEXTO %2,  ARQUIVO %3,  "
             "NOME_ARQUIVO VARCHAR(255),  STATUS INTEGER DEFAULT 0,  DATA_PROCESSADO DATE,  "
             "HORA_PROCESSADO TIME%4)")
      .arg(id, texto, blob,
           withTentativas ? QStringLiteral(",  TENTATIVAS INTEGER DEFAULT 0") : QString());
}

// A row as the producing system writes it; an absent optional is NULL.
struct Row {
  // Always given, since the server tables have no default for the ID.
  int id;
  // The defaults make a plain pending row: a destination and a text, no file, status 0, no
  // processing date or time.
  std::optional<QString> destino = QStringLiteral("5511988887777");
  std::optional<QString> texto = QStringLiteral("texto");
  std::optional<QString> nome{};
  std::optional<QByteArray> arquivo{};
  int status = 0;
  // 0 rather than NULL, as the column's default gives; Insert leaves it out for the older table.
  std::optional<int> tentativas = 0;
  std::optional<QDate> data{};
  std::optional<QTime> hora{};
};

// An engaged optional becomes its value; an empty one becomes a null QVariant of the column's
// type, so the driver binds a typed NULL.
QVariant Opt(const auto& v, QMetaType type) { return v ? QVariant(*v) : QVariant(type); }

// Each test gets a database of one engine with neither INTEGRACAO nor PARVOLTA_MIGRATIONS, reached
// through FDb, with FRepo working on that same connection. The helpers run their statements
// through FDb.Run, as the concurrency test requires of every task, and record failures without
// stopping the test.
class Engines : public ::testing::TestWithParam<Engine> {
 protected:
  // A server engine whose variable is unset hands the reason to kptest::Missing and stops setup;
  // SQLite gets a new file in FDir instead.
  void SetUp() override {
    const Engine& e = GetParam();
    if (e.envVar) {
      auto cfg = ServerFromEnv(e.envVar, QString::fromLatin1(e.driver));
      if (!cfg)
        return kptest::Missing(std::string(e.envVar) +
                               " is not set (run scripts/start-test-databases)");
      FConfig = *cfg;
    } else {
      ASSERT_TRUE(FDir.isValid());
      FConfig.DriverID = QString::fromLatin1(e.driver);
      FConfig.Database = FDir.filePath(QStringLiteral("integracao.db"));
      // The producer's database file, empty as yet: connecting never makes one.
      QFile file(FConfig.Database);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The upper-case driver code, for example "SQLITE", that Ddl and the dialect lookups compare
    // against.
    FCode = UpperAscii(FConfig.DriverID);
    FDb.Connect(FConfig);
    // Failure is allowed on both drops: on a fresh server or file neither table exists yet, while
    // a server may still hold them from an earlier test.
    Exec(QStringLiteral("DROP TABLE INTEGRACAO"), true);
    Exec(QStringLiteral("DROP TABLE PARVOLTA_MIGRATIONS"), true);
  }

  void CreateTable(bool withTentativas = true) { Exec(Ddl(FCode, withTentativas)); }

  // mayFail keeps an expected error, such as dropping a table that is not there, from failing the
  // test; any other error is recorded with its statement and the test goes on.
  void Exec(const QString& sql, bool mayFail = false) {
    FDb.Run([&](QSqlDatabase& d) {
      QSqlQuery q(d);
      if (!q.exec(sql) && !mayFail)
        ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
    });
  }

  // Binds every column by name, with absent optionals as typed NULLs; withTentativas false leaves
  // out both the column and its placeholder so the insert fits the table before the migration.
  void Insert(const Row& r, bool withTentativas = true) {
    FDb.Run([&](QSqlDatabase& d) {
      QSqlQuery q(d);
      q.prepare(QStringLiteral("INSERT INTO INTEGRACAO (ID, DESTINO, TEXTO, NOME_ARQUIVO, "
                               "ARQUIVO, STATUS, DATA_PROCESSADO, HORA_PROCESSADO%1) VALUES "
                               "(:ID, :D, :T, :N, :A, :S, :DP, :HP%2)")
                    .arg(withTentativas ? QStringLiteral(", TENTATIVAS") : QString(),
                         withTentativas ? QStringLiteral(", :TE") : QString()));
      q.bindValue(QStringLiteral(":ID"), r.id);
      q.bindValue(QStringLiteral(":D"), Opt(r.destino, QMetaType::fromType<QString>()));
      q.bindValue(QStringLiteral(":T"), Opt(r.texto, QMetaType::fromType<QString>()));
      q.bindValue(QStringLiteral(":N"), Opt(r.nome, QMetaType::fromType<QString>()));
      q.bindValue(QStringLiteral(":A"), Opt(r.arquivo, QMetaType::fromType<QByteArray>()));
      q.bindValue(QStringLiteral(":S"), r.status);
      q.bindValue(QStringLiteral(":DP"), Opt(r.data, QMetaType::fromType<QDate>()));
      q.bindValue(QStringLiteral(":HP"), Opt(r.hora, QMetaType::fromType<QTime>()));
      if (withTentativas)
        q.bindValue(QStringLiteral(":TE"), Opt(r.tentativas, QMetaType::fromType<int>()));
      if (!q.exec())
        ADD_FAILURE() << "insert " << r.id << ": " << q.lastError().text().toStdString();
    });
  }

  // column values of one row, by the column names given; empty map: no such row.
  std::map<QString, QVariant> Select(int id, const QString& columns) {
    return FDb.Run([&](QSqlDatabase& d) {
      std::map<QString, QVariant> out;
      QSqlQuery q(d);
      if (!q.exec(QStringLiteral("SELECT %1 FROM INTEGRACAO WHERE ID = %2").arg(columns).arg(id)))
        ADD_FAILURE() << q.lastError().text().toStdString();
      // Field names are upper-cased because PostgreSQL reports unquoted names in lower case, so
      // callers can look up "STATUS" on every engine.
      if (q.next())
        for (int i = 0; i < q.record().count(); ++i)
          out[q.record().fieldName(i).toUpper()] = q.value(i);
      return out;
    });
  }

  // The first column of the first row as an int, for COUNT(*) checks; a failing statement or one
  // with no row records a failure and gives -1.
  int Scalar(const QString& sql) {
    return FDb.Run([&](QSqlDatabase& d) {
      QSqlQuery q(d);
      if (!q.exec(sql) || !q.next()) {
        ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return -1;
      }
      return q.value(0).toInt();
    });
  }

  // Just the IDs from FRepo.GetPendentes(max), in the order it returns them.
  std::vector<int> PendingIds(int max) {
    std::vector<int> ids;
    for (const TMessageModel& m : FRepo.GetPendentes(max)) ids.push_back(m.ID);
    return ids;
  }

  // Holds the SQLite file; also the base for a path under a folder that does not exist.
  QTemporaryDir FDir;
  TBankConfig FConfig;
  QString FCode;
  TDatabaseConnection FDb;
  // Declared after FDb because members are constructed in declaration order and the repository is
  // built on the connection.
  TIntegracaoRepository FRepo{FDb};
};

// Absent values read back as empty strings and null dates, bytes holding NUL and 0xFF and
// non-ASCII text survive the round trip, and attachments are read apart from the pending list.
TEST_P(Engines, NullColumnsAndAttachments) {
  CreateTable();
  // Ten bytes, given with their length so the embedded NULs are kept.
  const QByteArray bytes("\x00\x01\xff%PDF\r\n\x00", 10);
  const QString unicode = QStringLiteral("Olá, ação confirmada ✓ 😀");
  // Row 1 has NULL destination and text, which must read back as empty strings.
  Insert({.id = 1, .destino = std::nullopt, .texto = std::nullopt});
  Insert({.id = 2, .texto = unicode, .nome = QStringLiteral("boleto.pdf"), .arquivo = bytes});
  Insert({.id = 3, .arquivo = bytes});                         // bytes, no name
  Insert({.id = 4, .nome = QStringLiteral("sem_bytes.pdf")});  // name, NULL bytes
  Insert({.id = 5, .nome = QStringLiteral("vazio.pdf"), .arquivo = QByteArray("")});
  Insert({.id = 6, .nome = QStringLiteral(""), .arquivo = bytes});  // empty name
  // The argument 3 does not cap the count: all six rows come back, and the checks below rely on
  // rows[i] being the row with ID i+1.
  const auto rows = FRepo.GetPendentes(3);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_TRUE(rows[0].Destino.isEmpty());
  EXPECT_TRUE(rows[0].Texto.isEmpty());
  EXPECT_TRUE(rows[0].NomeArquivo.isEmpty());
  EXPECT_TRUE(rows[0].DataProcessado.isNull());
  EXPECT_TRUE(rows[0].HoraProcessado.isNull());
  EXPECT_EQ(rows[1].Texto, unicode);
  EXPECT_EQ(rows[1].Destino, QStringLiteral("5511988887777"));
  EXPECT_EQ(rows[1].NomeArquivo, QStringLiteral("boleto.pdf"));
  // Pending rows come without their bytes; the one row that has a file reads them alone.
  for (const TMessageModel& r : rows) EXPECT_TRUE(r.ArquivoBlob.isEmpty()) << "row " << r.ID;
  EXPECT_TRUE(rows[1].AnexoNaTabela);
  EXPECT_EQ(FRepo.GetArquivo(2), bytes);
  // Rows 1, 3, 4 and 6: no file, bytes without a name, a name without bytes, and an empty name
  // with bytes.
  for (int i : {0, 2, 3, 5}) EXPECT_FALSE(rows[i].AnexoNaTabela) << "row " << rows[i].ID;
  EXPECT_TRUE(FRepo.GetArquivo(5).isEmpty());   // zero bytes
  EXPECT_TRUE(FRepo.GetArquivo(99).isEmpty());  // no such row
}

// Each outcome changes only its own row and columns: MarcarProcessado sets status 1 with the
// current date and time, MarcarErro sets status 2, attempts go up and down, and Deletar removes
// one row.
TEST_P(Engines, OutcomesChangeOnlyTheirRow) {
  CreateTable();
  // A leap day and a time near midnight, so a date or time that does not round-trip shows up.
  const QDate old(2024, 2, 29);
  const QTime oldTime(23, 59, 58);
  Insert({.id = 1});
  Insert({.id = 2, .data = old, .hora = oldTime});
  Insert({.id = 3});
  Insert({.id = 4});

  // The clock is read before and after the call to bracket the time it stores.
  const QDateTime before = QDateTime::currentDateTime();
  FRepo.MarcarProcessado(1);
  const QDateTime after = QDateTime::currentDateTime();
  auto r1 = Select(1, QStringLiteral("STATUS, DATA_PROCESSADO, HORA_PROCESSADO"));
  EXPECT_EQ(r1[QStringLiteral("STATUS")].toInt(), 1);
  // Read back as the repository reads it, through a pending row.
  Exec(QStringLiteral("UPDATE INTEGRACAO SET STATUS = 0 WHERE ID = 1"));
  const TMessageModel m1 = FRepo.GetPendentes(3).front();
  ASSERT_EQ(m1.ID, 1);
  // Either date is accepted because the call may cross midnight; the seconds check below then runs
  // only when both readings share a date.
  EXPECT_TRUE(m1.DataProcessado == before.date() || m1.DataProcessado == after.date());
  ASSERT_TRUE(m1.HoraProcessado.isValid());
  // Compared in whole seconds: 10:00:05.900 before and a stored 10:00:05 both give 36005, so a
  // time kept without milliseconds still passes.
  const int secs = m1.HoraProcessado.msecsSinceStartOfDay() / 1000;
  if (before.date() == after.date()) {
    EXPECT_GE(secs, before.time().msecsSinceStartOfDay() / 1000);
    EXPECT_LE(secs, after.time().msecsSinceStartOfDay() / 1000);
  }

  FRepo.MarcarErro(2);
  auto r2 = Select(2, QStringLiteral("STATUS"));
  EXPECT_EQ(r2[QStringLiteral("STATUS")].toInt(), 2);
  Exec(QStringLiteral("UPDATE INTEGRACAO SET STATUS = 0 WHERE ID = 2"));
  const auto pend = FRepo.GetPendentes(3);
  // Row 1 was set back to pending as well, so row 2 is the second pending row.
  ASSERT_GE(pend.size(), 2u);
  EXPECT_EQ(pend[1].ID, 2);
  EXPECT_EQ(pend[1].DataProcessado, old);  // MarcarErro leaves date and time alone
  EXPECT_EQ(pend[1].HoraProcessado, oldTime);

  // Two increments on row 3 reach 2 while row 4 keeps its 0.
  FRepo.IncrementarTentativas(3);
  FRepo.IncrementarTentativas(3);
  EXPECT_EQ(Select(3, QStringLiteral("TENTATIVAS"))[QStringLiteral("TENTATIVAS")].toInt(), 2);
  EXPECT_EQ(Select(4, QStringLiteral("TENTATIVAS"))[QStringLiteral("TENTATIVAS")].toInt(), 0);
  // Given back: one less, never below zero.
  FRepo.DevolverTentativa(3);
  FRepo.DevolverTentativa(4);
  EXPECT_EQ(Select(3, QStringLiteral("TENTATIVAS"))[QStringLiteral("TENTATIVAS")].toInt(), 1);
  EXPECT_EQ(Select(4, QStringLiteral("TENTATIVAS"))[QStringLiteral("TENTATIVAS")].toInt(), 0);

  // Deleting row 3 leaves rows 1, 2 and 4: three of the four.
  FRepo.Deletar(3);
  EXPECT_TRUE(Select(3, QStringLiteral("ID")).empty());
  EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO")), 3);
}

// Each outcome on an ID that does not exist runs without throwing and leaves row 1 as inserted,
// with status 0 and tentativas 1.
TEST_P(Engines, OperationsOnAMissingIdChangeNothing) {
  CreateTable();
  Insert({.id = 1, .tentativas = 1});
  EXPECT_NO_THROW(FRepo.MarcarProcessado(999));
  EXPECT_NO_THROW(FRepo.MarcarErro(999));
  EXPECT_NO_THROW(FRepo.IncrementarTentativas(999));
  EXPECT_NO_THROW(FRepo.Deletar(999));
  EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO")), 1);
  auto r = Select(1, QStringLiteral("STATUS, TENTATIVAS"));
  EXPECT_EQ(r[QStringLiteral("STATUS")].toInt(), 0);
  EXPECT_EQ(r[QStringLiteral("TENTATIVAS")].toInt(), 1);
}

// Without the table, reading and writing both throw EKpError, the message naming INTEGRACAO in any
// case; once the table is made the same connection reads again.
TEST_P(Engines, StatementErrorsCarryTheDatabaseMessage) {
  // No INTEGRACAO table.
  try {
    FRepo.GetPendentes(3);
    FAIL() << "no error";
  } catch (const EKpError& e) {
    EXPECT_TRUE(e.Message().contains(QStringLiteral("integracao"), Qt::CaseInsensitive))
        << e.Message().toStdString();
  }
  EXPECT_THROW(FRepo.MarcarProcessado(1), EKpError);
  // A plain statement error does not drop a healthy connection.
  EXPECT_TRUE(FDb.IsConnected());
  CreateTable();
  EXPECT_TRUE(FRepo.GetPendentes(3).empty());
}

// A table without TENTATIVAS gains it with 0 in every existing row, and PARVOLTA_MIGRATIONS gets
// one row for version 1 with its description and the time it was applied as text.
TEST_P(Engines, MigrationAddsTentativasOnceAndRecordsVersionOne) {
  CreateTable(false);
  Insert({.id = 1}, false);
  Insert({.id = 2, .status = 2}, false);
  TMigrationRunner(FDb).RunAll();
  for (int id : {1, 2}) {
    auto r = Select(id, QStringLiteral("TENTATIVAS"));
    ASSERT_TRUE(r[QStringLiteral("TENTATIVAS")].isValid());
    EXPECT_FALSE(r[QStringLiteral("TENTATIVAS")].isNull()) << id;
    EXPECT_EQ(r[QStringLiteral("TENTATIVAS")].toInt(), 0) << id;
  }
  // Only row 1 is pending: row 2 has status 2, which the new column does not change.
  EXPECT_EQ(PendingIds(3), std::vector<int>{1});

  // Reads the rows of version 1 as pairs of version and applied-at text, checking each description
  // on the way.
  const auto versions = [&] {
    return FDb.Run([](QSqlDatabase& d) {
      std::vector<std::pair<int, QString>> out;
      QSqlQuery q(d);
      EXPECT_TRUE(q.exec(QStringLiteral(
          "SELECT VERSION, APPLIED_AT, DESCRICAO FROM PARVOLTA_MIGRATIONS WHERE VERSION = 1")));
      while (q.next()) {
        EXPECT_EQ(q.value(2).toString(), QStringLiteral("Add TENTATIVAS to INTEGRACAO"));
        out.emplace_back(q.value(0).toInt(), q.value(1).toString());
      }
      return out;
    });
  };
  const auto first = versions();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, 1);
  // The format yyyy-MM-dd HH:mm:ss has 4+1+2+1+2+1+2+1+2+1+2 = 19 characters, so the time is
  // stored as that text and nothing more.
  EXPECT_EQ(first[0].second.size(), 19);
  EXPECT_TRUE(
      QDateTime::fromString(first[0].second, QStringLiteral("yyyy-MM-dd HH:mm:ss")).isValid())
      << first[0].second.toStdString();

  // A second connect changes nothing.
  FRepo.IncrementarTentativas(1);
  // Reconnecting and migrating again must neither reset row 1's incremented TENTATIVAS nor add or
  // rewrite the version row.
  FDb.Connect(FConfig);
  TMigrationRunner(FDb).RunAll();
  EXPECT_EQ(versions(), first);
  EXPECT_EQ(Select(1, QStringLiteral("TENTATIVAS"))[QStringLiteral("TENTATIVAS")].toInt(), 1);
}

// The column already exists, so the migration only records version 1 and leaves row 1's value of 2
// in place.
TEST_P(Engines, MigrationOnATableThatHasTheColumnOnlyRecordsTheVersion) {
  CreateTable(true);
  Insert({.id = 1, .tentativas = 2});
  TMigrationRunner(FDb).RunAll();
  EXPECT_EQ(Select(1, QStringLiteral("TENTATIVAS"))[QStringLiteral("TENTATIVAS")].toInt(), 2);
  EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM PARVOLTA_MIGRATIONS WHERE VERSION = 1")),
            1);
}

// Run twice, so a failed run is shown to leave nothing that changes the next one.
TEST_P(Engines, MigrationWithoutTheTableFailsAndRecordsNothing) {
  for (int run = 0; run < 2; ++run) {
    try {
      TMigrationRunner(FDb).RunAll();
      FAIL() << "no error";
    } catch (const EKpError& e) {
      EXPECT_TRUE(e.Message().startsWith(QStringLiteral("Falha nas migrações de schema: ")))
          << e.Message().toStdString();
      // The prefix alone is 31 characters, so a length above 32 means at least two characters of a
      // reason follow it.
      EXPECT_GT(e.Message().size(), 32);
    }
  }
  // This count must succeed, so PARVOLTA_MIGRATIONS exists afterwards, yet it holds no row.
  EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM PARVOLTA_MIGRATIONS")), 0);
}

// With the connection closed, RunAll returns without error and without touching the database:
// after reconnecting, INTEGRACAO is still there and empty and PARVOLTA_MIGRATIONS was never made.
TEST_P(Engines, MigrationDoesNothingWithoutAConnection) {
  CreateTable(false);
  FDb.Disconnect();
  TMigrationRunner(FDb).RunAll();
  FDb.EnsureConnected();
  EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO")), 0);
  // The query on the migrations table must fail; the callback turns that into an EKpError, which
  // Run must let out.
  EXPECT_THROW(FDb.Run([](QSqlDatabase& d) {
    QSqlQuery q(d);
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM PARVOLTA_MIGRATIONS")))
      throw EKpError(q.lastError().text());
  }),
               EKpError);
}

// The dispatch worker keeps working while the interface thread reconnects: every task runs
// alone on the one database thread and no statement is lost.
TEST_P(Engines, ConnectWhileOperatingNeitherCrashesNorInterleaves) {
  CreateTable();
  Insert({.id = 1});
  constexpr int kIncrements = 150, kConnects = 15;
  std::atomic<int> inside{0}, overlaps{0}, failures{0};
  std::atomic<std::thread::id> dbThread{};
  // Wraps a task so that it counts as an overlap if another task is inside at the same time or if
  // it runs on a thread other than the first task's.
  auto guarded = [&](auto&& body) {
    FDb.Run([&](QSqlDatabase&) {
      // fetch_add returns the earlier count, so a nonzero value means another task is still
      // inside.
      if (inside.fetch_add(1) != 0) overlaps++;
      std::thread::id expected{};
      // Only the first task stores its thread; later compares fail and leave it as it is.
      dbThread.compare_exchange_strong(expected, std::this_thread::get_id());
      if (dbThread.load() != std::this_thread::get_id()) overlaps++;
      body();
      inside.fetch_sub(1);
    });
  };
  std::thread worker([&] {
    for (int i = 0; i < kIncrements; ++i) {
      try {
        guarded([&] { FRepo.IncrementarTentativas(1); });
        // Every tenth iteration also reads outside guarded, so plain repository calls meet the
        // reconnects too.
        if (i % 10 == 0) FRepo.GetPendentes(1000);
      } catch (const std::exception& e) {
        failures++;
        ADD_FAILURE() << ExceptionMessage(e).toStdString();
      }
    }
  });
  // Each reconnect runs as a guarded task, and a side TestConnection between reconnects must still
  // pass.
  for (int i = 0; i < kConnects; ++i) {
    guarded([&] { FDb.Connect(FConfig); });
    QString msg;
    EXPECT_TRUE(FDb.TestConnection(FConfig, msg)) << msg.toStdString();
  }
  worker.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  // All 150 increments land, so none was lost to a reconnect.
  EXPECT_EQ(Select(1, QStringLiteral("TENTATIVAS"))[QStringLiteral("TENTATIVAS")].toInt(),
            kIncrements);
  EXPECT_TRUE(FDb.IsConnected());
}

// A wrong password (SQLite: a file in a folder that does not exist) fails on the side.
TEST_P(Engines, TestConnectionRejectsABadConfigurationAndKeepsTheMainOne) {
  CreateTable();
  TBankConfig bad = FConfig;
  if (FCode == QLatin1String("SQLITE"))
    bad.Database = FDir.filePath(QStringLiteral("nao/existe/integracao.db"));
  else
    bad.Password += QStringLiteral("-errada");
  QString msg;
  // The bad configuration fails with a message, while FDb stays connected with its own
  // configuration and still reads.
  EXPECT_FALSE(FDb.TestConnection(bad, msg));
  EXPECT_FALSE(msg.isEmpty());
  EXPECT_TRUE(FDb.IsConnected());
  EXPECT_EQ(FDb.Config(), FConfig);
  EXPECT_TRUE(FRepo.GetPendentes(3).empty());
  EXPECT_TRUE(FDb.TestConnection(FConfig, msg)) << msg.toStdString();
}

TEST_P(Engines, CatalogueNamesFollowTheServerCase) {
  CreateTable(false);
  TMigrationRunner(FDb).RunAll();
  if (FCode == QLatin1String("PG")) {
    // PostgreSQL folds unquoted names to lower case; the catalogue must be asked that way.
    EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE "
                                    "TABLE_NAME = 'integracao' AND COLUMN_NAME = 'tentativas'")),
              1);
    EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM pg_tables WHERE schemaname = 'public' "
                                    "AND tablename = 'parvolta_migrations'")),
              1);
  }
  // Found again by the next run: no second CREATE TABLE or ALTER TABLE.
  const int applied = Scalar(QStringLiteral("SELECT COUNT(*) FROM PARVOLTA_MIGRATIONS"));
  // At least the version 1 row; the second run must leave the count as it is.
  EXPECT_GE(applied, 1);
  EXPECT_NO_THROW(TMigrationRunner(FDb).RunAll());
  EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM PARVOLTA_MIGRATIONS")), applied);
}

// Another instance that holds the migrations' lock, on a connection of its own: the
// server's lock through the dialect's own statement, or the lock row (written AgeSec ago).
struct TOtherInstance {
  // A connection of its own, so a server lock taken here belongs to a session other than FDb's.
  TDatabaseConnection Db;
  const TSqlDialect& Dialect;
  // A dialect without a MigrationLock statement uses the lock row, VERSION 0, instead of a server
  // lock.
  bool Row() const { return Dialect.MigrationLock == nullptr; }

  // Looks up the dialect by driver code and connects at once, before any Hold.
  TOtherInstance(const TBankConfig& Config) : Dialect(*SqlDialectOf(Config.DriverID)) {
    Db.Connect(Config);
  }
  void Exec(const QString& sql) {
    Db.Run([&](QSqlDatabase& d) {
      QSqlQuery q(d);
      EXPECT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
      // A lock or unlock statement that returns a row must return 1 in its first column.
      if (q.isSelect()) {
        EXPECT_TRUE(q.next() && q.value(0).toInt() == 1) << sql.toStdString();
      }
    });
  }
  // With a server lock this runs the dialect's lock statement; otherwise it inserts the VERSION 0
  // row, its APPLIED_AT being the dialect's Now expression less AgeSec, cast to text.
  void Hold(int AgeSec = 0) {
    if (!Row()) return Exec(QString::fromLatin1(Dialect.MigrationLock));
    Exec(QStringLiteral("INSERT INTO PARVOLTA_MIGRATIONS (VERSION, APPLIED_AT, DESCRICAO) VALUES "
                        "(0, CAST(%1 - %2 AS VARCHAR(20)), 'trava de outra')")
             .arg(QString::fromLatin1(Dialect.Now))
             .arg(AgeSec));
  }
  // The unlock statement runs on the same connection that took the lock, since a server lock
  // belongs to its session.
  void Release() {
    Exec(Row() ? QStringLiteral("DELETE FROM PARVOLTA_MIGRATIONS WHERE VERSION = 0")
               : QString::fromLatin1(Dialect.MigrationUnlock));
  }
};

// Instances that start together migrate one at a time: the second waits for the first,
// says so, and gives up after its bound; the table is migrated once the lock is free.
TEST_P(Engines, MigrationWaitsForTheInstanceThatHoldsTheLockWithinItsBound) {
  CreateTable(false);
  // Creates PARVOLTA_MIGRATIONS with the dialect's own statement, so the other instance can write
  // its lock row there.
  Exec(QString::fromLatin1(SqlDialectOf(FCode)->MigrationTable));
  TOtherInstance other(FConfig);
  other.Hold();
  QStringList lines;
  // Each runner gets its own wait bound, the usual stale age, and collects its log lines in lines.
  const auto runner = [&](int waitMs) {
    auto r = std::make_unique<TMigrationRunner>(FDb);
    r->SetLockLimits(waitMs, TMigrationRunner::kLockStaleSec);
    r->OnLog = [&](const QString& m) { lines << m; };
    return r;
  };
  const auto waited = QStringLiteral("Outra instância está aplicando as migrações de schema");

  QElapsedTimer clock;
  clock.start();
  try {
    // A 1.5 s bound with the lock held throughout: RunAll must give up with the error about the
    // other instance, log the wait once and record no version.
    runner(1500)->RunAll();
    ADD_FAILURE() << "ran beside the instance that holds the lock";
  } catch (const EKpError& e) {
    EXPECT_TRUE(e.Message().startsWith(
        QStringLiteral("Falha nas migrações de schema: outra instância aplica")))
        << e.Message().toStdString();
  }
  // 1400 rather than 1500 leaves 100 ms of slack for the timer.
  EXPECT_GE(clock.elapsed(), 1400);
  EXPECT_EQ(lines.filter(waited).size(), 1) << lines.join('\n').toStdString();
  EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM PARVOLTA_MIGRATIONS WHERE VERSION = 1")),
            0);

  // Released while this one waits: it goes on and migrates.
  lines.clear();
  // The lock is released 1.2 s into a 30 s bound: the runner must go on soon after, log both the
  // wait and the other's finish once, and migrate.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    other.Release();
  });
  clock.restart();
  EXPECT_NO_THROW(runner(30000)->RunAll());
  release.join();
  // At least 1.1 s shows the runner did wait for the release rather than pass the lock.
  EXPECT_GE(clock.elapsed(), 1100);
  EXPECT_EQ(lines.filter(waited).size(), 1) << lines.join('\n').toStdString();
  EXPECT_EQ(lines.filter(QStringLiteral("A outra instância terminou")).size(), 1);
  EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM PARVOLTA_MIGRATIONS WHERE VERSION = 1")),
            1);
  // Nothing left behind that would hold up the next instance.
  EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM PARVOLTA_MIGRATIONS WHERE VERSION = 0")),
            0);
  // A new instance can still take and drop the lock, so the runner gave back whatever it took.
  TOtherInstance next(FConfig);
  next.Hold();
  next.Release();
}

// An instance killed while migrating: its server session ends with it, its lock row grows
// stale; the next instance migrates without waiting for the bound.
TEST_P(Engines, LockOfAnInstanceThatStoppedDoesNotHoldTheOthers) {
  CreateTable(false);
  Exec(QString::fromLatin1(SqlDialectOf(FCode)->MigrationTable));
  // For lock rows, a row 30 seconds short of the stale age must still block a 1 s wait and be left
  // in place.
  if (SqlDialectOf(FCode)->MigrationLock == nullptr) {
    // A lock row touched within the limit belongs to an instance still at work.
    TOtherInstance alive(FConfig);
    alive.Hold(TMigrationRunner::kLockStaleSec - 30);
    TMigrationRunner waiting(FDb);
    waiting.SetLockLimits(1000, TMigrationRunner::kLockStaleSec);
    EXPECT_THROW(waiting.RunAll(), EKpError);
    EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM PARVOLTA_MIGRATIONS WHERE VERSION = 0")),
              1);
    alive.Release();
  }
  {
    // The killed instance's row is 30 seconds past the stale age and its session is closed, which
    // also ends a server lock.
    TOtherInstance killed(FConfig);
    killed.Hold(TMigrationRunner::kLockStaleSec + 30);
    killed.Db.Disconnect();
  }
  QStringList lines;
  TMigrationRunner runner(FDb);
  runner.SetLockLimits(20000, TMigrationRunner::kLockStaleSec);
  runner.OnLog = [&](const QString& m) { lines << m; };
  QElapsedTimer clock;
  clock.start();
  EXPECT_NO_THROW(runner.RunAll());
  // Far under the 20 s bound: the stale row or the ended session does not make the runner wait it
  // out.
  EXPECT_LT(clock.elapsed(), 10000);
  EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM PARVOLTA_MIGRATIONS WHERE VERSION = 1")),
            1);
  // The stale row is gone, so it does not hold up the next instance.
  EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM PARVOLTA_MIGRATIONS WHERE VERSION = 0")),
            0);
  // Only the row form logs that the lock was left by an instance that stopped.
  if (SqlDialectOf(FCode)->MigrationLock == nullptr) {
    EXPECT_EQ(lines.filter(QStringLiteral("deixada por uma instância que parou")).size(), 1)
        << lines.join('\n').toStdString();
  }
}

// Four instances of a shared table migrating at the same moment, each on its connection:
// every one succeeds and each step is recorded once.
TEST_P(Engines, FourInstancesMigratingAtOnceRecordEachStepOnce) {
  CreateTable(false);
  constexpr int kInstances = 4;
  // One connection per instance, all opened before the threads start.
  std::vector<std::unique_ptr<TDatabaseConnection>> dbs;
  for (int i = 0; i < kInstances; ++i) {
    dbs.push_back(std::make_unique<TDatabaseConnection>());
    dbs.back()->Connect(FConfig);
  }
  std::atomic<int> ready{0};
  std::vector<QString> errors(kInstances);
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i)
    threads.emplace_back([&, i] {
      // Each thread spins until all four are ready, so the runs start as close together as the
      // threads allow.
      ready++;
      while (ready.load() < kInstances) std::this_thread::yield();
      try {
        TMigrationRunner(*dbs[size_t(i)], true).RunAll();
      } catch (const std::exception& e) {
        errors[size_t(i)] = ExceptionMessage(e);
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kInstances; ++i)
    EXPECT_TRUE(errors[size_t(i)].isEmpty()) << errors[size_t(i)].toStdString();
  // Exactly one row for each of versions 1 to 4 and no other row, so no step ran twice and no lock
  // row was left.
  EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM PARVOLTA_MIGRATIONS WHERE VERSION BETWEEN "
                                  "1 AND 4")),
            4);
  EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM PARVOLTA_MIGRATIONS")), 4);
  EXPECT_NO_THROW(CheckIntegracao(FDb, true));
}

// SQLite always runs; each server runs only when its variable is set, and each test is named after
// its engine.
INSTANTIATE_TEST_SUITE_P(AllEngines, Engines,
                         ::testing::Values(Engine{"SQLite", nullptr, "SQLITE"},
                                           Engine{"PostgreSQL", "KP_TEST_PG", "PG"},
                                           Engine{"MariaDB", "KP_TEST_MYSQL", "MYSQL"},
                                           Engine{"Firebird", "KP_TEST_FB", "FB"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The service gets the server back by itself after a restart.
struct Server {
  const char* name;
  const char* envVar;
  const char* ctlVar;  // command that stops or starts the server ("stop" / "start" appended)
  const char* driver;
};

void PrintTo(const Server& s, std::ostream* os) { *os << s.name; }

class ServerRestart : public ::testing::TestWithParam<Server> {};

// A working repository loses its server, fails while the server is down, and reads and writes
// again once it is back, without the test reconnecting.
TEST_P(ServerRestart, RepositoryRecoversWhenTheServerComesBack) {
  const Server& s = GetParam();
  auto cfg = ServerFromEnv(s.envVar, QString::fromLatin1(s.driver));
  // Both the address and the control command are needed; without either one the test is reported
  // missing.
  const char* ctl = std::getenv(s.ctlVar);
  if (!cfg || !ctl)
    return kptest::Missing(std::string(s.envVar) + " or " + s.ctlVar +
                           " is not set (run scripts/start-test-databases)");
  const std::string start = std::string(ctl) + " start >/dev/null 2>&1";
  const std::string stop = std::string(ctl) + " stop >/dev/null 2>&1";
  // Runs the start command on any return from the test, a failed ASSERT included, so a stopped
  // server is not left for the tests after it.
  struct Restarter {
    std::string cmd;
    ~Restarter() { (void)std::system(cmd.c_str()); }
  } restartAlways{start};

  TDatabaseConnection db;
  db.Connect(*cfg);
  db.Run([&](QSqlDatabase& d) {
    QSqlQuery q(d);
    // The result of the drop is not checked: the table may not exist yet.
    q.exec(QStringLiteral("DROP TABLE INTEGRACAO"));
    ASSERT_TRUE(q.exec(Ddl(UpperAscii(cfg->DriverID), true))) << q.lastError().text().toStdString();
    ASSERT_TRUE(
        q.exec(QStringLiteral("INSERT INTO INTEGRACAO (ID, STATUS, TENTATIVAS) VALUES (1, 0, 0)")))
        << q.lastError().text().toStdString();
  });
  TIntegracaoRepository repo(db);
  ASSERT_EQ(repo.GetPendentes(3).size(), 1u);

  // While the server is down, a read and a write both throw EKpError.
  ASSERT_EQ(std::system(stop.c_str()), 0);
  EXPECT_THROW(repo.GetPendentes(3), EKpError);
  EXPECT_THROW(repo.IncrementarTentativas(1), EKpError);  // reopen fails while it is down
  ASSERT_EQ(std::system(start.c_str()), 0);
  // After the start the same repository reads and writes again; the next read shows the one
  // attempt.
  EXPECT_EQ(repo.GetPendentes(3).size(), 1u);
  repo.IncrementarTentativas(1);
  EXPECT_EQ(repo.GetPendentes(3).front().Tentativas, 1);

  // A restart between two operations: the first call may fail, the next one works again.
  ASSERT_EQ(std::system(stop.c_str()), 0);
  ASSERT_EQ(std::system(start.c_str()), 0);
  // The first call after a restart may throw; either way the next read must work and show at least
  // one attempt.
  try {
    repo.IncrementarTentativas(1);
  } catch (const EKpError&) {
  }
  const auto rows = repo.GetPendentes(3);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GE(rows.front().Tentativas, 1);
  EXPECT_TRUE(db.IsConnected());
}

// Only the three servers are listed, since SQLite has no server to stop; each needs both its
// address and its control variable.
INSTANTIATE_TEST_SUITE_P(
    Servers, ServerRestart,
    ::testing::Values(Server{"PostgreSQL", "KP_TEST_PG", "KP_TEST_PG_CTL", "PG"},
                      Server{"MariaDB", "KP_TEST_MYSQL", "KP_TEST_MYSQL_CTL", "MYSQL"},
                      Server{"Firebird", "KP_TEST_FB", "KP_TEST_FB_CTL", "FB"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
