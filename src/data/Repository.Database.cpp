/*
 * Builds, opens and tears down the Qt SQL connection for the configured data source, and keeps all
 * work on it on one worker thread that owns FDb. Callers hand work to Post, which queues a task,
 * lets the worker run it, and blocks until the worker marks it done. A watchdog in Post cuts the
 * sockets to a slow server (Abandon), so the next EnsureConnected builds a new connection. DoOpen
 * writes the configuration as a key=value list (BuildConnectionParams), and AddDatabase reads that
 * list back to choose a Qt driver or an ODBC connection string. Driver errors become operator
 * messages, split into "source down" (EKpSourceDown, retried later) and plain refusals (EKpError).
 */
#include "Repository.Database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "FirebirdClient.h"
#include "FirebirdSignals.h"
#include "OdbcConnectionString.h"
#include "Repository.Dialect.h"
#include "Repository.Schema.h"
#include "Repository.TableFile.h"
#include "platform/Platform.File.h"
#include "platform/Platform.Net.h"
#include "platform/Platform.Odbc.h"
#include "platform/Platform.Signals.h"

namespace {

// Shared by the worker and by TestConnection on other threads. Being atomic, no two connections
// made in this process get the same name; Qt keeps its connections by that name.
std::atomic<int> GConnectionSerial{0};

// The counter's new value ends the name. For example, the first call with "main" gives
// "kp_main_1", and a following call with "test" gives "kp_test_2".
QString NewConnectionName(const char* kind) {
  return QStringLiteral("kp_%1_%2").arg(QLatin1String(kind)).arg(++GConnectionSerial);
}

// ODBC connection-string value: braced, with '}' doubled, so that a ';' or '=' in a user
// name or password cannot add attributes of its own.
QString OdbcValue(const QString& v) {
  QString r = v;
  // For example, a}b becomes {a}}b}, so the value's own '}' cannot close the braces.
  r.replace(QLatin1Char('}'), QLatin1String("}}"));
  return QLatin1Char('{') + r + QLatin1Char('}');
}

// isFreeTds is set only when a driver is found; the caller must initialise it for the empty case.
QString FindSqlServerOdbcDriver(bool& isFreeTds) {
  const QStringList drivers = platform::InstalledOdbcDrivers();
  // Microsoft's driver first, newest name first.
  QStringList ms;
  for (const QString& d : drivers)
    if (d.contains(QLatin1String("SQL Server"), Qt::CaseInsensitive)) ms << d;
  // Sorts by plain string comparison, largest first. For example, "ODBC Driver 18 for SQL Server"
  // comes before "ODBC Driver 17 for SQL Server" because '8' > '7'.
  std::sort(ms.begin(), ms.end(), [](const QString& a, const QString& b) { return a > b; });
  if (!ms.isEmpty()) {
    isFreeTds = false;
    return ms.first();
  }
  // FreeTDS is considered only when no installed name contains "SQL Server"; the first one in
  // installed order is taken.
  for (const QString& d : drivers)
    if (d.contains(QLatin1String("FreeTDS"), Qt::CaseInsensitive)) {
      isFreeTds = true;
      return d;
    }
  return {};
}

// Returns the first installed driver whose name contains "Oracle", in the order the platform lists
// them, or empty when none does.
QString FindOracleOdbcDriver() {
  for (const QString& d : platform::InstalledOdbcDrivers())
    if (d.contains(QLatin1String("Oracle"), Qt::CaseInsensitive)) return d;
  return {};
}

// Checked before addDatabase, so the operator is told which plugin and package to install instead
// of getting a connection that cannot open.
void RequireQtDriver(const QString& qtDriver, const QString& what) {
  if (!QSqlDatabase::isDriverAvailable(qtDriver))
    throw EKpError(QStringLiteral("Driver Qt SQL %1 não disponível: instale o pacote do driver %2.")
                       .arg(qtDriver, what));
}

// The values of a parameter list, read back by name.
struct TParams {
  // Port stays 0 when its line is absent or is not a number, because toInt gives 0 on failure.
  QString Code, Server, Database, UserName, Password, CharacterSet, OdbcDriver;
  int Port = 0;
};

// Splits each line at its first '=', so a value may itself contain '='. For example,
// "Password=a=b" gives the password "a=b". Lines without '=' and unknown keys are skipped, keys
// are compared case-sensitively, and a repeated key keeps its last value.
TParams ParseParams(const QStringList& lines) {
  TParams p;
  for (const QString& line : lines) {
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 0) continue;
    const QString key = line.left(eq), value = line.mid(eq + 1);
    if (key == QLatin1String("DriverID"))
      p.Code = value;
    else if (key == QLatin1String("Server"))
      p.Server = value;
    else if (key == QLatin1String("Port"))
      p.Port = value.toInt();
    else if (key == QLatin1String("Database"))
      p.Database = value;
    else if (key == QLatin1String("User_Name"))
      p.UserName = value;
    else if (key == QLatin1String("Password"))
      p.Password = value;
    else if (key == QLatin1String("CharacterSet"))
      p.CharacterSet = value;
    else if (key == QLatin1String("ODBCDriver"))
      p.OdbcDriver = value;
  }
  return p;
}

