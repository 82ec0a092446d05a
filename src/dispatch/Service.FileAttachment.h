#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Writes one attachment's bytes into the staging folder under the attachment's own file
// name, so that the session service can send it from disk, and deletes it again when told.
// Remembers every file written and not yet cleaned up, and deletes those on destruction.
//
// Used by one dispatch cycle at a time; the destructor must not run during a cycle.
class TFileAttachmentService {
 public:
  // TempPath: the staging folder; created with the first attachment, not here.
  explicit TFileAttachmentService(const QString& TempPath);
  virtual ~TFileAttachmentService();

  TFileAttachmentService(const TFileAttachmentService&) = delete;
  TFileAttachmentService& operator=(const TFileAttachmentService&) = delete;

  // The staged file's full path, or empty when there are no bytes or no usable file name
  // (nothing is then written). Raises EKpError with the file system's message when the
  // folder or the file cannot be created or written.
  QString ExtractToTemp(const QByteArray& Blob, const QString& NomeArquivo);
  // Deletes the file if it exists (failures ignored) and forgets the first equal entry.
  void CleanupFile(const QString& FilePath);
  // Deletes every file still listed (failures ignored) and empties the list.
  void CleanupAll();

  const QString& TempPath() const { return FTempPath; }
  const QStringList& PendingCleanup() const { return FPendingCleanup; }

  // The name an attachment is staged under: the part after the last '\', '/' or ':'; empty
  // when that is not a plain file name ("", ".", "..", control characters).
  static QString StagedName(const QString& NomeArquivo);

 private:
  void EnsureTempDir();

  QString FTempPath;
  QStringList FPendingCleanup;
};
