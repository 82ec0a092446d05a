/*
 * Keeps the send journal as a text file with one tab-separated line per entry. Add appends one
 * checksummed line through AppendSynced. Entries rereads and parses the whole file on every call,
 * so Contains costs a full read. Remove writes the file anew without the first equal entry. Source
 * and the WhatsApp id are percent-encoded, so a tab or newline inside them cannot split a field or
 * a line.
 */
#include "SendJournal.h"

#include <QFile>
#include <QSaveFile>
#include <QUrl>

#include "data/Errors.h"
#include "dispatch/JournalLine.h"

namespace {

// A line carries a checksum of itself: a fragment cut inside the WhatsApp id would otherwise
// replay a wrong record.
QByteArray Line(const TSendJournal::TEntry& e) {
  QByteArray body = QUrl::toPercentEncoding(e.Source) + '\t' + QByteArray::number(e.ID) + '\t' +
                    char(e.Outcome) + '\t' + QUrl::toPercentEncoding(e.IdWhatsApp);
  // "3": with the time of the send, in milliseconds since the epoch (UTC).
  if (e.Quando.isValid())
    return ChecksummedLine("3\t" + body + '\t' + QByteArray::number(e.Quando.toMSecsSinceEpoch()));
  return ChecksummedLine("2\t" + body);
}

// Fills e and returns false for any line that is not a well-formed record of version 1, 2 or 3; e
// may be partly filled when it fails.
bool Parse(const QByteArray& line, TSendJournal::TEntry& e) {
  QList<QByteArray> f;
  if (line.startsWith("2\t") || line.startsWith("3\t")) {
    const std::optional<QByteArray> body = CheckedBody(line);
    if (!body) return false;
    f = body->split('\t');
    // A version 2 body splits into tag, source, ID, outcome and id (5 fields); version 3 adds the
    // milliseconds (6). The time is taken and dropped, so both go on with 5 fields.
    if (f.size() != (line.startsWith("3\t") ? 6 : 5)) return false;
    if (f.size() == 6) {
      bool ok = false;
      const qint64 ms = f[5].toLongLong(&ok);
      if (!ok) return false;
      e.Quando = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
      f.removeLast();
    }
  } else {
    // "1": written by earlier versions, without a checksum, the WhatsApp id optional.
    f = line.split('\t');
    // Version 1 has 4 fields when the WhatsApp id is missing, 5 when present.
    if (f.value(0) != "1" || (f.size() != 4 && f.size() != 5)) return false;
  }
  if (f[3].size() != 1) return false;
  bool ok = false;
  e.ID = f[2].toInt(&ok);
  if (!ok) return false;
  const char o = f[3][0];
  if (o != TSendJournal::joMarcarProcessado && o != TSendJournal::joDeletar) return false;
  e.Outcome = TSendJournal::TOutcome(o);
  e.Source = QUrl::fromPercentEncoding(f[1]);
  // Only a version 1 line without an id has 4 fields here, and it gets an empty id.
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
  // A missing or unopenable file reads as no entries.
  if (!f.open(QIODevice::ReadOnly)) return r;
  for (const QByteArray& line : CompleteLines(f.readAll())) {
    TEntry e;
    if (Parse(line, e)) r.push_back(e);
  }
  return r;
}

bool TSendJournal::Contains(const QString& Source, int ID) const {
  for (const TEntry& e : Entries())
    if (e.ID == ID && e.Source == Source) return true;
  return false;
}

void TSendJournal::Add(const TEntry& Entry) { AppendSynced(FPath, Line(Entry)); }

void TSendJournal::Remove(const TEntry& Entry) {
  std::vector<TEntry> all = Entries();
  bool removed = false;
  QByteArray out;
  for (const TEntry& e : all) {
    // Equality ignores Quando, so an entry matches whatever its time. Only the first match goes,
    // and any duplicates stay.
    if (!removed && e == Entry) {
      removed = true;
      continue;
    }
    // Kept entries are written anew through Line, so a version 1 line comes back as a checksummed
    // version 2 line.
    out += Line(e);
  }
  // Nothing matched: the file is left untouched.
  if (!removed) return;
  if (out.isEmpty()) {
    if (!QFile::remove(FPath) && QFile::exists(FPath))
      throw EKpError(Failure(FPath, QStringLiteral("não foi possível apagar o arquivo")));
    return;
  }
  // QSaveFile replaces the file only at commit, so a failed write leaves the old file whole.
  QSaveFile f(FPath);
  if (!f.open(QIODevice::WriteOnly) || f.write(out) != out.size() || !f.commit())
    throw EKpError(Failure(FPath, f.errorString()));
}