// Prepares a connection (added but not opened) from the parameter list of a configuration.
// LimitSec bounds the drivers' own waits where they have an option for it (0: their
// defaults); they come a little after our watchdog, which gives the clearer message, and
// guard the connections it cannot see (local sockets). Raises EKpError when the driver or
// its client software is missing.
QSqlDatabase AddDatabase(const QStringList& params, const QString& name, int32_t limitSec) {
  constexpr int32_t kBackstopMarginSec = 5;
  // The driver options always get a value, even with no watchdog. For example, limitSec 30 gives
  // "35" (five seconds after the watchdog), and limitSec 0 gives "10".
  const QString limit = QString::number(limitSec > 0 ? limitSec + kBackstopMarginSec : 10);
  const TParams c = ParseParams(params);
  const QString& code = c.Code;
  const TSqlDialect* dialect = SqlDialectOf(code);
  if (!dialect) throw EKpError(QStringLiteral("Driver de banco não suportado: \"%1\"").arg(code));
  const TSqlClient client = dialect->Client;
  const QString port = QString::number(c.Port);
  // Left empty, the client libraries try a local socket or a default database, and their
  // message names neither field.
  if (dialect->Kind == TSourceKind::SqlServer) {
    // Checked only for server kinds; a name of blanks counts as empty.
    if (c.Database.trimmed().isEmpty())
      throw EKpError(QStringLiteral("O nome do banco de dados não foi informado (campo \"Caminho / "
                                    "Nome Banco\")."));
    // Firebird and Oracle may go without a server: their branches below then use the database path
    // or alias alone.
    const bool localAllowed = client == TSqlClient::Firebird || client == TSqlClient::Oracle;
    // section takes the host part of "host,port". For example, ",1433" leaves an empty host and is
    // refused here.
    if (!localAllowed && c.Server.section(QLatin1Char(','), 0, 0).trimmed().isEmpty())
      throw EKpError(QStringLiteral("O servidor do banco de dados não foi informado (campo \"IP "
                                    "(Server)\")."));
  }
  // Every server but Firebird goes through ODBC on Windows, and on Linux when a driver is chosen.
  if (dialect->Odbc && (platform::kServersThroughOdbc || !c.OdbcDriver.isEmpty())) {
    // SQL Server's list carries "host,port".
    const qsizetype comma = c.Server.lastIndexOf(QLatin1Char(','));
    // lastIndexOf splits at the last comma. For example, "srv,1433" gives host "srv" and port
    // 1433; with no comma, the whole Server and the Port key are used. A non-numeric part after
    // the comma gives port 0.
    const bool joined = dialect->PortInServer && comma >= 0;
    const TOdbcTarget target{c.OdbcDriver, joined ? c.Server.left(comma) : c.Server,
                             joined ? c.Server.mid(comma + 1).toInt() : c.Port,
                             c.Database, c.UserName, c.Password};
    // Passes the adjusted limit (for example 35, or 10 with no watchdog) as the driver's login
    // timeout.
    return AddOdbcDatabase(code, target, name, limit.toInt());
  }
  if (client == TSqlClient::Firebird) {
    RequireFirebirdClient();
    RequireQtDriver(QStringLiteral("QIBASE"), QStringLiteral("Firebird (libqt6sql6-ibase)"));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QIBASE"), name);
    // Paired with GiveSignalsBackToTheProgram, which DoOpen and TestConnection call right after
    // open for dialects that hold signals.
    AskFirebirdToLeaveSignals();
    // host/port:path, or the path (or alias) alone for a local server.
    QString target = c.Database;
    if (!c.Server.isEmpty())
      target = c.Server + (c.Port > 0 ? QLatin1Char('/') + port : QString()) + QLatin1Char(':') +
               c.Database;
    db.setDatabaseName(target);
    db.setUserName(c.UserName);
    db.setPassword(c.Password);
    db.setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=") + c.CharacterSet);
    return db;
  }
  if (client == TSqlClient::MariaDb) {
    // QMARIADB is preferred when present; the check below then fails only when QMYSQL is missing
    // too.
    const QString drv = QSqlDatabase::isDriverAvailable(QStringLiteral("QMARIADB"))
                            ? QStringLiteral("QMARIADB")
                            : QStringLiteral("QMYSQL");
    RequireQtDriver(drv, QStringLiteral("MySQL/MariaDB (libqt6sql6-mysql)"));
    QSqlDatabase db = QSqlDatabase::addDatabase(drv, name);
    db.setHostName(c.Server);
    if (c.Port > 0) db.setPort(c.Port);
    db.setDatabaseName(c.Database);
    db.setUserName(c.UserName);
    db.setPassword(c.Password);
    // The connect timeout is always set; read and write timeouts only when a watchdog limit is
    // configured. For example, limitSec 20 gives
    // MYSQL_OPT_CONNECT_TIMEOUT=25;MYSQL_OPT_READ_TIMEOUT=25;MYSQL_OPT_WRITE_TIMEOUT=25.
    QString options = QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=") + limit;
    if (limitSec > 0)
      options += QStringLiteral(";MYSQL_OPT_READ_TIMEOUT=%1;MYSQL_OPT_WRITE_TIMEOUT=%1").arg(limit);
    db.setConnectOptions(options);
    return db;
  }
  if (client == TSqlClient::Postgres) {
    RequireQtDriver(QStringLiteral("QPSQL"), QStringLiteral("PostgreSQL (libqt6sql6-psql)"));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(c.Server);
    // With no port set, libpq uses its own default.
    if (c.Port > 0) db.setPort(c.Port);
    db.setDatabaseName(c.Database);
    db.setUserName(c.UserName);
    db.setPassword(c.Password);
    // libpq bounds the connect only; a statement is bounded by our watchdog.
    db.setConnectOptions(QStringLiteral("connect_timeout=") + limit);
    return db;
  }
  if (client == TSqlClient::Sqlite) {
    RequireQtDriver(QStringLiteral("QSQLITE"), QStringLiteral("SQLite (libqt6sql6-sqlite)"));
    // The driver would create a missing file: an empty database that looks connected.
    if (!QFileInfo(c.Database).isFile())
      throw EKpSourceMissing(c.Database.trimmed().isEmpty()
                                 ? QStringLiteral("O arquivo do banco SQLite não foi informado.")
                                 : QStringLiteral("O arquivo do banco SQLite não existe: ") +
                                       QDir::toNativeSeparators(c.Database));
    // Opened, any file answers "file is not a database" only at the first statement.
    if (!IsSqliteDatabaseFile(c.Database)) throw EKpError(NotASqliteDatabase(c.Database));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(c.Database);
    // The producer writes to the same file: wait for its lock instead of failing.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    return db;
  }
  // Reached only when the ODBC branch above did not take the dialect.
  if (client == TSqlClient::SqlServerOdbc) {
    RequireQtDriver(QStringLiteral("QODBC"), QStringLiteral("ODBC (libqt6sql6-odbc)"));
    bool freeTds = false;
    const QString odbc = FindSqlServerOdbcDriver(freeTds);
    // The list carries "host,port" as SQL Server writes it; FreeTDS wants them apart.
    const qsizetype comma = c.Server.lastIndexOf(QLatin1Char(','));
    const QString host = comma < 0 ? c.Server : c.Server.left(comma);
    const QString tdsPort = comma < 0 ? QString() : c.Server.mid(comma + 1);
    if (odbc.isEmpty())
      throw EKpError(QStringLiteral(
          "Nenhum driver ODBC do SQL Server registrado: instale o Microsoft ODBC Driver for "
          "SQL Server ou o FreeTDS (pacote tdsodbc) e registre-o no odbcinst.ini."));
    QString cs = QStringLiteral("DRIVER=") + OdbcValue(odbc);
    // For example, with FreeTDS, Server "srv,1433" becomes SERVER={srv};PORT={1433} plus the TDS
    // options. Microsoft's driver gets SERVER={srv,1433} whole.
    if (freeTds)
      cs += QStringLiteral(";SERVER=") + OdbcValue(host) +
            (tdsPort.isEmpty() ? QString() : QStringLiteral(";PORT=") + OdbcValue(tdsPort)) +
            QStringLiteral(";TDS_Version=7.4;ClientCharset=UTF-8");
    else
      cs += QStringLiteral(";SERVER=") + OdbcValue(c.Server);
    cs += QStringLiteral(";DATABASE=") + OdbcValue(c.Database) + QStringLiteral(";UID=") +
          OdbcValue(c.UserName) + QStringLiteral(";PWD=") + OdbcValue(c.Password) +
          QLatin1Char(';');
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), name);
    db.setDatabaseName(cs);
    return db;
  }
  // For example, Server "db1", Port 1521 and Database "ORCL" give "//db1:1521/ORCL"; an empty
  // Server gives "ORCL".
  if (client == TSqlClient::Oracle) {
    // Easy Connect: //host:port/service, or the name alone as a TNS alias.
    const QString target = c.Server.isEmpty()
                               ? c.Database
                               : QStringLiteral("//") + c.Server +
                                     (c.Port > 0 ? QLatin1Char(':') + port : QString()) +
                                     QLatin1Char('/') + c.Database;
    // The native QOCI plugin is used when present; ODBC is the fallback.
    if (QSqlDatabase::isDriverAvailable(QStringLiteral("QOCI"))) {
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QOCI"), name);
      db.setDatabaseName(target);
      db.setUserName(c.UserName);
      db.setPassword(c.Password);
      return db;
    }
    const QString odbc = FindOracleOdbcDriver();
    if (odbc.isEmpty() || !QSqlDatabase::isDriverAvailable(QStringLiteral("QODBC")))
      throw EKpError(QStringLiteral(
          "Cliente Oracle não disponível: instale o Oracle Instant Client com o plugin QOCI do "
          "Qt SQL, ou um driver ODBC do Oracle registrado no odbcinst.ini."));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), name);
    // DBQ gets the target without its leading "//". For example, "//db1:1521/ORCL" becomes
    // db1:1521/ORCL.
    db.setDatabaseName(QStringLiteral("DRIVER=") + OdbcValue(odbc) + QStringLiteral(";DBQ=") +
                       OdbcValue(target.startsWith(QLatin1String("//")) ? target.mid(2) : target) +
                       QStringLiteral(";UID=") + OdbcValue(c.UserName) + QStringLiteral(";PWD=") +
                       OdbcValue(c.Password) + QLatin1Char(';'));
    return db;
  }
  // Reached by a known dialect whose client matches none of the branches above.
  throw EKpError(QStringLiteral("Driver de banco não suportado: \"%1\"").arg(code));
}

