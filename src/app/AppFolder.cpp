#include "AppFolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>

#include "Variaveis.h"

namespace {
QString WithSlash(QString Folder) {
  if (!Folder.endsWith(QLatin1Char('/'))) Folder += QLatin1Char('/');
  return Folder;
}
}  // namespace

bool IsSystemOrReadOnlyFolder(const QString& Folder) {
  const QString clean = WithSlash(QDir::cleanPath(Folder));
  for (const char* system : {"/usr/", "/bin/", "/sbin/"})
    if (clean.startsWith(QLatin1String(system))) return true;
  return faccessat(AT_FDCWD, QFile::encodeName(clean).constData(), W_OK, AT_EACCESS) != 0;
}

QString DefaultApplicationFolder(const QString& ExecutablePath) {
  const QString beside = FolderOfExecutable(ExecutablePath);
  if (!IsSystemOrReadOnlyFolder(beside)) return beside;
  // Honours XDG_DATA_HOME; ~/.local/share without it.
  return WithSlash(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                   QStringLiteral("/kroparvolta"));
}

bool MakeApplicationFolder(const QString& Folder, QString& ErrorMsg) {
  ErrorMsg.clear();
  if (QFileInfo(Folder).isDir()) return true;
  // The parents as any folder of the user's; the folder itself for the user only (it holds
  // the WhatsApp session).
  const QString clean = QDir::cleanPath(Folder);
  if (QDir().mkpath(QFileInfo(clean).absolutePath()) &&
      mkdir(QFile::encodeName(clean).constData(), 0700) == 0)
    return true;
  const int err = errno;
  ErrorMsg = QStringLiteral("Não foi possível criar a pasta %1: %2")
                 .arg(clean, QString::fromLocal8Bit(std::strerror(err)));
  return false;
}

QString RootOnAnotherUsersFolder(const QString& Folder, const QString& Command) {
  if (geteuid() != 0) return {};
  struct stat st {};
  if (stat(QFile::encodeName(Folder).constData(), &st) != 0 || st.st_uid == 0) return {};
  const passwd* pw = getpwuid(st.st_uid);
  const QString owner =
      pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(qulonglong(st.st_uid));
  return QStringLiteral(
             "A pasta %1 pertence ao usuário %2: como root, o programa gravaria nela arquivos "
             "que %2 não conseguiria mais ler. Rode-o como %2:\n  runuser -u %2 -- %3")
      .arg(QDir::cleanPath(Folder), owner, Command);
}
