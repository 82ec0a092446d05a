#pragma once

// The ODBC drivers installed on this machine, as the driver manager lists them.

#include <QStringList>

namespace platform {

// Windows reaches the SQL servers (all but Firebird) through ODBC: its manager and SQL
// Server's driver come with the system, the vendors ship ODBC drivers for the others.
// Elsewhere Qt's native drivers do, and ODBC only when a driver is chosen.
#ifdef _WIN32
inline constexpr bool kServersThroughOdbc = true;
#else
inline constexpr bool kServersThroughOdbc = false;
#endif

// Names of the installed ODBC drivers (SQLDrivers on Windows; unixODBC's odbcinst.ini
// elsewhere), in the manager's order, without repeats.
QStringList InstalledOdbcDrivers();

}  // namespace platform