// SQLite's answers about the file rather than the statement: busy or locked by another
// program, unreadable, full, not a database (primary result codes 5, 6, 8, 10, 11, 13, 14, 26).
bool SqliteFileUnavailable(const QSqlError& e) {
  bool ok = false;
  // The mask keeps the primary result code of an extended one. For example, 517 (0x205) gives 5,
  // busy, and 266 (0x10A) gives 10, I/O. An empty or non-numeric native code falls back to the
  // error's type.
  const int code = e.nativeErrorCode().toInt(&ok) & 0xFF;
  if (!ok) return e.type() == QSqlError::ConnectionError;
  switch (code) {
    case 5:
    case 6:
    case 8:
    case 10:
    case 11:
    case 13:
    case 14:
    case 26:
      return true;
    default:
      return false;
  }
}

// What could not be opened, in the operator's words, before the driver's own text.
QString OpenFailure(const QStringList& params, const QSqlError& e) {
  // A dialect with no product name is taken as the SQLite file, so the message names the file
  // instead of a host.
  const TParams c = ParseParams(params);
  const QString detail = TDatabaseConnection::ErrorText(e);
  const TSqlDialect* dialect = SqlDialectOf(c.Code);
  const QString product = dialect && dialect->Product ? QString::fromUtf8(dialect->Product) : QString();
  if (product.isEmpty())
    return QStringLiteral("Não foi possível abrir o banco SQLite %1: %2")
        .arg(QDir::toNativeSeparators(c.Database), detail);
  // For a server whose port lives in Server, the list has no Port line, so the place reads like
  // "srv,1433". Otherwise a positive port is appended, as in "db:5432".
  QString where = c.Server.isEmpty() ? QStringLiteral("localhost") : c.Server;
  if (c.Port > 0) where += QLatin1Char(':') + QString::number(c.Port);
  return QStringLiteral("Não foi possível conectar ao %1 em %2: %3").arg(product, where, detail);
}

