#include "Model.BankConfig.h"

#include "BuildSettings.h"

QString UpperAscii(const QString& s) {
  QString r = s;
  for (QChar& c : r) {
    const char16_t u = c.unicode();
    if (u >= u'a' && u <= u'z') c = QChar(char16_t(u - (u'a' - u'A')));
  }
  return r;
}

TBankConfig TBankConfig::DefaultForDriver(const QString& ADriverID) {
  TBankConfig c;
  c.DriverID = UpperAscii(ADriverID);
  c.Database.clear();
  const QString& d = c.DriverID;
  if (d == QLatin1String("FB")) {
    c.Server = QStringLiteral("127.0.0.1");
    c.Port = 3050;
    c.UserName = QStringLiteral("sysdba");
    c.Password = QString::fromUtf8(KP_FB_DEFAULT_PASSWORD);
  } else if (d == QLatin1String("ORA")) {
    c.Server = QStringLiteral("127.0.0.1");
    c.Port = 1521;
    c.UserName = QStringLiteral("system");
  } else if (d == QLatin1String("MYSQL")) {
    c.Server = QStringLiteral("127.0.0.1");
    c.Port = 3306;
    c.UserName = QStringLiteral("root");
  } else if (d == QLatin1String("PG")) {
    c.Server = QStringLiteral("127.0.0.1");
    c.Port = 5432;
    c.UserName = QStringLiteral("postgres");
  } else if (d == QLatin1String("MSSQL")) {
    c.Server = QStringLiteral("127.0.0.1");
    c.Port = 1433;
    c.UserName = QStringLiteral("sa");
  }
  return c;
}
