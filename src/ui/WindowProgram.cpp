#include "WindowProgram.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTimer>

#include "MessageBoxes.h"
#include "PictureBox.h"
#include "View.FrmMain.h"
#include "app/FolderLock.h"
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

int RunWindowProgram(IMessageBoxes& Boxes, const QStringList& Args) {
  // First of all: Config.ini, the journal and the browser profile belong to one process.
  TFolderLock folderLock;
  if (QString why; !folderLock.Acquire(ApplicationFolder, QStringLiteral("kroparvolta"), why)) {
    Boxes.Error(nullptr, why, QMessageBox::Ok);
    return 3;
  }

  QString errorMsg;
  std::unique_ptr<TInject> inject = CreateInject(ApplicationFolder, errorMsg);
  if (!inject || !inject->StartMainProcess(errorMsg)) {
    if (errorMsg.isEmpty())
      errorMsg = QStringLiteral("Não foi possível iniciar o componente do WhatsApp.");
    Boxes.Error(nullptr, errorMsg, QMessageBox::Ok);
    return 0;
  }

  TFrmMainOptions options;
  options.Boxes = &Boxes;
  TFrmMain window(std::move(inject), options);
  if (window.EncerramentoSolicitado()) return 0;
  window.show();
  if (const qsizetype i = Args.indexOf(QStringLiteral("--screenshot"));
      i > 0 && i + 1 < Args.size())
    ScheduleScreenshots(window, Args.at(i + 1));
  return QApplication::exec();
}