bool IsServerCode(const QString& code) { return SourceKindOf(code) == TSourceKind::SqlServer; }

int DefaultPort(const QString& code) {
  const TSqlDialect* d = SqlDialectOf(code);
  return d ? d->DefaultPort : 0;
}

// Falls back to "SELECT 1" for a code with no dialect.
QString PingStatement(const QString& code) {
  const TSqlDialect* d = SqlDialectOf(code);
  return QString::fromLatin1(d ? d->Ping : "SELECT 1");
}

}  // namespace

bool IsSqliteDatabaseFile(const QString& Path) {
  QFile f(Path);
  if (!f.open(QIODevice::ReadOnly)) return true;  // unreadable: the driver says why
  // The 16 bytes include the header's terminating NUL. A non-empty file shorter than 16 bytes
  // fails the test; an empty file passes, because SQLite treats it as an empty database.
  const QByteArray head = f.read(16);
  return head.isEmpty() || head == QByteArray("SQLite format 3", 16);
}

QString NotASqliteDatabase(const QString& Path) {
  return QStringLiteral("O arquivo %1 não é um banco de dados SQLite: confira o caminho "
                        "informado (o arquivo não foi alterado).")
      .arg(QDir::toNativeSeparators(Path));
}

// Writes the key=value lines that ParseParams reads back, with the driver code upper-cased. A code
// with no dialect gets only its DriverID line, so AddDatabase reports it as unsupported.
QStringList TDatabaseConnection::BuildConnectionParams(const TBankConfig& c) {
  const QString code = UpperAscii(c.DriverID);
  const QString port = QString::number(c.Port);
  QStringList p;
  if (IsTableFileKind(code)) {
    // Table files always go through ODBC, with the driver name for that kind already in braces.
    p << QStringLiteral("DriverID=ODBC");
    p << QStringLiteral("ODBCDriver={%1}").arg(TableFileOdbcDriver(code));
    p << QStringLiteral("Database=") + c.Database;
    return p;
  }
  p << QStringLiteral("DriverID=") + code;
  const TSqlDialect* d = SqlDialectOf(code);
  if (!d) return p;
  if (d->Kind == TSourceKind::SqlFile) {
    p << QStringLiteral("Database=") + c.Database;
  } else if (d->PortInServer) {
    // For example, Server "srv" and Port 1433 give "Server=srv,1433"; no Port line is written.
    p << QStringLiteral("Server=") + c.Server + QLatin1Char(',') + port
      << QStringLiteral("Database=") + c.Database << QStringLiteral("User_Name=") + c.UserName
      << QStringLiteral("Password=") + c.Password;
  } else {
    p << QStringLiteral("Server=") + c.Server << QStringLiteral("Port=") + port
      << QStringLiteral("Database=") + c.Database << QStringLiteral("User_Name=") + c.UserName
      << QStringLiteral("Password=") + c.Password;
    if (d->CharacterSet) p << QStringLiteral("CharacterSet=") + QLatin1String(d->CharacterSet);
  }
  // The chosen ODBC driver is written only for dialects that can use ODBC; its presence is what
  // sends AddDatabase through ODBC where ODBC is not the platform's default.
  if (!c.OdbcDriver.isEmpty() && d->Odbc)
    p << QStringLiteral("ODBCDriver=") + c.OdbcDriver;
  return p;
}

