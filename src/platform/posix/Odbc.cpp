/*
 * Lists ODBC driver names from the section headers of unixODBC's odbcinst.ini files, in file order
 * and without repeats.
 */
#include <QDir>
#include <QFile>
#include <QTextStream>

#include "platform/Platform.Odbc.h"

namespace platform {

// unixODBC's list: the system's odbcinst.ini (or ODBCSYSINI/ODBCINSTINI), then the user's.
QStringList InstalledOdbcDrivers() {
  QStringList files;
  const QByteArray sysIni = qgetenv("ODBCSYSINI");
  const QByteArray instIni = qgetenv("ODBCINSTINI");
  // ODBCSYSINI replaces the /etc folder and ODBCINSTINI the file name; with ODBCSYSINI set, the
  // user's ~/.odbcinst.ini is not read.
  const QString dir = sysIni.isEmpty() ? QStringLiteral("/etc") : QString::fromLocal8Bit(sysIni);
  files << dir + QLatin1Char('/') +
               (instIni.isEmpty() ? QStringLiteral("odbcinst.ini")
                                  : QString::fromLocal8Bit(instIni));
  if (sysIni.isEmpty()) files << QDir::homePath() + QStringLiteral("/.odbcinst.ini");
  QStringList drivers;
  for (const QString& path : files) {
    QFile f(path);
    // A missing or unreadable file is skipped.
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) continue;
    QTextStream in(&f);
    while (!in.atEnd()) {
      const QString line = in.readLine().trimmed();
      if (!line.startsWith(QLatin1Char('[')) || !line.endsWith(QLatin1Char(']'))) continue;
      const QString name = line.mid(1, line.size() - 2).trimmed();
      // Each "[Name]" header counts except the ODBC and "ODBC Drivers" sections, in any case; "[
      // Foo ]" gives "Foo", and repeats are found case-sensitively.
      if (name.compare(QLatin1String("ODBC"), Qt::CaseInsensitive) != 0 &&
          name.compare(QLatin1String("ODBC Drivers"), Qt::CaseInsensitive) != 0 &&
          !drivers.contains(name))
        drivers << name;
    }
  }
  return drivers;
}

}  // namespace platform
