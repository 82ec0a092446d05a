#pragma once

#include <QString>
#include <cstdint>

enum TBankDriverID : uint8_t {
  bdFirebird = 0,
  bdOracle = 1,
  bdMySQL = 2,
  bdPostgreSQL = 3,
  bdMSSQL = 4,
  bdSQLite = 5,
  bdDBF = 6,
  bdParadox = 7,
  bdINI = 8,
};

// Driver codes are compared after upper-casing ASCII letters only, without trimming.
QString UpperAscii(const QString& s);

struct TBankConfig {
  QString DriverID;
  QString Server;
  int32_t Port = 0;
  QString Database;
  QString UserName;
  QString Password;
  // Code page of text columns that hold bytes which are not UTF-8 (a Firebird column in
  // charset NONE, a PostgreSQL database in SQL_ASCII); empty: Windows-1252. Read from
  // Config.ini only; the dialog leaves it alone.
  QString CodePage;
  // [Banco] Driver_ODBC: the ODBC driver (its installed name) that reaches a SQL server other
  // than Firebird; empty: on Windows the installed default for the server, elsewhere Qt's
  // native driver.
  QString OdbcDriver;
  // Why the protected Password of Config.ini did not open (then Password is empty); a
  // connect to a server says this instead of trying without the password.
  QString SenhaIlegivel;

  static TBankConfig DefaultForDriver(const QString& ADriverID);

  bool operator==(const TBankConfig&) const = default;
};
