#include "JournalLine.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <cerrno>
#include <cstring>

#include "data/Errors.h"

namespace {

QByteArray Checksum(const QByteArray& Body) {
  return QCryptographicHash::hash(Body, QCryptographicHash::Sha256).toHex().left(8);
}

QString Failure(const QString& path, int err) {
  return QStringLiteral("Falha ao gravar %1: %2")
      .arg(path, QString::fromLocal8Bit(std::strerror(err)));
}

}  // namespace

QByteArray ChecksummedLine(const QByteArray& Body) { return Body + '\t' + Checksum(Body) + '\n'; }

std::optional<QByteArray> CheckedBody(const QByteArray& Line) {
  const qsizetype tab = Line.lastIndexOf('\t');
  if (tab < 0 || Line.size() - tab - 1 != 8) return std::nullopt;
  QByteArray body = Line.left(tab);
  if (Checksum(body) != Line.mid(tab + 1)) return std::nullopt;
  return body;
}

QList<QByteArray> CompleteLines(const QByteArray& All) {
  QList<QByteArray> lines;
  qsizetype start = 0;
  for (qsizetype nl = All.indexOf('\n'); nl >= 0; nl = All.indexOf('\n', start)) {
    lines.append(All.mid(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

void AppendSynced(const QString& Path, const QByteArray& Bytes) {
  const QByteArray name = QFile::encodeName(Path);
  // Read access too: the last byte is read back to see whether the last line was finished.
  const int fd = open(name.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw EKpError(Failure(Path, errno));
  // A line cut short by a crash is skipped on reading; start on a fresh line then.
  QByteArray out = Bytes;
  const off_t size = lseek(fd, 0, SEEK_END);
  char last = '\n';
  if (size > 0 && pread(fd, &last, 1, size - 1) == 1 && last != '\n') out.prepend('\n');
  const ssize_t written = write(fd, out.constData(), size_t(out.size()));
  const int err = errno;
  const bool synced = written == ssize_t(out.size()) && fsync(fd) == 0;
  const int syncErr = errno;
  close(fd);
  if (written != ssize_t(out.size())) throw EKpError(Failure(Path, err));
  if (!synced) throw EKpError(Failure(Path, syncErr));
}