void TDatabaseConnection::ProgramEndsOnSignals() { FirebirdSignalsStayWithTheProgram(); }

// The worker starts at once and runs until the destructor stops it; every task posted runs on it,
// in order.
TDatabaseConnection::TDatabaseConnection() {
  FThread = std::thread([this] { ThreadLoop(); });
  FThreadId = FThread.get_id();
}

TDatabaseConnection::~TDatabaseConnection() {
  try {
    // Cleanup runs on the worker, which created the connection. Errors are swallowed because a
    // destructor must not throw.
    Run([this](QSqlDatabase&) {
      DoDisconnect();
      FTableFile.reset();
      // FDb is emptied before removeDatabase, so no handle still refers to the connection being
      // removed.
      FDb = QSqlDatabase();
      if (!FConnectionName.isEmpty()) QSqlDatabase::removeDatabase(FConnectionName);
      FConnectionName.clear();
    });
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> g(FQueueLock);
    FStop = true;
  }
  // The bump ends a worker that is spinning on FPosted, and the notify ends one asleep on
  // FQueueCv.
  FPosted.fetch_add(1, std::memory_order_release);
  FQueueCv.notify_all();
  FThread.join();
}

namespace {

// A spin-wait hint on x86; on other processors it does nothing.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins up to about 150 microseconds for Ready. The yield every few rounds matters: with
// more threads than cores, a pure spin keeps the other side from running at all.
template <class Pred>
bool SpinFor(Pred Ready) {
  constexpr auto kSpin = std::chrono::microseconds(150);
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1;; ++i) {
    if (Ready()) return true;
    CpuRelax();
    if ((i & 63) == 0) {
      // The clock is read only every 64 rounds. At the deadline Ready is asked once more, so a
      // completion that lands just then still counts.
      if (std::chrono::steady_clock::now() >= until) return Ready();
      std::this_thread::yield();
    }
  }
}

}  // namespace

