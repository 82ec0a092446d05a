/*
 * Stages attachment bytes as files in one folder. ExtractToTemp cuts the given name down to its
 * last path part with StagedName, creates the folder when it is missing, writes the bytes and
 * lists the path. CleanupFile and CleanupAll delete listed files and drop them from the list, and
 * the destructor runs CleanupAll. Two attachments with the same staged name share one path, so the
 * later write replaces the earlier file.
 */
#include "Service.FileAttachment.h"

#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <system_error>

#include "data/Errors.h"

TFileAttachmentService::TFileAttachmentService(const QString& TempPath) : FTempPath(TempPath) {}

TFileAttachmentService::~TFileAttachmentService() { CleanupAll(); }

QString TFileAttachmentService::StagedName(const QString& NomeArquivo) {
  qsizetype cut = -1;
  // Scans from the end: "C:\docs\nota.pdf" gives "nota.pdf" and "a:b" gives "b". With no
  // separator, cut stays -1 and mid(0) keeps the whole name.
  for (qsizetype i = NomeArquivo.size() - 1; i >= 0; --i) {
    const QChar c = NomeArquivo[i];
    if (c == u'\\' || c == u'/' || c == u':') {
      cut = i;
      break;
    }
  }
  const QString name = NomeArquivo.mid(cut + 1);
  // "." and ".." would name the folder itself or its parent, not a file inside it.
  if (name.isEmpty() || name == u"." || name == u"..") return QString();
  for (QChar c : name)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return QString();
  return name;
}

void TFileAttachmentService::EnsureTempDir() {
  // error_code overloads report failures through ec instead of throwing; is_directory is false for
  // a missing path.
  const std::filesystem::path dir(QFile::encodeName(FTempPath).toStdString());
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  ec.clear();
  std::filesystem::create_directories(dir, ec);
  if (ec)
    throw EKpError(QStringLiteral("Não foi possível criar a pasta %1: %2")
                       .arg(FTempPath, QString::fromLocal8Bit(ec.message())));
}

QString TFileAttachmentService::ExtractToTemp(const QByteArray& Blob, const QString& NomeArquivo) {
  if (Blob.isEmpty() || NomeArquivo.isEmpty()) return QString();
  const QString name = StagedName(NomeArquivo);
  if (name.isEmpty()) return QString();

  EnsureTempDir();
  const QString path = FTempPath.endsWith(u'/') ? FTempPath + name : FTempPath + u'/' + name;

  QFile f(path);
  // Truncate makes a file left under the same name give way to the new bytes.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
    throw EKpError(
        QStringLiteral("Não foi possível gravar o anexo %1: %2").arg(path, f.errorString()));
  bool ok = f.write(Blob) == Blob.size();
  if (ok) {
    // Checked again after close, since closing can report an error that the write did not.
    f.close();
    ok = f.error() == QFileDevice::NoError;
  }
  if (!ok) {
    const QString error = f.errorString();
    // A half-written file would be sent by nobody and deleted by nobody.
    f.remove();
    throw EKpError(QStringLiteral("Não foi possível gravar o anexo %1: %2").arg(path, error));
  }
  // Listed only after a complete write; a failed file has been removed above and is never listed.
  FPendingCleanup.append(path);
  return path;
}

void TFileAttachmentService::CleanupFile(const QString& FilePath) {
  if (QFileInfo::exists(FilePath)) QFile::remove(FilePath);
  // Forgets only the first equal entry, even when the file was already gone.
  FPendingCleanup.removeOne(FilePath);
}

void TFileAttachmentService::CleanupAll() {
  for (const QString& path : std::as_const(FPendingCleanup))
    if (QFileInfo::exists(path)) QFile::remove(path);
  FPendingCleanup.clear();
}
