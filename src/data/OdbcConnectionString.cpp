#include "OdbcConnectionString.h"

#include <QCollator>
#include <QSqlDatabase>
#include <algorithm>

#include "Errors.h"
#include "platform/Platform.Odbc.h"

QString OdbcAttributeValue(const QString& Value) {
  // Plain when nothing in it can end or change the attribute: psqlODBC reads braces only
  // around a password and would take them as part of a host or database name.
  static const QString special = QStringLiteral(";{}=");
  const bool plain = std::none_of(Value.begin(), Value.end(),
                                  [](QChar c) { return special.contains(c); }) &&
                     Value == Value.trimmed();
  if (plain) return Value;
  QString r = Value;
  r.replace(QLatin1Char('}'), QLatin1String("}}"));
  return QLatin1Char('{') + r + QLatin1Char('}');
}

namespace {

QString Attr(const char* Name, const QString& Value) {
  return QLatin1String(Name) + QLatin1Char('=') + OdbcAttributeValue(Value) + QLatin1Char(';');
}

// Names a driver's own setup gives it, best first.
QStringList PreferredNames(const QString& Code) {
  if (Code == QLatin1String("MSSQL"))
    return {QStringLiteral("ODBC Driver 18 for SQL Server"),
            QStringLiteral("ODBC Driver 17 for SQL Server"),
            QStringLiteral("ODBC Driver 13 for SQL Server"),
            QStringLiteral("SQL Server Native Client 11.0"), QStringLiteral("SQL Server")};
  if (Code == QLatin1String("PG"))
    return {QStringLiteral("PostgreSQL Unicode(x64)"), QStringLiteral("PostgreSQL Unicode")};
  if (Code == QLatin1String("MYSQL"))
    return {QStringLiteral("MariaDB ODBC 3.2 Driver"), QStringLiteral("MariaDB ODBC 3.1 Driver"),
            QStringLiteral("MariaDB Unicode"), QStringLiteral("MySQL ODBC 9.0 Unicode Driver"),
            QStringLiteral("MySQL ODBC 8.0 Unicode Driver")};
  return {};
}

// Whether a driver's name names the server of Code.
bool Serves(const QString& Code, const QString& Driver) {
  auto has = [&Driver](const char* s) { return Driver.contains(QLatin1String(s), Qt::CaseInsensitive); };
  if (Code == QLatin1String("MSSQL")) return has("SQL Server") || has("FreeTDS");
  if (Code == QLatin1String("PG")) return has("PostgreSQL") || has("psqlODBC");
  if (Code == QLatin1String("MYSQL")) return has("MariaDB") || has("MySQL");
  if (Code == QLatin1String("ORA")) return has("Oracle");
  return false;
}

// Among several of one kind: Unicode before ANSI, the newest version first.
int Rank(const QString& Code, const QString& Driver) {
  int r = 0;
  if (Driver.contains(QLatin1String("ANSI"), Qt::CaseInsensitive)) r += 4;
  if (Code == QLatin1String("MYSQL") && !Driver.contains(QLatin1String("MariaDB"), Qt::CaseInsensitive) &&
      !Driver.contains(QLatin1String("Unicode"), Qt::CaseInsensitive))
    r += 2;
  if (Code == QLatin1String("MSSQL") && Driver.contains(QLatin1String("FreeTDS"), Qt::CaseInsensitive))
    r += 1;
  return r;
}

QString ServerName(const QString& Code) {
  if (Code == QLatin1String("MSSQL")) return QStringLiteral("SQL Server");
  if (Code == QLatin1String("PG")) return QStringLiteral("PostgreSQL");
  if (Code == QLatin1String("MYSQL")) return QStringLiteral("MySQL/MariaDB");
  return QStringLiteral("Oracle");
}

}  // namespace

QStringList OdbcDriversFor(const QString& Code, const QStringList& Installed) {
  QStringList fit;
  for (const QString& d : Installed)
    if (Serves(Code, d)) fit << d;
  QCollator numeric;
  numeric.setNumericMode(true);
  std::stable_sort(fit.begin(), fit.end(), [&](const QString& a, const QString& b) {
    const int ra = Rank(Code, a), rb = Rank(Code, b);
    if (ra != rb) return ra < rb;
    return numeric.compare(a, b) > 0;
  });
  const QString def = DefaultOdbcDriver(Code, Installed);
  if (!def.isEmpty()) {
    fit.removeAll(def);
    fit.prepend(def);
  }
  return fit;
}

