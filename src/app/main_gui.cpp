// Entry point of the window program.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include "AppInfo.h"
#include "MessageBoxes.h"
#include "Resources.h"
#include "View.FrmMain.h"
#include "app/Variaveis.h"
#include "uFrmConfigBanco.h"
#include "whatsapp/engine/InjectFactory.h"

namespace {

// For the documentation only: once WhatsApp is connected, brings the window back from the
// notification area and saves it as janela.png, then opens the configuration dialog and
// saves it with its window-manager frame as configuracao.png in Dir, then ends.
void ScheduleScreenshots(TFrmMain& Window, const QString& Dir) {
  QDir().mkpath(Dir);
  auto* poll = new QTimer(&Window);
  poll->setInterval(100);
  QObject::connect(poll, &QTimer::timeout, &Window, [&Window, poll, Dir] {
    const bool connected = Window.tmr_enviarMensagens->isActive() &&
                           Window.lblStatusWhatsapp->text() == "ONLINE" &&
                           Window.lblNumConnected->text() != QLatin1String("N° Unknown");
    if (!connected) return;
    poll->stop();
    Window.RestaurarAplicao1Click();
    QTimer::singleShot(800, &Window, [&Window, Dir] {
      Window.grab().save(Dir + QStringLiteral("/janela.png"));
      auto* dialog = new TFrmConfigBanco(&Window);
      dialog->SetController(Window.Controller());
      dialog->setWindowModality(Qt::NonModal);
      dialog->show();
      QTimer::singleShot(1500, &Window, [&Window, dialog, Dir] {
        // The frame too, so that the picture shows the dialog whole as the operator sees it.
        const QRect f = dialog->frameGeometry();
        QScreen* s = dialog->screen();
        const QPixmap shot = s->grabWindow(0, f.x() - s->geometry().x(), f.y() - s->geometry().y(),
                                           f.width(), f.height());
        shot.save(Dir + QStringLiteral("/configuracao.png"));
        Window.SairdaAplicao1Click();
      });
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
