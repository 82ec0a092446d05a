// Entry point of the window program.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include "AppInfo.h"
#include "MessageBoxes.h"
#include "PictureBox.h"
#include "Resources.h"
#include "View.FrmMain.h"
#include "app/Variaveis.h"
#include "uFrmConfigBanco.h"
#include "whatsapp/engine/InjectFactory.h"

namespace {

// For the documentation only: once the first QR code is on screen, saves the window as
// janela.png and the configuration dialog as configuracao.png in Dir, then ends.
void ScheduleScreenshots(TFrmMain& Window, const QString& Dir) {
  QDir().mkpath(Dir);
  auto* poll = new QTimer(&Window);
  poll->setInterval(50);
  QObject::connect(poll, &QTimer::timeout, &Window, [&Window, poll, Dir] {
    const bool qrShown = Window.lblStatusWhatsapp->text() == QLatin1String("Escaneie o QRCode") &&
                         Window.img_Qrcode->Picture().width() < 1024;
    if (!qrShown) return;
    poll->stop();
    Window.grab().save(Dir + QStringLiteral("/janela.png"));
    auto* dialog = new TFrmConfigBanco(&Window);
    dialog->SetController(Window.Controller());
    dialog->setWindowModality(Qt::NonModal);
    dialog->show();
    QTimer::singleShot(300, &Window, [dialog, Dir] {
      dialog->grab().save(Dir + QStringLiteral("/configuracao.png"));
      QCoreApplication::quit();
    });
  });
  poll->start();
}

}  // namespace

int main(int argc, char* argv[]) {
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

  QString errorMsg;
  std::unique_ptr<TInject> inject = CreateInject(ApplicationFolder, errorMsg);
  if (!inject || !inject->StartMainProcess(errorMsg)) {
    if (errorMsg.isEmpty())
      errorMsg = QStringLiteral("Não foi possível iniciar o componente do WhatsApp.");
    DefaultMessageBoxes().Error(nullptr, errorMsg, QMessageBox::Ok);
    return 0;
  }

  TFrmMain window(std::move(inject));
  if (window.EncerramentoSolicitado()) return 0;
  window.show();
  const QStringList args = QCoreApplication::arguments();
  if (const qsizetype i = args.indexOf(QStringLiteral("--screenshot"));
      i > 0 && i + 1 < args.size())
    ScheduleScreenshots(window, args.at(i + 1));
  return app.exec();
}