// Blocks until the worker has run the task; the task lives on the caller's stack, so Post must not
// return earlier. A short spin catches quick tasks without sleeping. Otherwise the caller waits on
// FDoneCv, and FDoneWaiters tells the worker to notify.
void TDatabaseConnection::Post(TTask& task) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(FQueueLock);
    FQueue.push_back(&task);
    wake = FWorkerSleeping;
  }
  FPosted.fetch_add(1, std::memory_order_release);
  // The worker is notified only when it sleeps; a spinning worker sees the FPosted bump instead.
  if (wake) FQueueCv.notify_one();
  const auto done = [&task] { return task.Done.load(std::memory_order_acquire); };
  if (SpinFor(done)) return;
  const int32_t limit = FTimeLimitSec.load();
  bool abandoned = false;
  std::unique_lock<std::mutex> g(FQueueLock);
  ++FDoneWaiters;
  // With a limit of 30, for example, after 30 s Abandon cuts the sockets. FQueueLock is released
  // first, so the worker can still take it to mark the task done.
  if (limit > 0 && !FDoneCv.wait_for(g, std::chrono::seconds(limit), done)) {
    g.unlock();
    Abandon();
    abandoned = true;
    g.lock();
  }
  // Waits without bound even after abandoning, until the worker has really finished with the task.
  FDoneCv.wait(g, done);
  --FDoneWaiters;
  g.unlock();
  // Only a task that failed after being abandoned gets this message; one that completed anyway
  // keeps its result.
  if (abandoned && task.Error)
    task.Error = std::make_exception_ptr(EKpSourceDown(
        QStringLiteral("O servidor de banco de dados não respondeu em %1 s; a conexão foi "
                       "abandonada e será refeita na próxima operação.")
            .arg(limit)));
}

void TDatabaseConnection::SetTimeLimitSource(std::function<int32_t()> Source) {
  std::lock_guard<std::mutex> g(FConfigLock);
  FTimeLimitSource = std::move(Source);
}

// The source is copied under the lock and called outside it, so a slow source does not hold
// FConfigLock. Negative values count as 0.
int32_t TDatabaseConnection::ConfiguredTimeLimit() {
  std::function<int32_t()> source;
  {
    std::lock_guard<std::mutex> g(FConfigLock);
    source = FTimeLimitSource;
  }
  const int32_t limit = source ? source() : 0;
  return limit > 0 ? limit : 0;
}

// For example, a PostgreSQL server "db" with port 0 and a source of 30 gets the dialect's default
// port, FTimeLimitSec 30, and returns 30. With an empty Server, FTimeLimitSec is 0 and Post waits
// without bound, while the returned limit still sets the driver options.
int32_t TDatabaseConnection::ArmTimeLimit(const TBankConfig& Config) {
  const QString code = UpperAscii(Config.DriverID);
  const int32_t limit = IsServerCode(code) ? ConfiguredTimeLimit() : 0;
  // Only a server reached over TCP is watched: its sockets are known by the server's port.
  FServerPort = Config.Port > 0 ? Config.Port : DefaultPort(code);
  FTimeLimitSec = Config.Server.isEmpty() ? 0 : limit;
  return limit;
}

// May run on the caller's thread while the worker is blocked in the driver.
void TDatabaseConnection::Abandon() {
  // A client library that writes to a socket we cut would otherwise end the process.
  platform::IgnoreBrokenPipe();
  std::vector<uint64_t> baseline;
  {
    std::lock_guard<std::mutex> g(FSocketLock);
    baseline = FSocketBaseline;
  }
  // Hands over the server port and the socket ids recorded just before the open in DoOpen.
  platform::ShutdownSocketsTo(FServerPort.load(), baseline);
  // FAbandoned makes DoEnsureConnected reopen even though Qt still reports the connection open.
  FAbandoned = true;
}

// While FInterrupted stays set, every DoOpen refuses to open. With a watched server, the sockets
// are cut too, so a blocked call returns.
void TDatabaseConnection::Interrupt() {
  FInterrupted = true;
  if (FServerPort.load() > 0) Abandon();
}

void TDatabaseConnection::ThreadLoop() {
  for (;;) {
    TTask* task = nullptr;
    {
      std::unique_lock<std::mutex> g(FQueueLock);
      if (FQueue.empty()) {
        if (FStop) return;
        // FPosted is watched without the lock, so a Post during the spin is seen without sleeping.
        const unsigned seen = FPosted.load(std::memory_order_acquire);
        g.unlock();
        if (!SpinFor([&] { return FPosted.load(std::memory_order_acquire) != seen; })) {
          g.lock();
          // Set under the same lock that Post reads it under, and the wait's predicate covers a
          // push made between the spin and the lock, so no task is left unwoken.
          FWorkerSleeping = true;
          FQueueCv.wait(g, [this] { return FStop || !FQueue.empty(); });
          FWorkerSleeping = false;
        }
        continue;
      }
      task = FQueue.front();
      FQueue.pop_front();
    }
    try {
      task->Fn(task->Ctx, FDb);
    } catch (...) {
      // The exception goes back to the caller through the task; the worker keeps running.
      task->Error = std::current_exception();
    }
    bool waiters;
    {
      // The task lives on the caller's stack: Done is the last thing we touch of it.
      std::lock_guard<std::mutex> g(FQueueLock);
      // Stored under the lock, so a caller between checking the predicate and blocking cannot miss
      // it.
      task->Done.store(true, std::memory_order_release);
      waiters = FDoneWaiters > 0;
    }
    if (waiters) FDoneCv.notify_all();
  }
}

