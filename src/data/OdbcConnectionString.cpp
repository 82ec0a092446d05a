#include "OdbcConnectionString.h"

#include <QCollator>
#include <QSqlDatabase>
#include <algorithm>

#include "Errors.h"
#include "Repository.Dialect.h"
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

// The ODBC facts of Code; null for the codes that take no ODBC driver.
const TOdbcFacts* FactsOf(const QString& Code) {
  const TSqlDialect* d = SqlDialectOf(Code);
  return d ? d->Odbc : nullptr;
}

bool NamesAny(const QString& Driver, const char* const* Names) {
  for (; Names && *Names; ++Names)
    if (Driver.contains(QLatin1String(*Names), Qt::CaseInsensitive)) return true;
  return false;
}

// Whether a driver's name names the server of Code.
bool Serves(const TOdbcFacts* f, const QString& Driver) { return f && NamesAny(Driver, f->NameMarks); }

// Among several of one kind: Unicode before ANSI, the vendor's own before a fallback.
int Rank(const TOdbcFacts* f, const QString& Driver) {
  int r = 0;
  if (Driver.contains(QLatin1String("ANSI"), Qt::CaseInsensitive)) r += 4;
  if (f && f->UnicodeMarks && !NamesAny(Driver, f->UnicodeMarks)) r += 2;
  if (f && f->Fallback && Driver.contains(QLatin1String(f->Fallback), Qt::CaseInsensitive))
    r += 1;
  return r;
}

QString ServerName(const QString& Code) {
  const TSqlDialect* d = SqlDialectOf(Code);
  return d && d->Product ? QString::fromUtf8(d->Product) : Code;
}

}  // namespace

QStringList OdbcDriversFor(const QString& Code, const QStringList& Installed) {
  const TOdbcFacts* f = FactsOf(Code);
  QStringList fit;
  for (const QString& d : Installed)
    if (Serves(f, d)) fit << d;
  QCollator numeric;
  numeric.setNumericMode(true);
  std::stable_sort(fit.begin(), fit.end(), [&](const QString& a, const QString& b) {
    const int ra = Rank(f, a), rb = Rank(f, b);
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
  const TOdbcFacts* f = FactsOf(Code);
  if (!f) return {};
  for (const char* const* name = f->Preferred; *name; ++name)
    for (const QString& d : Installed)
      if (d.compare(QLatin1String(*name), Qt::CaseInsensitive) == 0) return d;
  QString best;
  QCollator numeric;
  numeric.setNumericMode(true);
  for (const QString& d : Installed) {
    if (!Serves(f, d)) continue;
    if (best.isEmpty() || Rank(f, d) < Rank(f, best) ||
        (Rank(f, d) == Rank(f, best) && numeric.compare(d, best) > 0))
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
  const TOdbcFacts* f = FactsOf(Code);
  const TOdbcAddress address = f ? f->Address : TOdbcAddress::ServerPort;
  if (address == TOdbcAddress::SqlServer) {
    if (t.Driver.contains(QLatin1String("FreeTDS"), Qt::CaseInsensitive)) {
      cs += Attr("SERVER", t.Host);
      if (!port.isEmpty()) cs += Attr("PORT", port);
      cs += QStringLiteral("TDS_Version=7.4;ClientCharset=UTF-8;");
    } else {
      // SQL Server's own form: host,port (a named instance is host\instance).
      cs += Attr("SERVER", port.isEmpty() ? t.Host : t.Host + QLatin1Char(',') + port);
    }
    cs += Attr("DATABASE", t.Database);
  } else if (address == TOdbcAddress::EasyConnect) {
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
  }
  if (f && f->ExtraAttributes) cs += QLatin1String(f->ExtraAttributes);
  // No user: the Windows account of the program (integrated security).
  if (f && f->TrustedWithoutUser && t.UserName.isEmpty())
    return cs + QStringLiteral("Trusted_Connection=yes");
  cs += Attr("UID", t.UserName) + Attr("PWD", t.Password);
  // No ';' at the end: Qt 6.4 passes the string's terminating 0 in its length, and MariaDB's
  // driver reads a 0 after a ';' as an attribute without a value.
  cs.chop(1);
  return cs;
}

QString OdbcDriverAdvice(const QString& Code) {
  const TOdbcFacts* f = FactsOf(Code);
  return f ? QString::fromUtf8(f->Advice) : QString();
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
