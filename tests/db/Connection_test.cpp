// What the drivers are given, and failures that need no server.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "data/Errors.h"
#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "support/Integracao.h"

namespace {

TBankConfig Cfg(const QString& driver, const QString& server, int port, const QString& db,
                const QString& user, const QString& pass) {
  TBankConfig c;
  c.DriverID = driver;
  c.Server = server;
  c.Port = port;
  c.Database = db;
  c.UserName = user;
  c.Password = pass;
  return c;
}

// What each Qt SQL driver is handed for a configuration. The servers' cases point at a
// closed port, so the open fails and the connection is read back as the driver got it.
struct DriverCase {
  const char* name;
  TBankConfig config;
  QStringList drivers;  // the Qt driver, any of these
  const char* host;
  int port;  // -1: none set
  const char* database;
  const char* user;
  const char* password;
  const char* options;  // part of the connect options
};

void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

class DriverReceives : public ::testing::TestWithParam<DriverCase> {};

TEST_P(DriverReceives, TheConfiguredConnection) {
  const DriverCase& c = GetParam();
  TBankConfig config = c.config;
  QString database = QString::fromUtf8(c.database);
  // A SQLite file must exist: the connection never makes one.
  QTemporaryDir dir;
  if (config.DriverID.compare(QLatin1String("sqlite"), Qt::CaseInsensitive) == 0) {
    database = config.Database = dir.filePath(QStringLiteral("fila.db"));
    QFile file(database);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  TDatabaseConnection db;
  try {
    db.Connect(config);
  } catch (const EKpError&) {
    // Nothing listens on the port: what counts is what the driver was given.
  }
  struct TSeen {
    QString Driver, Host, Database, User, Password, Options;
    int Port;
  };
  const TSeen seen = db.Run([](QSqlDatabase& d) {
    return TSeen{d.driverName(), d.hostName(),       d.databaseName(), d.userName(),
                 d.password(),   d.connectOptions(), d.port()};
  });
  EXPECT_TRUE(c.drivers.contains(seen.Driver)) << seen.Driver.toStdString();
  EXPECT_EQ(seen.Host, QString::fromUtf8(c.host));
  EXPECT_EQ(seen.Port, c.port);
  EXPECT_EQ(seen.Database, database);
  EXPECT_EQ(seen.User, QString::fromUtf8(c.user));
  EXPECT_EQ(seen.Password, QString::fromUtf8(c.password));
  EXPECT_TRUE(seen.Options.contains(QString::fromUtf8(c.options))) << seen.Options.toStdString();
}

// Values go in as the record holds them: no trimming, quoting or escaping.
const QString kOdd = QStringLiteral(" p;w=d ");

INSTANTIATE_TEST_SUITE_P(
    EveryServerDriver, DriverReceives,
    ::testing::Values(DriverCase{"FB_host_port_and_path_in_one",
                                 Cfg("FB", "127.0.0.1", 1, "/data/x.fdb", "sysdba", kOdd),
                                 {"QIBASE"},
                                 "",
                                 -1,
                                 "127.0.0.1/1:/data/x.fdb",
                                 "sysdba",
                                 " p;w=d ",
                                 "ISC_DPB_LC_CTYPE=UTF8"},
                      DriverCase{"MySQL_mixed_case",
                                 Cfg("MySQL", "127.0.0.1", 1, "db", "root", "pw"),
                                 {"QMARIADB", "QMYSQL"},
                                 "127.0.0.1",
                                 1,
                                 "db",
                                 "root",
                                 "pw",
                                 "MYSQL_OPT_CONNECT_TIMEOUT="},
                      DriverCase{"PG",
                                 Cfg("pg", "127.0.0.1", 1, "db", "postgres", ""),
                                 {"QPSQL"},
                                 "127.0.0.1",
                                 1,
                                 "db",
                                 "postgres",
                                 "",
                                 "connect_timeout="},
                      DriverCase{"SQLite_file_only",
                                 Cfg("sqlite", "ignored", 9, "", "u", "p"),
                                 {"QSQLITE"},
                                 "",
                                 -1,
                                 "",
                                 "",
                                 "",
                                 "QSQLITE_BUSY_TIMEOUT="}),
    [](const auto& info) { return std::string(info.param.name); });

// Connect failures that are decided before any server is asked.
struct FailCase {
  const char* name;
  TBankConfig config;
  const char* odbcSysIni;  // folder with the odbcinst.ini to use; null: the system's
  const char* expected;    // part of the message
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class ConnectFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(ConnectFailure, RaisesAClearMessageAndStaysDisconnected) {
  const FailCase& c = GetParam();
  QTemporaryDir empty;
  const QByteArray old = qgetenv("ODBCSYSINI");
  if (c.odbcSysIni) qputenv("ODBCSYSINI", empty.path().toLocal8Bit());
  TDatabaseConnection db;
  QString msg;
  try {
    db.Connect(c.config);
    ADD_FAILURE() << "Connect did not fail";
  } catch (const EKpError& e) {
    msg = e.Message();
  }
  EXPECT_TRUE(msg.contains(QString::fromUtf8(c.expected))) << msg.toStdString();
  EXPECT_FALSE(db.IsConnected());
  // The failed configuration is kept for the next reopen.
  EXPECT_EQ(db.Config(), c.config);
  QString testMsg;
  EXPECT_FALSE(db.TestConnection(c.config, testMsg));
  EXPECT_TRUE(testMsg.contains(QString::fromUtf8(c.expected))) << testMsg.toStdString();
  if (c.odbcSysIni) {
    if (old.isNull())
      qunsetenv("ODBCSYSINI");
    else
      qputenv("ODBCSYSINI", old);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BeforeAnyServer, ConnectFailure,
    ::testing::Values(
        FailCase{"INI", Cfg("INI", "", 0, "/tmp", "", ""), nullptr,
                 "Driver de banco não suportado"},
        FailCase{"empty_driver", Cfg("", "", 0, "", "", ""), nullptr,
                 "Driver de banco não suportado"},
        FailCase{"MSSQL_without_odbc_driver", Cfg("MSSQL", "127.0.0.1", 1433, "erp", "sa", "x"),
                 "empty", "FreeTDS"},
        FailCase{"ORA_without_client", Cfg("ORA", "127.0.0.1", 1521, "XE", "system", "x"), "empty",
                 "Oracle Instant Client"},
        FailCase{"DBF_missing_folder", Cfg("DBF", "", 0, "/nao/existe/pasta", "", ""), nullptr,
                 "A pasta da tabela INTEGRACAO.dbf não existe: /nao/existe/pasta"},
        FailCase{"PARADOX_no_folder", Cfg("PARADOX", "", 0, "", "", ""), nullptr,
                 "A pasta da tabela INTEGRACAO.db não foi informada"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectFailure, TableFolderWithoutTheTableFile) {
  QTemporaryDir dir;
  // The other kind's file does not count.
  QFile other(dir.filePath(QStringLiteral("INTEGRACAO.db")));
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.close();
  TDatabaseConnection db;
  try {
    db.Connect(Cfg("DBF", "", 0, dir.path(), "", ""));
    FAIL() << "Connect did not fail";
  } catch (const EKpError& e) {
    EXPECT_EQ(
        e.Message(),
        QStringLiteral("A tabela INTEGRACAO.dbf não foi encontrada na pasta: %1").arg(dir.path()));
  }
  EXPECT_FALSE(db.IsConnected());
}

// With FreeTDS registered, an unreachable SQL Server fails with the ODBC layer's own words.
TEST(ConnectFailure, MssqlUnreachableCarriesTheOdbcMessage) {
  QFile ini(QStringLiteral("/etc/odbcinst.ini"));
  if (!ini.open(QIODevice::ReadOnly) || !ini.readAll().contains("[FreeTDS]"))
    GTEST_SKIP() << "FreeTDS is not registered in /etc/odbcinst.ini";
  TDatabaseConnection db;
  QString msg;
  EXPECT_FALSE(db.TestConnection(Cfg("MSSQL", "127.0.0.1", 1, "erp", "sa", "x"), msg));
  EXPECT_FALSE(msg.isEmpty());
  EXPECT_FALSE(msg.contains(QStringLiteral("Nenhum driver"))) << msg.toStdString();
}

TEST(Connection, DisconnectBeforeAnyConnectDoesNothing) {
  TDatabaseConnection db;
  db.Disconnect();
  EXPECT_FALSE(db.IsConnected());
  EXPECT_EQ(db.Config(), TBankConfig{});
  // Reopening without any configuration fails like a connect with no driver.
  EXPECT_THROW(db.EnsureConnected(), EKpError);
}

// A failed connect is retried by the next repository operation, with the same settings,
// once the database can be reached.
TEST(Connection, RepositoryReopensAfterAFailedConnect) {
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("ainda_nao"));
  const TBankConfig cfg = Cfg("SQLITE", "", 0, folder + QStringLiteral("/fila.db"), "", "");
  TDatabaseConnection db;
  EXPECT_THROW(db.Connect(cfg), EKpError);
  EXPECT_FALSE(db.IsConnected());
  TIntegracaoRepository repo(db);
  EXPECT_THROW(repo.GetPendentes(3), EKpError);

  // The producer makes its database file (empty as yet): connecting never makes one.
  ASSERT_TRUE(QDir().mkpath(folder));
  {
    QFile file(folder + QStringLiteral("/fila.db"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  db.Run([](QSqlDatabase&) {});  // nothing reopens by itself
  EXPECT_FALSE(db.IsConnected());
  try {
    repo.GetPendentes(3);
    FAIL() << "the table does not exist yet";
  } catch (const EKpError& e) {
    EXPECT_TRUE(e.Message().contains(QStringLiteral("INTEGRACAO"))) << e.Message().toStdString();
  }
  EXPECT_TRUE(db.IsConnected());
}

TEST(Connection, TestConnectionLeavesTheMainConnectionAlone) {
  QTemporaryDir dir;
  const TBankConfig main = Cfg("SQLITE", "", 0, dir.filePath(QStringLiteral("a.db")), "", "");
  kptest::SqliteIntegracao(main.Database);
  kptest::SqliteIntegracao(dir.filePath(QStringLiteral("c.db")));
  TDatabaseConnection db;
  db.Connect(main);
  QString msg;
  bool missing = false;
  EXPECT_FALSE(db.TestConnection(
      Cfg("SQLITE", "", 0, dir.filePath(QStringLiteral("nao/existe/b.db")), "", ""), msg,
      &missing));
  EXPECT_FALSE(msg.isEmpty());
  EXPECT_TRUE(missing);
  // Neither file nor folder made by a test.
  EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("nao"))));
  EXPECT_TRUE(
      db.TestConnection(Cfg("sqlite", "", 0, dir.filePath(QStringLiteral("c.db")), "", ""), msg));
  EXPECT_TRUE(msg.isEmpty());
  EXPECT_TRUE(db.IsConnected());
  EXPECT_EQ(db.Config(), main);
  EXPECT_EQ(db.Run([](QSqlDatabase& d) { return d.databaseName(); }), main.Database);
}

TEST(Connection, RunCarriesResultsAndExceptionsBack) {
  TDatabaseConnection db;
  EXPECT_EQ(db.Run([](QSqlDatabase&) { return QStringLiteral("ok"); }), QStringLiteral("ok"));
  EXPECT_THROW(db.Run([](QSqlDatabase&) -> int { throw EKpError(QStringLiteral("x")); }), EKpError);
  // Nested calls run at once on the database thread instead of waiting for themselves.
  EXPECT_EQ(db.Run([&db](QSqlDatabase&) { return db.Run([](QSqlDatabase&) { return 7; }); }), 7);
}

}  // namespace

namespace {

// The producer holds SQLite's write lock for a moment: our update waits for it instead of
// failing with "database is locked".
TEST(Connection, SqliteWaitsForTheProducersWriteLock) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("fila.db"));
  {
    QSqlDatabase producer =
        QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("producer"));
    producer.setDatabaseName(path);
    ASSERT_TRUE(producer.open());
    QSqlQuery q(producer);
    ASSERT_TRUE(q.exec(QStringLiteral(
        "CREATE TABLE INTEGRACAO (  ID INTEGER PRIMARY KEY AUTOINCREMENT,  DESTINO VARCHAR(20),  "
        "TEXTO TEXT,  ARQUIVO BLOB,  NOME_ARQUIVO VARCHAR(255),  STATUS INTEGER DEFAULT 0,  "
        "DATA_PROCESSADO DATE,  HORA_PROCESSADO TIME,  TENTATIVAS INTEGER DEFAULT 0)")));
    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO INTEGRACAO (DESTINO) VALUES ('1')")));

    TDatabaseConnection db;
    db.Connect(Cfg("SQLITE", "", 0, path, "", ""));
    TIntegracaoRepository repo(db);
    ASSERT_TRUE(q.exec(QStringLiteral("BEGIN IMMEDIATE")));
    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO INTEGRACAO (DESTINO) VALUES ('2')")));
    std::atomic<bool> updated{false};
    std::thread dispatch([&] {
      try {
        repo.MarcarProcessado(1);
        updated = true;
      } catch (const std::exception& e) {
        ADD_FAILURE() << ExceptionMessage(e).toStdString();
      }
    });
    QThread::msleep(300);
    EXPECT_FALSE(updated.load());  // still waiting for the lock
    ASSERT_TRUE(q.exec(QStringLiteral("COMMIT")));
    dispatch.join();
    EXPECT_TRUE(updated.load());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT STATUS FROM INTEGRACAO WHERE ID = 1")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 1);
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 2);  // the producer's row is there too
  }
  QSqlDatabase::removeDatabase(QStringLiteral("producer"));
}

}  // namespace

