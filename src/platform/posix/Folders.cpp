/*
 * Linux folders: the user's data folder under the XDG data home, a test for system program trees,
 * and the account's home from the password database.
 */
#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QStandardPaths>

#include "platform/Platform.Folders.h"

namespace platform {

QString UserDataFolder() {
  // Honours XDG_DATA_HOME; ~/.local/share without it.
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
         QStringLiteral("/kroparvolta");
}

bool IsSystemFolder(const QString& Folder) {
  QString clean = QDir::cleanPath(Folder);
  // "/usr" becomes "/usr/" and matches, while "/usr2" becomes "/usr2/" and does not.
  if (!clean.endsWith(QLatin1Char('/'))) clean += QLatin1Char('/');
  for (const char* system : {"/usr/", "/bin/", "/sbin/"})
    if (clean.startsWith(QLatin1String(system))) return true;
  return false;
}

QString AccountHomeFolder() {
  const passwd* pw = ::getpwuid(::getuid());
  // Empty when the account has no entry.
  return pw && pw->pw_dir ? QString::fromLocal8Bit(pw->pw_dir) : QString();
}

}  // namespace platform
