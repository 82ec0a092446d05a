// Entry point of the window program.
#include <malloc.h>

#include <QApplication>

#include "AppInfo.h"
#include "MessageBoxes.h"
#include "Resources.h"
#include "WindowProgram.h"
#include "app/Variaveis.h"

int main(int argc, char* argv[]) {
  // Attachments and media are large and short-lived: from 1 MB on each is a mapping of its
  // own, handed back when freed, rather than raising glibc's threshold and staying resident.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  QApplication app(argc, argv);
  // Whatever the current directory at launch: the folder of the executable itself.
  ApplicationFolder = FolderOfExecutable(QCoreApplication::applicationFilePath());

  InstallQtPortuguese(app);
  KpArt::ApplyOnyxBlueStyle(app);
  QApplication::setApplicationName(QStringLiteral("KroParvolta"));
  QApplication::setApplicationDisplayName(KP_APP_TITLE);
  QApplication::setApplicationVersion(KP_APP_VERSION);
  QApplication::setOrganizationName(QStringLiteral("Kroventaria"));
  QApplication::setWindowIcon(KpArt::ProductIcon());
  QApplication::setFont(KpArt::UiFont(12));
  // Hidden in the notification area the window is not "visible"; closing a message box
  // then must not end the program.
  QApplication::setQuitOnLastWindowClosed(false);

  return RunWindowProgram(DefaultMessageBoxes(), QCoreApplication::arguments());
}