namespace {

// The ODBC connection string of the drivers reached through unixODBC: which registered
// driver is chosen, and values braced so that ';' or '}' in a password cannot add
// attributes. The open itself fails here (no such server or library); the string stays.
struct OdbcCase {
  const char* name;
  const char* odbcinst;
  TBankConfig config;
  const char* expected;
};

void PrintTo(const OdbcCase& c, std::ostream* os) { *os << c.name; }

class OdbcConnectionString : public ::testing::TestWithParam<OdbcCase> {};

TEST_P(OdbcConnectionString, NamesTheDriverAndBracesTheValues) {
  const OdbcCase& c = GetParam();
  QTemporaryDir dir;
  QFile ini(dir.filePath(QStringLiteral("odbcinst.ini")));
  ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
  ini.write(c.odbcinst);
  ini.close();
  const QByteArray old = qgetenv("ODBCSYSINI");
  qputenv("ODBCSYSINI", dir.path().toLocal8Bit());
  TDatabaseConnection db;
  EXPECT_THROW(db.Connect(c.config), EKpError);
  EXPECT_EQ(db.Run([](QSqlDatabase& d) { return d.databaseName(); }),
            QString::fromUtf8(c.expected));
  if (old.isNull())
    qunsetenv("ODBCSYSINI");
  else
    qputenv("ODBCSYSINI", old);
}

INSTANTIATE_TEST_SUITE_P(
    Registered, OdbcConnectionString,
    ::testing::Values(
        OdbcCase{"FreeTDS_host_and_port_apart",
                 "[ODBC]\nTrace=No\n\n[FreeTDS]\nDriver=libtdsodbc.so\n",
                 Cfg("MSSQL", "127.0.0.1", 1, "erp", "sa", "p;w}d"),
                 "DRIVER={FreeTDS};SERVER={127.0.0.1};PORT={1};TDS_Version=7.4;"
                 "ClientCharset=UTF-8;DATABASE={erp};UID={sa};PWD={p;w}}d};"},
        OdbcCase{"Microsoft_newest_first",
                 "[FreeTDS]\nDriver=libtdsodbc.so\n[ODBC Driver 17 for SQL Server]\n"
                 "Driver=/nao/existe/libmsodbcsql-17.so\n[ODBC Driver 18 for SQL Server]\n"
                 "Driver=/nao/existe/libmsodbcsql-18.so\n",
                 Cfg("MSSQL", "127.0.0.1", 1, "erp", "sa", "x"),
                 "DRIVER={ODBC Driver 18 for SQL Server};SERVER={127.0.0.1,1};DATABASE={erp};"
                 "UID={sa};PWD={x};"},
        OdbcCase{"Oracle_without_QOCI",
                 "[Oracle 21 ODBC driver]\nDriver=/nao/existe/libsqora.so.21.1\n",
                 Cfg("ORA", "127.0.0.1", 1, "XE", "system", "a;b"),
                 "DRIVER={Oracle 21 ODBC driver};DBQ={127.0.0.1:1/XE};UID={system};PWD={a;b};"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
