/*
 * Lists the names of the ODBC drivers installed on the machine, in the order the driver manager
 * returns them, with duplicates and empty names dropped; failing to get an environment gives an
 * empty list.
 */
#include <windows.h>
// windows.h first: the ODBC headers use its types.
#include <sql.h>
#include <sqlext.h>

#include <iterator>

#include "platform/Platform.Odbc.h"

namespace platform {

QStringList InstalledOdbcDrivers() {
  QStringList drivers;
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return drivers;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLWCHAR name[512];
  SQLWCHAR attributes[2048];
  SQLSMALLINT nameLen = 0, attributesLen = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    const SQLRETURN r = SQLDriversW(env, direction, name, SQLSMALLINT(std::size(name)), &nameLen,
                                    attributes, SQLSMALLINT(std::size(attributes)),
                                    &attributesLen);
    if (!SQL_SUCCEEDED(r)) break;
    // nameLen is the full length even when the name was cut to fit the buffer, so it is capped to
    // the characters actually held.
    const QString driver = QString::fromWCharArray(
        reinterpret_cast<const wchar_t*>(name),
        qMin<qsizetype>(nameLen, qsizetype(std::size(name)) - 1));
    if (!driver.isEmpty() && !drivers.contains(driver)) drivers << driver;
    direction = SQL_FETCH_NEXT;
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return drivers;
}

}  // namespace platform
