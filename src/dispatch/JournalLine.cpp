/*
 * Frames journal lines with a short checksum and reads them back. ChecksummedLine builds a line,
 * CompleteLines splits a file's bytes, CheckedBody validates each line, and AppendSynced writes
 * durably.
 */
#include "JournalLine.h"

#include <QCryptographicHash>
#include <QFile>

#include "data/Errors.h"
#include "platform/Platform.File.h"

namespace {

QByteArray Checksum(const QByteArray& Body) {
  // The first 8 hex digits, i.e. 32 bits of the SHA-256.
  return QCryptographicHash::hash(Body, QCryptographicHash::Sha256).toHex().left(8);
}

QString Failure(const QString& path, const platform::TFileError& err) {
  return QStringLiteral("Falha ao gravar %1: %2").arg(path, err.Text);
}

}  // namespace

QByteArray ChecksummedLine(const QByteArray& Body) { return Body + '\t' + Checksum(Body) + '\n'; }

std::optional<QByteArray> CheckedBody(const QByteArray& Line) {
  const qsizetype tab = Line.lastIndexOf('\t');
  // The last tab is the separator, so a body may hold tabs; a tail that is not exactly 8
  // characters is refused before hashing.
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
  platform::TFileError err;
  if (!platform::AppendDurably(Path, Bytes, true, err)) throw EKpError(Failure(Path, err));
}