// FConfig is read by the caller's thread and by the worker, so it is copied under FConfigLock.
TBankConfig TDatabaseConnection::Config() const {
  std::lock_guard<std::mutex> g(FConfigLock);
  return FConfig;
}

QString TDatabaseConnection::DriverCode() const { return UpperAscii(Config().DriverID); }

void TDatabaseConnection::SetConfig(const TBankConfig& Config) {
  std::lock_guard<std::mutex> g(FConfigLock);
  FConfig = Config;
  // FCode is what DoIsOpen and RaiseStatementError go by.
  FCode = UpperAscii(Config.DriverID);
}

void TDatabaseConnection::Connect(const TBankConfig& Config) {
  // Armed before the hand-off, so that the watchdog already guards this connect.
  if (!OnDbThread()) ArmTimeLimit(Config);
  Run([this, &Config](QSqlDatabase&) { DoConnect(Config); });
}

void TDatabaseConnection::Disconnect() {
  Run([this](QSqlDatabase&) { DoDisconnect(); });
}

void TDatabaseConnection::EnsureConnected() {
  Run([this](QSqlDatabase&) { DoEnsureConnected(); });
}

// Runs on the worker, so FConnected and FDb are read on the thread that owns them.
bool TDatabaseConnection::IsConnected() {
  return Run([this](QSqlDatabase&) { return FConnected && DoIsOpen(); });
}

// The pointer is owned by FTableFile and is no longer valid once an open or disconnect resets it.
TTableFileStore* TDatabaseConnection::TableFileStore() { return FTableFile.get(); }

bool TDatabaseConnection::DoIsOpen() const {
  // For table-file kinds, an open source means a store is present; for the rest it is Qt's own
  // state.
  if (IsTableFileKind(FCode)) return FTableFile != nullptr;
  return FDb.isValid() && FDb.isOpen();
}

void TDatabaseConnection::DoConnect(const TBankConfig& Config) {
  // The new configuration is stored before DoOpen reads it back. If the open fails, FConnected
  // stays false but the new settings remain, so DoEnsureConnected retries with them.
  if (FConnected) DoDisconnect();
  FFileLetGo = false;
  SetConfig(Config);
  DoOpen();
  FConnected = true;
}

void TDatabaseConnection::DoDisconnect() {
  if (FConnected) {
    // The Qt connection stays registered under its name; the next DoOpen removes it.
    if (FDb.isValid() && FDb.isOpen()) FDb.close();
    FTableFile.reset();
  }
  FConnected = false;
}

void TDatabaseConnection::DoEnsureConnected() {
  // An abandoned connection is rebuilt even when Qt still calls it open, since its sockets were
  // cut.
  if (!FAbandoned && DoIsOpen()) return;
  DoOpen();
  FConnected = true;
}

