#include "DbTestSupport.h"

#include <QStringList>

std::optional<TBankConfig> ServerFromEnv(const char* Var, const QString& DriverID) {
  const QByteArray raw = qgetenv(Var);
  if (raw.isEmpty()) return std::nullopt;
  TBankConfig c;
  c.DriverID = DriverID;
  for (const QString& part : QString::fromUtf8(raw).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    const qsizetype eq = part.indexOf(QLatin1Char('='));
    if (eq < 0) continue;
    const QString key = part.left(eq).trimmed();
    const QString value = part.mid(eq + 1);
    if (key == QLatin1String("host"))
      c.Server = value;
    else if (key == QLatin1String("port"))
      c.Port = value.toInt();
    else if (key == QLatin1String("db"))
      c.Database = value;
    else if (key == QLatin1String("user"))
      c.UserName = value;
    else if (key == QLatin1String("password"))
      c.Password = value;
  }
  return c;
}
