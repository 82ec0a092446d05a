/*
 * Windows answers to where the program keeps per-user data and whether a folder lies under a
 * system location, with paths in forward-slash form.
 */
#include <QDir>
#include <QStandardPaths>

#include "platform/Platform.Folders.h"

namespace platform {

QString UserDataFolder() {
  // %LOCALAPPDATA%: the session and the journals stay on this machine, not in a roaming
  // profile.
  QString base = qEnvironmentVariable("LOCALAPPDATA");
  if (base.isEmpty()) base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  return QDir::fromNativeSeparators(base) + QStringLiteral("/KroParvolta");
}

bool IsSystemFolder(const QString& Folder) {
  QString clean = QDir::cleanPath(QDir::fromNativeSeparators(Folder));
  // A trailing slash on both sides keeps "C:/Program Files" from matching a sibling such as
  // "C:/Program Files Extra".
  if (!clean.endsWith(QLatin1Char('/'))) clean += QLatin1Char('/');
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "SystemRoot"}) {
    QString system = QDir::cleanPath(QDir::fromNativeSeparators(qEnvironmentVariable(name)));
    // Unset variables are skipped, so an empty prefix never matches every folder.
    if (system.isEmpty() || system == QLatin1String(".")) continue;
    if (!system.endsWith(QLatin1Char('/'))) system += QLatin1Char('/');
    if (clean.startsWith(system, Qt::CaseInsensitive)) return true;
  }
  return false;
}

QString AccountHomeFolder() { return QDir::homePath(); }

}  // namespace platform