// Builds a fresh connection from FConfig and opens it; the old one is dropped.
void TDatabaseConnection::DoOpen() {
  // The old connection is torn down before anything else, so a failure leaves no half-open one.
  // The interrupt check comes after the teardown, so an ending program still drops its connection.
  const TBankConfig cfg = Config();
  const QString code = UpperAscii(cfg.DriverID);
  FHeldFile = {};
  FTableFile.reset();
  if (FDb.isValid()) {
    FDb.close();
    FDb = QSqlDatabase();
  }
  if (!FConnectionName.isEmpty()) {
    QSqlDatabase::removeDatabase(FConnectionName);
    FConnectionName.clear();
  }
  if (FInterrupted)
    throw EKpSourceDown(
        QStringLiteral("O programa está encerrando; a fonte de dados não é aberta."));
  if (IsTableFileKind(code)) {
    FTableFile = OpenTableFileStore(code, cfg.Database, cfg.CodePage);
    HoldFile(FTableFile->TablePath());
    return;
  }
  // SenhaIlegivel holds the message about a protected password that could not be opened. Only
  // local sources, which need no password, go on without it.
  if (!cfg.SenhaIlegivel.isEmpty() && !IsLocalSourceKind(code)) throw EKpError(cfg.SenhaIlegivel);
  const int32_t limit = ArmTimeLimit(cfg);
  FAbandoned = false;
  // The socket baseline is taken only when a watchdog will guard this server.
  if (FTimeLimitSec > 0) {
    std::lock_guard<std::mutex> g(FSocketLock);
    FSocketBaseline = platform::OpenSocketIds();
  }
  FConnectionName = NewConnectionName("main");
  const QStringList params = BuildConnectionParams(cfg);
  // Whatever keeps it from opening, nothing was written: the same work goes again later.
  try {
    FDb = AddDatabase(params, FConnectionName, limit);
  } catch (const EKpSourceDown&) {
    throw;
  } catch (const EKpSourceMissing&) {
    throw;  // a file not there: the operator can have it created
  } catch (const std::exception& e) {
    // Any other failure, such as a missing plugin or client, becomes "source down", so the work is
    // tried again later.
    throw EKpSourceDown(ExceptionMessage(e));
  }
  const TSqlDialect& dialect = *SqlDialectOf(code);  // AddDatabase refused any other code
  // Taken before the open: a file replaced in between is found by the next check.
  if (dialect.Kind == TSourceKind::SqlFile) HoldFile(cfg.Database);
  const bool opened = FDb.open();
  // Signals are given back whether or not the open succeeded.
  if (dialect.HoldsSignals) GiveSignalsBackToTheProgram();
  if (!opened) throw EKpSourceDown(OpenFailure(params, FDb.lastError()));
  // Through ODBC the driver owns the character set (CHARSET in the connection string).
  if (dialect.SetNamesOnOpen && FDb.driverName() != QLatin1String("QODBC")) {
    QSqlQuery q(FDb);
    // The character set comes from the list's CharacterSet line. A failure closes the connection
    // and counts as the source being down.
    if (!q.exec(QStringLiteral("SET NAMES ") + ParseParams(params).CharacterSet)) {
      const QString msg = ErrorText(q.lastError());
      FDb.close();
      throw EKpSourceDown(msg);
    }
  }
}

// Always throws: EKpSourceDown when the link is judged dead, so the caller reconnects; EKpError
// otherwise. For example, PostgreSQL 42703 with a ping that succeeds raises EKpError "Falta uma
// coluna na tabela: ...".
void TDatabaseConnection::RaiseStatementError(const QSqlError& Error) {
  const QString& code = FCode;
  const QString msg = StatementErrorText(Error, code);
  bool dead = false;
  if (SourceKindOf(code) == TSourceKind::SqlFile) {
    dead = SqliteFileUnavailable(Error);
  } else if (FDb.isValid() && FDb.isOpen()) {
    dead = Error.type() == QSqlError::ConnectionError;
    if (!dead) {
      // A statement error says little about the link itself: ask the server.
      QSqlQuery ping(FDb);
      dead = !ping.exec(PingStatement(code));
    }
    // Closing makes DoIsOpen false, so the next EnsureConnected builds a new connection.
    if (dead) FDb.close();
  } else {
    dead = true;
  }
  if (dead) throw EKpSourceDown(msg);
  throw EKpError(msg);
}

// Runs on the caller's thread with its own uniquely named connection; FDb and the watchdog are not
// involved. Missing is set only when the source itself is absent, such as a SQLite file that does
// not exist.
bool TDatabaseConnection::TestConnection(const TBankConfig& Config, QString& ErrorMsg,
                                         bool* Missing) {
  ErrorMsg.clear();
  if (Missing) *Missing = false;
  bool ok = false;
  const QString code = UpperAscii(Config.DriverID);
  const QString name = NewConnectionName("test");
  try {
    if (IsTableFileKind(code)) {
      // The store is opened, without a code page, only to prove the file opens, and is then
      // dropped.
      OpenTableFileStore(code, Config.Database);
    } else {
      const QStringList params = BuildConnectionParams(Config);
      QSqlDatabase db = AddDatabase(params, name, ConfiguredTimeLimit());
      const bool opened = db.open();
      if (SqlDialectOf(code)->HoldsSignals) GiveSignalsBackToTheProgram();
      if (!opened) throw EKpError(OpenFailure(params, db.lastError()));
      // Open is not enough: the dispatch needs its table.
      struct TClose {
        QSqlDatabase& Db;
        // Closes the connection on every exit after the open, including when CheckIntegracao
        // throws.
        ~TClose() { Db.close(); }
      } close{db};
      CheckIntegracao(db, code);
    }
    ok = true;
  } catch (const EKpSourceMissing& e) {
    ErrorMsg = e.Message();
    if (Missing) *Missing = true;
  } catch (const std::exception& e) {
    ErrorMsg = ExceptionMessage(e);
  }
  // db has gone out of scope by now, so the removal leaves no handle to it. The name is checked
  // because AddDatabase may throw before adding it.
  if (QSqlDatabase::contains(name)) QSqlDatabase::removeDatabase(name);
  return ok;
}