QString DefaultOdbcDriver(const QString& Code, const QStringList& Installed) {
  for (const QString& name : PreferredNames(Code))
    for (const QString& d : Installed)
      if (d.compare(name, Qt::CaseInsensitive) == 0) return d;
  QString best;
  QCollator numeric;
  numeric.setNumericMode(true);
  for (const QString& d : Installed) {
    if (!Serves(Code, d)) continue;
    if (best.isEmpty() || Rank(Code, d) < Rank(Code, best) ||
        (Rank(Code, d) == Rank(Code, best) && numeric.compare(d, best) > 0))
      best = d;
  }
  return best;
}

QString OdbcConnectionString(const QString& Code, const TOdbcTarget& t) {
  const QString port = t.Port > 0 ? QString::number(t.Port) : QString();
  // The driver's name always in braces, as the managers' own examples write it.
  QString driver = t.Driver;
  driver.replace(QLatin1Char('}'), QLatin1String("}}"));
  QString cs = QStringLiteral("DRIVER={") + driver + QStringLiteral("};");
  if (Code == QLatin1String("MSSQL")) {
    if (t.Driver.contains(QLatin1String("FreeTDS"), Qt::CaseInsensitive)) {
      cs += Attr("SERVER", t.Host);
      if (!port.isEmpty()) cs += Attr("PORT", port);
      cs += QStringLiteral("TDS_Version=7.4;ClientCharset=UTF-8;");
    } else {
      // SQL Server's own form: host,port (a named instance is host\instance).
      cs += Attr("SERVER", port.isEmpty() ? t.Host : t.Host + QLatin1Char(',') + port);
    }
    cs += Attr("DATABASE", t.Database);
    // No user: the Windows account of the program (integrated security).
    if (t.UserName.isEmpty()) return cs + QStringLiteral("Trusted_Connection=yes");
  } else if (Code == QLatin1String("ORA")) {
    // Easy Connect (host:port/service), or the name alone as a TNS alias.
    QString dbq = t.Database;
    if (!t.Host.isEmpty())
      dbq = t.Host + (port.isEmpty() ? QString() : QLatin1Char(':') + port) + QLatin1Char('/') +
            t.Database;
    cs += Attr("DBQ", dbq);
  } else {
    cs += Attr("SERVER", t.Host);
    if (!port.isEmpty()) cs += Attr("PORT", port);
    cs += Attr("DATABASE", t.Database);
    if (Code == QLatin1String("MYSQL")) cs += QStringLiteral("CHARSET=utf8mb4;");
  }
  cs += Attr("UID", t.UserName) + Attr("PWD", t.Password);
  // No ';' at the end: Qt 6.4 passes the string's terminating 0 in its length, and MariaDB's
  // driver reads a 0 after a ';' as an attribute without a value.
  cs.chop(1);
  return cs;
}

QString OdbcDriverAdvice(const QString& Code) {
  if (Code == QLatin1String("MSSQL"))
    return QStringLiteral(
        "instale o Microsoft ODBC Driver 18 for SQL Server (o driver \"SQL Server\" do Windows "
        "também serve, sem os recursos novos)");
  if (Code == QLatin1String("PG"))
    return QStringLiteral("instale o psqlODBC 64 bits (driver \"PostgreSQL Unicode(x64)\")");
  if (Code == QLatin1String("MYSQL"))
    return QStringLiteral(
        "instale o MariaDB Connector/ODBC 64 bits ou o MySQL Connector/ODBC 64 bits (Unicode)");
  if (Code == QLatin1String("ORA"))
    return QStringLiteral(
        "instale o Oracle Instant Client 64 bits com o pacote ODBC e rode o odbc_install.exe "
        "(driver \"Oracle in ...\")");
  return {};
}

QSqlDatabase AddOdbcDatabase(const QString& Code, TOdbcTarget Target, const QString& Name,
                             int LoginTimeoutSec) {
  const QStringList installed = platform::InstalledOdbcDrivers();
  if (Target.Driver.isEmpty()) Target.Driver = DefaultOdbcDriver(Code, installed);
  if (Target.Driver.isEmpty())
    throw EKpError(QStringLiteral("Nenhum driver ODBC do %1 instalado: %2.")
                       .arg(ServerName(Code), OdbcDriverAdvice(Code)));
  if (!installed.contains(Target.Driver, Qt::CaseInsensitive))
    throw EKpError(QStringLiteral("O driver ODBC \"%1\" não está instalado: %2, ou escolha "
                                  "outro driver na configuração do banco.")
                       .arg(Target.Driver, OdbcDriverAdvice(Code)));
  if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QODBC")))
    throw EKpError(QStringLiteral(
        "Driver Qt SQL QODBC não disponível: instale o pacote do driver ODBC (libqt6sql6-odbc)."));
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), Name);
  db.setDatabaseName(OdbcConnectionString(Code, Target));
  if (LoginTimeoutSec > 0)
    db.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(LoginTimeoutSec));
  return db;
}
