#include "WindowProgram.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QScreen>
#include <QTimer>

#include "MessageBoxes.h"
#include "PictureBox.h"
#include "SingleInstance.h"
#include "View.FrmMain.h"
#include "app/AppFolder.h"
#include "app/FolderLock.h"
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
                           !Window.lblNumConnected->text().isEmpty();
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

int RunWindowProgram(IMessageBoxes& Boxes, const QStringList& Args) {
  if (const QString refusal =
          RootOnAnotherUsersFolder(ApplicationFolder, QStringLiteral("kroparvolta"));
      !refusal.isEmpty()) {
    Boxes.Error(nullptr, refusal, QMessageBox::Ok);
    return 2;
  }
  // A first start of an installed program: its folder in the user's data folder.
  if (QString why; !MakeApplicationFolder(ApplicationFolder, why)) {
    Boxes.Error(nullptr, why, QMessageBox::Ok);
    return 2;
  }
  // First of all: Config.ini, the journal and the browser profile belong to one process.
  TFolderLock folderLock;
  if (QString why; !folderLock.Acquire(ApplicationFolder, QStringLiteral("kroparvolta"), why)) {
    // Another window on this folder comes forward (usually from the tray); this one ends.
    if (BringRunningForward(ApplicationFolder)) return 0;
    Boxes.Error(nullptr, why, QMessageBox::Ok);
    return 3;
  }

  QString errorMsg;
  std::unique_ptr<TInject> inject = CreateInject(ApplicationFolder, errorMsg);
  const auto failed = [&Boxes, &errorMsg] {
    if (errorMsg.isEmpty())
      errorMsg = QStringLiteral("Não foi possível iniciar o componente do WhatsApp.");
    Boxes.Error(nullptr, errorMsg, QMessageBox::Ok);
    return 0;
  };
  if (!inject) return failed();

  TFrmMainOptions options;
  options.Boxes = &Boxes;
  TFrmMain window(std::move(inject), options);
  // Started once the core has subscribed: the browser engine raises events from its own
  // thread as soon as its page is up.
  if (!window.Inject()->StartMainProcess(errorMsg)) return failed();
  if (window.EncerramentoSolicitado()) return 0;
  ListenForSecondStarts(ApplicationFolder, &window, [&window] { window.RestaurarAplicao1Click(); });
  window.show();
  if (const qsizetype i = Args.indexOf(QStringLiteral("--screenshot"));
      i > 0 && i + 1 < Args.size())
    ScheduleScreenshots(window, Args.at(i + 1));
  return QApplication::exec();
}
