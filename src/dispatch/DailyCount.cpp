/*
 * Keeps this instance's count of messages sent today. It is loaded lazily from a one-line file on
 * the first Today or Add, and the file is rewritten whole after each Add. Both public calls take
 * the mutex before Read, so the load happens once and counts from several threads do not
 * interleave.
 */
#include "DailyCount.h"

#include <QFile>
#include <QSaveFile>

#include "data/Errors.h"

TDailyCount::TDailyCount(QString Path) : FPath(std::move(Path)) {}

void TDailyCount::Read() {
  // FRead is set before any early return, so a missing or malformed file is not tried again; the
  // count then starts from zero.
  if (FRead) return;
  FRead = true;
  if (FPath.isEmpty()) return;
  QFile f(FPath);
  if (!f.open(QIODevice::ReadOnly)) return;
  // "yyyy-MM-dd count"; anything else counts as no message sent yet.
  const QList<QByteArray> parts = f.readLine(64).trimmed().split(' ');
  if (parts.size() != 2) return;
  bool ok = false;
  const int count = parts[1].toInt(&ok);
  const QDate dia = QDate::fromString(QString::fromLatin1(parts[0]), Qt::ISODate);
  if (!ok || count < 0 || !dia.isValid()) return;
  FDia = dia;
  FCount = count;
}

int TDailyCount::Today(const QDate& Hoje) {
  std::lock_guard<std::mutex> guard(FLock);
  Read();
  return FDia == Hoje ? FCount : 0;
}

void TDailyCount::Add(const QDate& Hoje) {
  std::lock_guard<std::mutex> guard(FLock);
  Read();
  // A stored day other than Hoje restarts the count, e.g. yesterday with 37 becomes today with 1.
  if (FDia != Hoje) {
    FDia = Hoje;
    FCount = 0;
  }
  ++FCount;
  if (FPath.isEmpty()) return;
  QSaveFile f(FPath);
  const QByteArray line =
      FDia.toString(Qt::ISODate).toLatin1() + ' ' + QByteArray::number(FCount) + '\n';
  if (!f.open(QIODevice::WriteOnly) || f.write(line) != line.size() || !f.commit())
    throw EKpError(QStringLiteral("Falha ao gravar %1: %2").arg(FPath, f.errorString()));
}
