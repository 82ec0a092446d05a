// Entry point of the window program.
#include <QApplication>
#include <QMessageBox>

#include "AppInfo.h"
#include "MessageBoxes.h"
#include "Resources.h"
#include "View.FrmMain.h"
#include "app/Variaveis.h"
#include "whatsapp/engine/InjectFactory.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  // Whatever the current directory at launch: the folder of the executable itself.
  ApplicationFolder = FolderOfExecutable(QCoreApplication::applicationFilePath());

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

  QString errorMsg;
  std::unique_ptr<TInject> inject = CreateInject(ApplicationFolder, errorMsg);
  if (!inject || !inject->StartMainProcess(errorMsg)) {
    DefaultMessageBoxes().Error(nullptr, errorMsg, QMessageBox::Ok);
    return 0;
  }

  TFrmMain window(std::move(inject));
  if (window.EncerramentoSolicitado()) return 0;
  window.show();
  return app.exec();
}
