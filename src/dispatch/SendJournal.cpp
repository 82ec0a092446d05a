#include "SendJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>
#include <QUrl>
#include <cerrno>
#include <cstring>

#include "data/Errors.h"

namespace {

// A line carries a checksum of itself: a line cut short by a crash, or damaged, never reads as
// an entry (a fragment cut inside the WhatsApp id would otherwise replay a wrong record).
QByteArray Checksum(const QByteArray& Body) {
  return QCryptographicHash::hash(Body, QCryptographicHash::Sha256).toHex().left(8);
}

QByteArray Line(const TSendJournal::TEntry& e) {
  const QByteArray body = "2\t" + QUrl::toPercentEncoding(e.Source) + '\t' +
                          QByteArray::number(e.ID) + '\t' + char(e.Outcome) + '\t' +
                          QUrl::toPercentEncoding(e.IdWhatsApp);
  return body + '\t' + Checksum(body) + '\n';
}

bool Parse(const QByteArray& line, TSendJournal::TEntry& e) {
  QList<QByteArray> f = line.split('\t');
  if (f.value(0) == "2") {
    if (f.size() != 6 || f[5].size() != 8 || Checksum(line.left(line.lastIndexOf('\t'))) != f[5])
      return false;
    f.removeLast();
  } else if (f.value(0) != "1" || (f.size() != 4 && f.size() != 5)) {
    // "1": written by earlier versions, without a checksum, the WhatsApp id optional.
    return false;
  }
  if (f[3].size() != 1) return false;
  bool ok = false;
  e.ID = f[2].toInt(&ok);
  if (!ok) return false;
  const char o = f[3][0];
  if (o != TSendJournal::joMarcarProcessado && o != TSendJournal::joDeletar) return false;
  e.Outcome = TSendJournal::TOutcome(o);
  e.Source = QUrl::fromPercentEncoding(f[1]);
  e.IdWhatsApp = f.size() == 5 ? QUrl::fromPercentEncoding(f[4]) : QString();
  return true;
}

QString Failure(const QString& path, const QString& why) {
  return QStringLiteral("Falha ao gravar %1: %2").arg(path, why);
}

}  // namespace

TSendJournal::TSendJournal(const QString& Path) : FPath(Path) {}

std::vector<TSendJournal::TEntry> TSendJournal::Entries() const {
  std::vector<TEntry> r;
  QFile f(FPath);
  if (!f.open(QIODevice::ReadOnly)) return r;
  const QByteArray all = f.readAll();
  // Only complete lines count: a line without its end was cut short by a crash.
  qsizetype start = 0;
  for (qsizetype nl = all.indexOf('\n'); nl >= 0; nl = all.indexOf('\n', start)) {
    TEntry e;
    if (Parse(all.mid(start, nl - start), e)) r.push_back(e);
    start = nl + 1;
  }
  return r;
}

bool TSendJournal::Contains(const QString& Source, int ID) const {
  for (const TEntry& e : Entries())
    if (e.ID == ID && e.Source == Source) return true;
  return false;
}

void TSendJournal::Add(const TEntry& Entry) {
  const QByteArray name = QFile::encodeName(FPath);
  // Read access too: the last byte is read back to see whether the last line was finished.
  const int fd = open(name.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw EKpError(Failure(FPath, QString::fromLocal8Bit(std::strerror(errno))));
  const QByteArray line = Line(Entry);
  // A line cut short by a crash would be skipped on reading; start on a fresh line then.
  QByteArray out = line;
  const off_t size = lseek(fd, 0, SEEK_END);
  char last = '\n';
  if (size > 0 && pread(fd, &last, 1, size - 1) == 1 && last != '\n') out.prepend('\n');
  const ssize_t written = write(fd, out.constData(), size_t(out.size()));
  const int err = errno;
  const bool synced = written == ssize_t(out.size()) && fsync(fd) == 0;
  const int syncErr = errno;
  close(fd);
  if (written != ssize_t(out.size()))
    throw EKpError(Failure(FPath, QString::fromLocal8Bit(std::strerror(err))));
  if (!synced) throw EKpError(Failure(FPath, QString::fromLocal8Bit(std::strerror(syncErr))));
}

void TSendJournal::Remove(const TEntry& Entry) {
  std::vector<TEntry> all = Entries();
  bool removed = false;
  QByteArray out;
  for (const TEntry& e : all) {
    if (!removed && e == Entry) {
      removed = true;
      continue;
    }
    out += Line(e);
  }
  if (!removed) return;
  if (out.isEmpty()) {
    if (!QFile::remove(FPath) && QFile::exists(FPath))
      throw EKpError(Failure(FPath, QStringLiteral("não foi possível apagar o arquivo")));
    return;
  }
  QSaveFile f(FPath);
  if (!f.open(QIODevice::WriteOnly) || f.write(out) != out.size() || !f.commit())
    throw EKpError(Failure(FPath, f.errorString()));
}
