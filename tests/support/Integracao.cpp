/*
 * Test-side access to the INTEGRACAO table in SQLite and three database servers. TTestDb owns one
 * uniquely named Qt connection, and ExecSql and QueryScalar turn failures into EKpError.
 * kSqlStores ties each DriverID to its address variable, control variable, Qt driver and DDL.
 * RequireStore and RequireServer derive a TBankConfig from a file path or the environment,
 * OpenStore and OpenServer connect with it, and RecreateIntegracao resets the table.
 * ServerIntegracao runs these in that order: find the store, require its address, open, recreate.
 */
#include "support/Integracao.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>
#include <cstdlib>

#include "data/Errors.h"
#include "data/OdbcConnectionString.h"
#include "platform/Platform.Odbc.h"
#include "support/Ci.h"

namespace kptest {

// Each instance registers its own connection under a fresh UUID name, so several TTestDb objects
// never share one Qt connection.
TTestDb::TTestDb(const QString& driver) : FName(QUuid::createUuid().toString()) {
  FDb = QSqlDatabase::addDatabase(driver, FName);
}

TTestDb::~TTestDb() {
  FDb.close();
  // The handle is emptied before removeDatabase; Qt treats a connection still referenced by a
  // QSqlDatabase as in use.
  FDb = QSqlDatabase();
  QSqlDatabase::removeDatabase(FName);
}

void TTestDb::Exec(const QString& sql) { ExecSql(FDb, sql); }

void ExecSql(QSqlDatabase& db, const QString& sql) {
  QSqlQuery q(db);
  // The message starts with the statement itself, so a failing DROP or CREATE names what was run.
  if (!q.exec(sql)) throw EKpError(sql + QStringLiteral(": ") + q.lastError().text());
}

bool TTestDb::TryExec(const QString& sql) { return QSqlQuery(FDb).exec(sql); }

QVariant TTestDb::Scalar(const QString& sql) { return QueryScalar(FDb, sql); }

QVariant QueryScalar(QSqlDatabase& db, const QString& sql) {
  QSqlQuery q(db);
  // An empty result raises just as a failed statement does.
  if (!q.exec(sql) || !q.next()) throw EKpError(sql + QStringLiteral(": ") + q.lastError().text());
  return q.value(0);
}

int TTestDb::Insert(const QString& destino, const QString& texto, const QString& nome,
                    const QByteArray& blob, int tentativas) {
  QSqlQuery q(FDb);
  q.prepare(
      QStringLiteral("INSERT INTO INTEGRACAO (DESTINO, TEXTO, NOME_ARQUIVO, ARQUIVO, STATUS, "
                     "TENTATIVAS) VALUES (:d, :t, :n, :a, 0, :k)"));
  q.bindValue(QStringLiteral(":d"), destino);
  q.bindValue(QStringLiteral(":t"), texto);
  // A null name binds SQL NULL, while an empty but non-null QString binds an empty string.
  q.bindValue(QStringLiteral(":n"), nome.isNull() ? QVariant() : QVariant(nome));
  // The default QByteArray() is null, so an omitted blob stores a NULL typed as binary rather than
  // an empty value.
  q.bindValue(QStringLiteral(":a"),
              blob.isNull() ? QVariant(QMetaType::fromType<QByteArray>()) : QVariant(blob));
  q.bindValue(QStringLiteral(":k"), tentativas);
  if (!q.exec()) throw EKpError(q.lastError().text());
  // The new row's ID is taken as MAX(ID), one statement for every driver instead of each driver's
  // own last-insert call.
  QSqlQuery id(FDb);
  id.exec(QStringLiteral("SELECT MAX(ID) FROM INTEGRACAO"));
  id.next();
  return id.value(0).toInt();
}

std::optional<TTestDb::TRow> TTestDb::Row(int id) {
  QSqlQuery q(FDb);
  q.prepare(
      QStringLiteral("SELECT STATUS, TENTATIVAS, DATA_PROCESSADO, HORA_PROCESSADO "
                     "FROM INTEGRACAO WHERE ID = :id"));
  q.bindValue(QStringLiteral(":id"), id);
  if (!q.exec()) throw EKpError(q.lastError().text());
  // An unknown ID gives nullopt instead of raising.
  if (!q.next()) return std::nullopt;
  // Only whether the processing date and time are set is reported, not their values.
  return TRow{q.value(0).toInt(), q.value(1).toInt(), !q.value(2).isNull(), !q.value(3).isNull()};
}

int TTestDb::Pending() {
  QSqlQuery q(FDb);
  if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO WHERE STATUS = 0")) || !q.next())
    throw EKpError(q.lastError().text());
  return q.value(0).toInt();
}

std::unique_ptr<TTestDb> SqliteIntegracao(const QString& path, const QString& connectOptions) {
  auto db = std::make_unique<TTestDb>(QStringLiteral("QSQLITE"));
  db->Db().setDatabaseName(path);
  // An empty string leaves Qt's default options in place.
  if (!connectOptions.isEmpty()) db->Db().setConnectOptions(connectOptions);
  if (!db->Db().open()) throw EKpError(path + QStringLiteral(": ") + db->Db().lastError().text());
  // Creating raises if the file already holds INTEGRACAO, so path should name a new or empty file.
  db->Exec(QString::fromLatin1(kCreateIntegracaoSqlite));
  return db;
}

TBankConfig SqliteBank(const QString& path) {
  // Starting from the SQLITE presets keeps every field except Database at the driver's defaults.
  TBankConfig bank = TBankConfig::DefaultForDriver(QStringLiteral("SQLITE"));
  bank.Database = path;
  return bank;
}

TBankConfig ServerAddress(const QString& Text, TBankConfig Base) {
  // Parts without '=' are skipped and unknown keys are ignored. Keys are trimmed but values are
  // not: "host=h;port=5433" changes only Server and Port, and "db= x" keeps the space.
  for (const QString& part : Text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    const qsizetype eq = part.indexOf(QLatin1Char('='));
    if (eq < 0) continue;
    const QString key = part.left(eq).trimmed();
    const QString value = part.mid(eq + 1);
    // Key names compare case-sensitively, so "HOST=h" is ignored.
    if (key == QLatin1String("host"))
      Base.Server = value;
    else if (key == QLatin1String("port"))
      Base.Port = value.toInt();
    else if (key == QLatin1String("db"))
      Base.Database = value;
    else if (key == QLatin1String("user"))
      Base.UserName = value;
    else if (key == QLatin1String("password"))
      Base.Password = value;
  }
  return Base;
}

std::optional<TBankConfig> ServerFromEnv(const char* Var, const QString& DriverID) {
  const QByteArray raw = qgetenv(Var);
  // An empty variable counts as unset.
  if (raw.isEmpty()) return std::nullopt;
  // Only DriverID is set before parsing; the other fields keep TBankConfig's defaults.
  TBankConfig c;
  c.DriverID = DriverID;
  return ServerAddress(QString::fromUtf8(raw), c);
}

// constinit: test programs copy the tables while their own statics are set up.
constinit const TServerStore kSqlStores[4] = {
    {"SQLite", nullptr, nullptr, "SQLITE", "QSQLITE", kCreateIntegracaoSqlite},
    {"PostgreSQL", "KP_TEST_PG", "KP_TEST_PG_CTL", "PG", "QPSQL",
     "CREATE TABLE INTEGRACAO (ID SERIAL PRIMARY KEY, DESTINO VARCHAR(20), TEXTO TEXT, "
     "ARQUIVO BYTEA, NOME_ARQUIVO VARCHAR(255), STATUS INTEGER DEFAULT 0, "
     "DATA_PROCESSADO DATE, HORA_PROCESSADO TIME, TENTATIVAS INTEGER DEFAULT 0)"},
    {"MariaDB", "KP_TEST_MYSQL", "KP_TEST_MYSQL_CTL", "MYSQL", "QMARIADB",
     "CREATE TABLE INTEGRACAO (ID INTEGER AUTO_INCREMENT PRIMARY KEY, DESTINO VARCHAR(20), "
     "TEXTO TEXT, ARQUIVO LONGBLOB, NOME_ARQUIVO VARCHAR(255), STATUS INTEGER DEFAULT 0, "
     "DATA_PROCESSADO DATE, HORA_PROCESSADO TIME, TENTATIVAS INTEGER DEFAULT 0)"},
    {"Firebird", "KP_TEST_FB", "KP_TEST_FB_CTL", "FB", "QIBASE",
     "CREATE TABLE INTEGRACAO (ID INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
     "DESTINO VARCHAR(20), TEXTO BLOB SUB_TYPE TEXT, ARQUIVO BLOB SUB_TYPE BINARY, "
     "NOME_ARQUIVO VARCHAR(255), STATUS INTEGER DEFAULT 0, DATA_PROCESSADO DATE, "
     "HORA_PROCESSADO TIME, TENTATIVAS INTEGER DEFAULT 0)"},
};

// The servers are the entries after SQLite, so SQLite must stay first in kSqlStores.
constinit const std::span<const TServerStore, 3> kServerStores(kSqlStores + 1, 3);

const TServerStore& ServerStore(const QString& driver) {
  // The DriverID must match exactly, case included.
  for (const TServerStore& s : kSqlStores)
    if (driver == QLatin1String(s.driver)) return s;
  throw EKpError(QStringLiteral("no test server for ") + driver);
}

std::optional<TBankConfig> RequireServer(const TServerStore& s, bool withCtl) {
  const QByteArray env = qgetenv(s.envVar);
  // With withCtl the control variable is required as well.
  if (env.isEmpty() || (withCtl && qgetenv(s.ctlVar).isEmpty())) {
    Missing(std::string(s.name) + " server: " + s.envVar +
            (withCtl ? std::string(" or ") + s.ctlVar : std::string()) +
            " is not set (scripts/start-test-databases)");
    // Missing's fatal failure or skip returns only from Missing itself, so nullopt is what tells
    // the caller to stop.
    return std::nullopt;
  }
  // The variable's keys overlay the driver's presets: a value giving only host and port keeps the
  // preset database, user and password.
  return ServerAddress(QString::fromUtf8(env),
                       TBankConfig::DefaultForDriver(QLatin1String(s.driver)));
}

std::unique_ptr<TTestDb> OpenServer(const TServerStore& s, const TBankConfig& bank) {
  const QString driver = QLatin1String(s.driver);
  // Windows has no native driver for these: the producer goes through the usual ODBC
  // driver, with the connection string the system builds.
  const bool odbc = !QSqlDatabase::isDriverAvailable(QLatin1String(s.qtDriver)) &&
                    (driver == QLatin1String("PG") || driver == QLatin1String("MYSQL"));
  auto db = std::make_unique<TTestDb>(odbc ? QStringLiteral("QODBC") : QLatin1String(s.qtDriver));
  if (odbc) {
    const TOdbcTarget target{DefaultOdbcDriver(driver, platform::InstalledOdbcDrivers()),
                             bank.Server,   bank.Port,    bank.Database,
                             bank.UserName, bank.Password};
    db->Db().setDatabaseName(OdbcConnectionString(driver, target));
  } else if (QLatin1String(s.driver) == QLatin1String("FB")) {
    // Firebird takes host/port:database as one database name, so Server "h", Port 3050 and
    // Database "d" give "h/3050:d". The option sets the connection character set to UTF8.
    db->Db().setDatabaseName(
        QStringLiteral("%1/%2:%3").arg(bank.Server).arg(bank.Port).arg(bank.Database));
    db->Db().setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=UTF8"));
  } else {
    db->Db().setHostName(bank.Server);
    db->Db().setPort(bank.Port);
    db->Db().setDatabaseName(bank.Database);
  }
  // On ODBC the credentials already travel in the connection string.
  if (!odbc) {
    db->Db().setUserName(bank.UserName);
    db->Db().setPassword(bank.Password);
  }
  if (!db->Db().open())
    throw EKpError(QLatin1String(s.name) + QStringLiteral(": ") + db->Db().lastError().text());
  return db;
}

std::optional<TBankConfig> RequireStore(const TServerStore& s, const QString& folder,
                                        bool withCtl) {
  // SQLite alone has no envVar, so this test sends every other entry to the server path.
  if (s.envVar) return RequireServer(s, withCtl);
  // The database file is there, as a server's database is: connecting never creates one.
  const QString path = folder + QStringLiteral("integracao.db");
  QFile file(path);
  // An existing file is left untouched. A missing one is created empty by opening it for writing,
  // and the QFile closes it at scope exit.
  if (!file.exists() && !file.open(QIODevice::WriteOnly))
    throw EKpError(path + QStringLiteral(": ") + file.errorString());
  return SqliteBank(path);
}

std::unique_ptr<TTestDb> OpenStore(const TServerStore& s, const TBankConfig& bank) {
  // The same envVar test as in RequireStore picks the server path.
  if (s.envVar) return OpenServer(s, bank);
  auto db = std::make_unique<TTestDb>(QLatin1String(s.qtDriver));
  db->Db().setDatabaseName(bank.Database);
  if (!db->Db().open())
    throw EKpError(bank.Database + QStringLiteral(": ") + db->Db().lastError().text());
  return db;
}

QString IntegracaoDdl(const QString& driver, const QString& extraColumns, bool ownIds) {
  const TServerStore& store = ServerStore(driver);
  QString ddl = QLatin1String(store.ddl);
  // ownIds changes only server DDL; SQLite keeps its AUTOINCREMENT key.
  if (ownIds && store.envVar) {
    // "(ID SERIAL PRIMARY KEY, DESTINO" becomes "(ID INTEGER NOT NULL PRIMARY KEY, DESTINO": from
    // points just past "(ID " and the replaced span runs up to ", DESTINO".
    const qsizetype from = ddl.indexOf(QLatin1String("(ID ")) + 4;
    ddl.replace(from, ddl.indexOf(QLatin1String(", DESTINO")) - from,
                QStringLiteral("INTEGER NOT NULL PRIMARY KEY"));
  }
  // extraColumns must begin with a comma because it is placed straight after the last column.
  ddl.chop(1);  // the closing parenthesis
  return ddl + extraColumns + QLatin1Char(')');
}

int ServerCtl(const TServerStore& s, const char* verb) {
  // The server must not inherit the test's output: ctest would wait for it to close.
  const QString cmd = QString::fromLocal8Bit(qgetenv(s.ctlVar)) + QLatin1Char(' ') +
                      QLatin1String(verb) +
                      QStringLiteral(" </dev/null >>/tmp/kp-test-ctl.log 2>&1");
  // std::system runs the line through the shell, and its status is returned as system gives it,
  // without decoding.
  return std::system(cmd.toLocal8Bit().constData());
}

void RecreateIntegracao(TTestDb& db, const TServerStore& s) {
  // A failing DROP is taken as the table not existing yet and swallowed, while a failing CREATE
  // still raises.
  try {
    db.Exec(QStringLiteral("DROP TABLE INTEGRACAO"));
  } catch (const EKpError&) {
    // not there yet
  }
  db.Exec(QLatin1String(s.ddl));
}

std::unique_ptr<TTestDb> ServerIntegracao(const QString& driver, TBankConfig& bank, bool withCtl) {
  const TServerStore& server = ServerStore(driver);
  const auto address = RequireServer(server, withCtl);
  // Null lets the test body return after Missing has failed or skipped it.
  if (!address) return nullptr;
  // bank is filled before connecting, so the caller has the address even if OpenServer raises.
  bank = *address;
  auto db = OpenServer(server, bank);
  RecreateIntegracao(*db, server);
  return db;
}

}  // namespace kptest
