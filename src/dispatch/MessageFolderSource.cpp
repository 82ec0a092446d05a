/*
 * Serves the drop folder through the TMessageSource interface. GetPendentes snapshots the folder's
 * .ini entries into FRows and returns rows holding only IDs, each one more than its index. Ler,
 * JournalName, Remove and the marking calls look rows up by that ID, so IDs hold only until the
 * next GetPendentes replaces FRows. Ler stores the file's state, which Remove compares before
 * deleting.
 */
#include "MessageFolderSource.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include "platform/Platform.File.h"

TMessageFolderSource::TMessageFolderSource(const QString& AFolder) : FFolder(AFolder) {}

TMessageSource::TCan TMessageFolderSource::Can() const {
  TCan can;
  can.CountsAttempts = false;
  return can;
}

bool TMessageFolderSource::Exists() const {
  return !FFolder.isEmpty() && QFileInfo(FFolder).isDir();
}

bool TMessageFolderSource::CanList() const { return platform::CanListFolder(FFolder); }

std::vector<TMessageModel> TMessageFolderSource::GetPendentes(int) {
  FRows.clear();
  // "*.ini" by hand: a name filter is a regular expression, and the MinGW runtime crashes
  // when a thread that used one ends (Windows).
  const QDir dir(FFolder);
  for (const QFileInfo& f : dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Unsorted))
    if (f.fileName().endsWith(QLatin1String(".ini"), Qt::CaseInsensitive))
      FRows.push_back({f, {}, {}});
  std::vector<TMessageModel> rows(FRows.size());
  // IDs start at 1; each lookup subtracts 1, and at() throws for an ID outside the last listing.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].ID = int32_t(i + 1);
  return rows;
}

void TMessageFolderSource::Ler(TMessageModel& Row) {
  TRow& r = FRows.at(size_t(Row.ID - 1));
  r.Message = ReadMessageFile(r.Info.filePath(), &r.State);
  Row.Destino = r.Message.Destino;
  Row.Texto = r.Message.Texto;
  Row.NomeArquivo = r.Message.Arquivo;
  Row.EnviarApos = r.Message.EnviarApos;
  Row.EnviarAte = r.Message.EnviarAte;
}

QString TMessageFolderSource::JournalName(int ID) const {
  const TRow& r = FRows.at(size_t(ID - 1));
  const TMessageFile& m = r.Message;
  // U+0000 separates the fields, so text moved between them changes the hash, e.g. Destino "ab"
  // with Texto "c" differs from "a" with "bc".
  const QByteArray message = (m.Destino + QChar(0) + m.Texto + QChar(0) + m.Arquivo).toUtf8();
  return QStringLiteral("INI|%1|%2")
      .arg(r.Info.filePath(),
           QString::fromLatin1(
               QCryptographicHash::hash(message, QCryptographicHash::Sha256).toHex()));
}

TMessageFolderSource::TRemoval TMessageFolderSource::Remove(int ID, QString* Why) {
  const TRow& r = FRows.at(size_t(ID - 1));
  const QString path = r.Info.filePath();
  // Relies on the state Ler stored for this ID, so Ler must come first.
  if (!IsSameMessageFile(path, r.State)) return rmReplaced;
  QFile removal(path);
  // A file that is already gone when removal fails counts as removed.
  if (removal.remove() || !QFileInfo::exists(path)) return rmRemoved;
  if (Why) *Why = removal.errorString();
  return rmFailed;
}

void TMessageFolderSource::MarcarProcessado(int ID, const QString&, const QDateTime&) {
  Deletar(ID);
}

void TMessageFolderSource::Deletar(int ID) {
  QString why;
  // rmReplaced raises nothing: the new file stays for a later cycle.
  if (Remove(ID, &why) == rmFailed)
    throw EKpError(QStringLiteral("Não foi possível apagar o arquivo INI \"%1\": %2")
                       .arg(File(ID).fileName(), why));
}

QString TMessageFolderSource::SharedRefusal() const {
  return QStringLiteral("Várias instâncias ([Instancia] Nome em Config.ini) exigem um banco SQL; "
                        "a pasta INI não é enviada enquanto o nome estiver definido.");
}
