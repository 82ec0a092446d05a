/*
 * Builds the starting bank connection for a driver code. A SQL-server dialect gets the local
 * address and its dialect's port, user and password; any other code keeps Port 0 and empty text
 * fields.
 */
#include "Model.BankConfig.h"

#include "Repository.Dialect.h"

QString UpperAscii(const QString& s) {
  QString r = s;
  for (QChar& c : r) {
    const char16_t u = c.unicode();
    // Only a..z change, so 'pg' becomes 'PG' while 'é' stays as it is.
    if (u >= u'a' && u <= u'z') c = QChar(char16_t(u - (u'a' - u'A')));
  }
  return r;
}

TBankConfig TBankConfig::DefaultForDriver(const QString& ADriverID) {
  TBankConfig c;
  c.DriverID = UpperAscii(ADriverID);
  c.Database.clear();
  const TSqlDialect* d = SqlDialectOf(c.DriverID);
  if (d && d->Kind == TSourceKind::SqlServer) {
    c.Server = QStringLiteral("127.0.0.1");
    c.Port = d->DefaultPort;
    c.UserName = QString::fromUtf8(d->DefaultUser);
    c.Password = QString::fromUtf8(d->DefaultPassword);
  }
  return c;
}
