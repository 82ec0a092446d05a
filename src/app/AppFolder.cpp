/*
 * Picks and prepares the folder where the program keeps its data. It uses the executable's folder
 * unless that folder belongs to the system or cannot be written, and otherwise the user's data
 * folder. It creates a missing folder privately, and it refuses a root process working in another
 * user's folder.
 */
#include "AppFolder.h"

#include <QDir>
#include <QFileInfo>

#include "Variaveis.h"
#include "platform/Platform.File.h"
#include "platform/Platform.Folders.h"
#include "platform/Platform.Process.h"

namespace {
// Adds '/' only when it is missing, so "a/b" and "a/b/" both give "a/b/".
QString WithSlash(QString Folder) {
  if (!Folder.endsWith(QLatin1Char('/'))) Folder += QLatin1Char('/');
  return Folder;
}
}  // namespace

bool IsSystemOrReadOnlyFolder(const QString& Folder) {
  // cleanPath drops any trailing slash, so WithSlash puts it back before the platform checks.
  const QString clean = WithSlash(QDir::cleanPath(QDir::fromNativeSeparators(Folder)));
  return platform::IsSystemFolder(clean) || !platform::CanWriteInFolder(clean);
}

QString DefaultApplicationFolder(const QString& ExecutablePath) {
  const QString beside = FolderOfExecutable(ExecutablePath);
  if (!IsSystemOrReadOnlyFolder(beside)) return beside;
  return WithSlash(QDir::fromNativeSeparators(platform::UserDataFolder()));
}

bool MakeApplicationFolder(const QString& Folder, QString& ErrorMsg) {
  ErrorMsg.clear();
  // An existing directory is accepted as it is; its permissions are not checked.
  if (QFileInfo(Folder).isDir()) return true;
  // The parents as any folder of the user's; the folder itself for the user only (it holds
  // the WhatsApp session).
  const QString clean = QDir::cleanPath(Folder);
  platform::TFileError err;
  if (QDir().mkpath(QFileInfo(clean).absolutePath()) && platform::MakePrivateFolder(clean, err))
    return true;
  // When mkpath fails, MakePrivateFolder is never called and err stays empty, so the message
  // blames the parent folder.
  if (err.Text.isEmpty()) err.Text = QStringLiteral("a pasta acima dela não pôde ser criada");
  ErrorMsg = QStringLiteral("Não foi possível criar a pasta %1: %2")
                 .arg(QDir::toNativeSeparators(clean), err.Text);
  return false;
}

QString RootOnAnotherUsersFolder(const QString& Folder, const QString& Command) {
  // Returns empty unless the process is root and another user owns the folder.
  if (!platform::IsSuperUser()) return {};
  const QString owner = platform::OwnerIfOtherUser(Folder);
  if (owner.isEmpty()) return {};
  return QStringLiteral(
             "A pasta %1 pertence ao usuário %2: como root, o programa gravaria nela arquivos "
             "que %2 não conseguiria mais ler. Rode-o como %2:\n  runuser -u %2 -- %3")
      .arg(QDir::cleanPath(Folder), owner, Command);
}
