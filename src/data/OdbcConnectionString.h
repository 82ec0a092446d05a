#pragma once
// The ODBC connection of a SQL server (MSSQL, PG, MYSQL, ORA): which installed driver serves
// it and the DSN-less connection string built from the [Banco] values. The SQL dialect stays
// the server's; only the driver layer is ODBC.

#include <QString>
#include <QStringList>

// An attribute value of a connection string. One holding ';', '{', '}', '=' or blanks at
// either end goes in braces with '}' doubled, so that it cannot end the attribute and add
// attributes of its own; any other goes as it is.
QString OdbcAttributeValue(const QString& Value);

struct TOdbcTarget {
  QString Driver;  // the ODBC driver's name, as installed
  QString Host;
  int Port = 0;  // 0: the driver's default
  QString Database;
  QString UserName;
  QString Password;
};

// The connection string for the driver code Code (upper case).
QString OdbcConnectionString(const QString& Code, const TOdbcTarget& Target);

// The installed driver that serves Code when none is chosen: the vendors' usual names,
// newest first, then any whose name names the server. Empty when none fits.
QString DefaultOdbcDriver(const QString& Code, const QStringList& Installed);

// The installed drivers that may serve Code, the default first.
QStringList OdbcDriversFor(const QString& Code, const QStringList& Installed);

// What to install for Code, in the operator's words.
QString OdbcDriverAdvice(const QString& Code);

class QSqlDatabase;

// A QODBC connection (added, not opened) to Target for Code; with no driver in Target, the
// installed default. Raises EKpError, with what to install, when no driver serves Code.
// LoginTimeoutSec bounds the driver's connect (0: its default).
QSqlDatabase AddOdbcDatabase(const QString& Code, TOdbcTarget Target, const QString& Name,
                             int LoginTimeoutSec);
