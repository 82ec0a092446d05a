#include "FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>

namespace {

// "1234 kroparvolta-service" as the holder wrote it; empty when it could not be read.
QString HolderOf(int Fd) {
  char buf[256];
  const ssize_t n = pread(Fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  const QString text = QString::fromUtf8(buf, n).trimmed();
  const qsizetype space = text.indexOf(QLatin1Char(' '));
  bool ok = false;
  const long pid = text.left(space).toLong(&ok);
  if (!ok || pid <= 0) return {};
  if (space < 0) return QStringLiteral("processo %1").arg(pid);
  return QStringLiteral("%1, processo %2").arg(text.mid(space + 1)).arg(pid);
}

}  // namespace

TFolderLock::~TFolderLock() {
  if (FFd >= 0) close(FFd);
}

bool TFolderLock::Acquire(const QString& Folder, const QString& ProgramName, QString& ErrorMsg) {
  ErrorMsg.clear();
  if (FFd >= 0) return true;
  const QString folder = QDir::toNativeSeparators(QDir::cleanPath(Folder));
  const QByteArray path = QFile::encodeName(QDir(Folder).filePath(LockFileName()));
  // O_CLOEXEC: a browser started by us must not keep the folder after we are gone.
  int fd = open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    // A lock file someone else made is still lockable read-only; when there is none, the
    // reason is the first refusal (a folder we may not write), not the retry's ENOENT.
    const int refused = errno;
    if (refused == EACCES || refused == EROFS)
      fd = open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      ErrorMsg = QStringLiteral("Não foi possível reservar a pasta %1 (%2): %3")
                     .arg(folder, LockFileName(), QString::fromLocal8Bit(std::strerror(refused)));
      return false;
    }
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    QString holder;
    // The holder writes its name just after it takes the lock: give it a moment to do so.
    for (int i = 0; err == EWOULDBLOCK && i < 100 && holder.isEmpty(); ++i) {
      if (i > 0) usleep(10'000);
      holder = HolderOf(fd);
    }
    close(fd);
    if (err != EWOULDBLOCK) {
      ErrorMsg = QStringLiteral("Não foi possível reservar a pasta %1 (%2): %3")
                     .arg(folder, LockFileName(), QString::fromLocal8Bit(std::strerror(err)));
      return false;
    }
    ErrorMsg =
        QStringLiteral(
            "A pasta %1 já está em uso por outro KroParvolta (%2). Só um "
            "programa pode enviar a partir de cada pasta.")
            .arg(folder, holder.isEmpty() ? QStringLiteral("processo desconhecido") : holder);
    return false;
  }
  FFd = fd;
  // Who holds the folder, for the message of a refused start; best effort.
  const QByteArray who = QByteArray::number(qint64(getpid())) + ' ' + ProgramName.toUtf8() + '\n';
  if (ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t n = pwrite(fd, who.constData(), size_t(who.size()), 0);
  }
  return true;
}
