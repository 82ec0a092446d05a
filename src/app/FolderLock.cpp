#include "FolderLock.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/Platform.Process.h"

namespace {

// "1234 kroparvolta-service" as the holder wrote it; empty when it could not be read.
QString HolderOf(platform::TFile& File) {
  char buf[256];
  const int64_t n = File.ReadAt(buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  const QString text = QString::fromUtf8(buf, qsizetype(n)).trimmed();
  const qsizetype space = text.indexOf(QLatin1Char(' '));
  bool ok = false;
  const long pid = text.left(space).toLong(&ok);
  if (!ok || pid <= 0) return {};
  if (space < 0) return QStringLiteral("processo %1").arg(pid);
  return QStringLiteral("%1, processo %2").arg(text.mid(space + 1)).arg(pid);
}

}  // namespace

TFolderLock::~TFolderLock() = default;

bool TFolderLock::Acquire(const QString& Folder, const QString& ProgramName, QString& ErrorMsg) {
  ErrorMsg.clear();
  if (FFile.IsOpen()) return true;
  const QString folder = QDir::toNativeSeparators(QDir::cleanPath(Folder));
  const QString path = QDir(Folder).filePath(LockFileName());
  // The handle is not inherited: a browser started by us must not keep the folder after we
  // are gone.
  platform::TFile file;
  if (!file.Open(path,
                 platform::TFile::ForRead | platform::TFile::ForWrite | platform::TFile::Create)) {
    // A lock file someone else made is still lockable read-only; when there is none, the
    // reason is the first refusal (a folder we may not write), not the retry's ENOENT.
    const platform::TFileError refused = file.Error();
    if ((refused.Code != EACCES && refused.Code != EROFS) ||
        !file.Open(path, platform::TFile::ForRead)) {
      ErrorMsg = QStringLiteral("Não foi possível reservar a pasta %1 (%2): %3")
                     .arg(folder, LockFileName(), refused.Text);
      return false;
    }
  }
  const platform::TFile::TLock rc = file.TryLock(true);
  if (rc != platform::TFile::TLock::Locked) {
    QString holder;
    // The holder writes its name just after it takes the lock: give it a moment to do so.
    for (int i = 0; rc == platform::TFile::TLock::Busy && i < 100 && holder.isEmpty(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      holder = HolderOf(file);
    }
    if (rc != platform::TFile::TLock::Busy) {
      ErrorMsg = QStringLiteral("Não foi possível reservar a pasta %1 (%2): %3")
                     .arg(folder, LockFileName(), file.Error().Text);
      return false;
    }
    ErrorMsg =
        QStringLiteral(
            "A pasta %1 já está em uso por outro KroParvolta (%2). Só um "
            "programa pode enviar a partir de cada pasta.")
            .arg(folder, holder.isEmpty() ? QStringLiteral("processo desconhecido") : holder);
    return false;
  }
  // Who holds the folder, for the message of a refused start; best effort.
  const QByteArray who =
      QByteArray::number(qint64(platform::CurrentProcessId())) + ' ' + ProgramName.toUtf8() + '\n';
  if (file.Truncate(0)) file.WriteAt(who.constData(), who.size(), 0);
  FFile = std::move(file);
  return true;
}
