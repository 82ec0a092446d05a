#include "ReceiptJournal.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include "data/Errors.h"
#include "dispatch/JournalLine.h"

namespace {

const QByteArray kVersion = "R\t1";
// Rewritten once the file is this much larger than twice what it holds.
constexpr qint64 kSlack = 64 * 1024;

QString Failure(const QString& Path, const QString& Why) {
  return QStringLiteral("Falha ao gravar %1: %2").arg(Path, Why);
}

}  // namespace

TReceiptJournal::TReceiptJournal(const QString& APath)
    : FPath(APath), FMediaDir(APath + QStringLiteral("-midia")) {}

QString TReceiptJournal::MediaPath(uint64_t Seq) const {
  return QDir(FMediaDir).filePath(QString::number(Seq));
}

std::vector<TReceiptJournal::TEntry> TReceiptJournal::Load() {
  FLive.clear();
  FLiveBytes = 0;
  FFileBytes = 0;
  std::map<uint64_t, bool> media;
  QByteArray all;
  {
    // Closed before the rewrite below: on Windows a file still open (Qt's handles do not share
    // deletion) cannot be replaced.
    QFile f(FPath);
    if (f.open(QIODevice::ReadOnly)) {
      all = f.readAll();
    } else if (f.exists()) {
      // Read as empty, the rewrite below would delete what it holds.
      throw EKpError(QStringLiteral("Falha ao ler %1: %2").arg(FPath, f.errorString()));
    }
  }
  if (!all.isEmpty()) {
    QList<QByteArray> lines = CompleteLines(all);
    // A last line without its end whose checksum holds was written whole.
    if (!all.endsWith('\n')) lines.append(all.mid(all.lastIndexOf('\n') + 1));
    for (qsizetype i = 0; i < lines.size(); ++i) {
      const std::optional<QByteArray> body = CheckedBody(lines[i]);
      if (!body) continue;  // cut short or damaged: never an item
      const QList<QByteArray> f3 = body->split('\t');
      // A later version's file is not ours to read (nor to rewrite).
      if (f3[0] == "R" && *body != kVersion)
        throw EKpError(
            QStringLiteral("%1 foi gravado por uma versão mais nova do programa.").arg(FPath));
      bool ok = false;
      const uint64_t seq = f3.value(1).toULongLong(&ok);
      if (!ok || seq == 0) continue;
      FNext = std::max(FNext, seq + 1);
      if (f3[0] == "A" && f3.size() == 4 && (f3[2] == "0" || f3[2] == "1")) {
        FLive[seq] = lines[i] + '\n';
        media[seq] = f3[2] == "1";
      } else if (f3[0] == "D" && f3.size() == 2) {
        FLive.erase(seq);
      }
    }
  }
  std::vector<TEntry> items;
  for (const auto& [seq, line] : FLive) {
    const QList<QByteArray> f3 = CheckedBody(line.chopped(1))->split('\t');
    items.push_back({seq, f3[3], media[seq]});
    FLiveBytes += line.size();
  }
  // Media whose item is done (the line saying so written, the file not yet removed).
  const QStringList files = QDir(FMediaDir).entryList(QDir::Files);
  for (const QString& name : files)
    if (!FLive.count(name.toULongLong())) QFile::remove(QDir(FMediaDir).filePath(name));
  Rewrite();
  return items;
}

uint64_t TReceiptJournal::Add(const QByteArray& Json, const QByteArray& Media, bool Sync) {
  const uint64_t seq = FNext++;
  if (!Media.isEmpty()) {
    if (!QDir().mkpath(FMediaDir))
      throw EKpError(Failure(FMediaDir, QStringLiteral("não foi possível criar a pasta")));
    QFile::setPermissions(FMediaDir,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QSaveFile m(MediaPath(seq));
    if (!m.open(QIODevice::WriteOnly) ||
        !m.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        m.write(Media) != Media.size() || !m.commit())
      throw EKpError(Failure(MediaPath(seq), m.errorString()));
  }
  const QByteArray line = ChecksummedLine("A\t" + QByteArray::number(seq) + '\t' +
                                          (Media.isEmpty() ? "0" : "1") + '\t' + Json);
  FLive[seq] = line;
  FLiveBytes += line.size();
  FWaiting += line;
  if (Sync) Flush();
  return seq;
}

void TReceiptJournal::Flush() {
  if (FWaiting.isEmpty()) return;
  const QByteArray out = FFileBytes == 0 ? ChecksummedLine(kVersion) + FWaiting : FWaiting;
  AppendSynced(FPath, out);
  FFileBytes += out.size();
  FWaiting.clear();
}

void TReceiptJournal::Done(uint64_t Seq, bool Sync) {
  const auto it = FLive.find(Seq);
  if (it == FLive.end()) return;
  FLiveBytes -= it->second.size();
  FLive.erase(it);
  if (FLive.empty() || FFileBytes + FWaiting.size() > 2 * FLiveBytes + kSlack) {
    Rewrite();
  } else {
    FWaiting += ChecksummedLine("D\t" + QByteArray::number(Seq));
    if (Sync) Flush();
  }
  QFile::remove(MediaPath(Seq));
}

QByteArray TReceiptJournal::Media(uint64_t Seq) const {
  QFile f(MediaPath(Seq));
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  return f.readAll();
}

void TReceiptJournal::Rewrite() {
  FWaiting.clear();  // what it adds is among the live lines, what it ends is not
  if (FLive.empty()) {
    if (!QFile::remove(FPath) && QFile::exists(FPath))
      throw EKpError(Failure(FPath, QStringLiteral("não foi possível apagar o arquivo")));
    FFileBytes = 0;
    return;
  }
  QByteArray all = ChecksummedLine(kVersion);
  for (const auto& [seq, line] : FLive) all += line;
  QSaveFile f(FPath);
  if (!f.open(QIODevice::WriteOnly) ||
      !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
      f.write(all) != all.size() || !f.commit())
    throw EKpError(Failure(FPath, f.errorString()));
  FFileBytes = all.size();
}
