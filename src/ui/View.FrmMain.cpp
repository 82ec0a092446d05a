#include "View.FrmMain.h"

#include <QAbstractButton>
#include <QAction>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QScreen>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include "AppInfo.h"
#include "ConsoleLines.h"
#include "MessageBoxes.h"
#include "Notifications.h"
#include "PictureBox.h"
#include "Placement.h"
#include "Resources.h"
#include "app/Controller.Main.h"
#include "app/Variaveis.h"
#include "data/Errors.h"
#include "data/IniFile.h"
#include "data/Model.InstanceConfig.h"
#include "data/Repository.Dialect.h"
#include "uFrmConfigBanco.h"

namespace {

const QColor kLime(0x00, 0xFF, 0x00);
const QColor kRed(0xFF, 0x00, 0x00);
// The button's hint: what a click does, and below it the state that the picture shows.
const QString kHintConnected = QStringLiteral("Desconectar WhatsApp\nEstado: conectado");
const QString kHintDisconnected = QStringLiteral("Conectar WhatsApp\nEstado: desconectado");
// Error lines of the console: red enough to stand out, light enough to read on #141414.
const QColor kErrorLine(0xFF, 0x6B, 0x6B);

// Shows Text cut down to the label's width with "…"; the whole text then is the tooltip.
void SetElidedText(QLabel* l, const QString& Text, Qt::TextElideMode Mode = Qt::ElideRight) {
  const QString shown = l->fontMetrics().elidedText(Text, Mode, l->width());
  l->setText(shown);
  l->setToolTip(shown == Text ? QString() : Text);
}

// The last component of a path, either separator.
QString AfterLastSeparator(const QString& path) {
  const qsizetype i =
      std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  return path.mid(i + 1);
}

}  // namespace

TFrmMain::TFrmMain(std::unique_ptr<TInject> AInject, TFrmMainOptions Options, QWidget* Parent)
    : QWidget(Parent),
      FOptions(std::move(Options)),
      FBoxes(FOptions.Boxes ? FOptions.Boxes : &DefaultMessageBoxes()),
      FInjectOwner(std::move(AInject)),
      Inject1(FInjectOwner.get()) {
  BuildControls();
  FormCreate();
}

TFrmMain::~TFrmMain() { FormDestroy(); }

void TFrmMain::FormCreate() {
  if (!ApplicationFolder.isEmpty()) QDir::setCurrent(ApplicationFolder);
  FHoraInicio = QDateTime::currentDateTime();
  FInstanceName = TInstanceConfig::Load(ApplicationFolder + QStringLiteral("Config.ini")).Nome;
  setWindowFlag(Qt::FramelessWindowHint, true);
  setWindowTitle(KP_APP_TITLE);
  lblTitle->setText(QStringLiteral("KroParvolta"));
  lblStatusWhatsapp->setText(QStringLiteral("Aguardando inicialização..."));
  // No number until WhatsApp gives one.
  lblNumConnected->setText(QString());
  AtualizarImgBotaoWhatsapp(false);

  // The sandbox must never pass for a real account.
  if (Inject1 && Inject1->EngineName().contains(QLatin1String("SANDBOX"), Qt::CaseInsensitive)) {
    lblEngine->setText(QStringLiteral("SANDBOX: conta simulada, nada é enviado ao WhatsApp"));
    lblEngine->setToolTip(QStringLiteral("Os envios são gravados em sandbox/enviadas.jsonl"));
    lblEngine->setVisible(true);
  }

  InicializarController();
}

void TFrmMain::FormDestroy() {
  LogConsole(QStringLiteral("Encerrando aplicação..."), false);
  // Later timer ticks and clicks find no controller; the core stops its timers and the
  // component (owned by it) before its services.
  FController.store(nullptr);
  FControllerOwner.reset();
  FInjectOwner.reset();
  Inject1 = nullptr;
  tmr_enviarMensagens = nullptr;
}

void TFrmMain::Guarded(const std::function<void()>& Fn) {
  // What a handler could not handle is shown, as the operator would expect, and the
  // window goes on.
  try {
    Fn();
  } catch (const std::exception& e) {
    FBoxes->Error(isVisible() ? this : nullptr, ExceptionMessage(e), QMessageBox::Ok);
  }
}

void TFrmMain::RunOnUi(std::function<void()> Fn) {
  if (QThread::currentThread() == thread())
    Fn();
  else
    QMetaObject::invokeMethod(this, std::move(Fn), Qt::QueuedConnection);
}

void TFrmMain::InicializarController() {
  TCoreTimers timers;
  timers.LoginDelayMs = FOptions.LoginDelayMs;
  FControllerOwner =
      std::make_unique<TMainController>(std::move(FInjectOwner), ApplicationFolder, timers);
  TMainController* c = FControllerOwner.get();
  tmr_enviarMensagens = &c->DispatchTimer();
  c->OnLoginRequested = [this] { ExibirImgQrcode(); };
  c->OnDispatchTick = [this] { Guarded([this] { ShowSourceStateOfLastCycle(); }); };
  c->OnLog = [this](const QString& Msg, bool IsError) { OnControllerLog(Msg, IsError); };
  c->OnStatusChanged = [this](TWhatsAppStatus Status, const QString& Descricao) {
    OnControllerStatus(Status, Descricao);
  };
  c->OnQrCode = [this](const QByteArray& Image) { OnControllerQrCode(Image); };
  c->OnConnected = [this](void*) { OnControllerConnected(); };
  c->OnDisconnected = [this](void*) { OnControllerDisconnected(); };
  c->OnNumberChanged = [this](const QString& Number) { OnControllerNumber(Number); };
  FController.store(c);

  LogConsole(QStringLiteral("Sistema iniciado."), false);
  LogConsole(QStringLiteral("Carregando configurações..."), false);
  TestarConexaoInicial();
  if (Inject1) LogConsole(QStringLiteral("Motor do WhatsApp: ") + Inject1->EngineName(), false);
  try {
    AtualizarInfoBanco(c->GetBankConfig());
  } catch (const std::exception& e) {
    LogConsole(ExceptionMessage(e), true);
  }

  if (!FEnding) c->ScheduleLogin();
}

void TFrmMain::TestarConexaoInicial() {
  LogConsole(QStringLiteral("Testando conexão com a fonte de dados..."), false);
  const QString configFile = ApplicationFolder + QStringLiteral("Config.ini");
  bool firstStart = !QFileInfo::exists(configFile);
  while (true) {
    QString errorMsg;
    bool ok = false;
    bool missing = false;
    if (!QFileInfo::exists(configFile)) {
      // Nothing configured yet: the defaults would only produce a driver's error.
      errorMsg = QStringLiteral("Nenhuma fonte de dados foi configurada ainda.");
    } else {
      try {
        ok = FController.load()->TryConnectDB(errorMsg, &missing);
      } catch (const std::exception& e) {
        ok = false;
        errorMsg = ExceptionMessage(e);
      }
    }
    ShowSourceState(ok, errorMsg);
    if (ok) {
      LogConsole(QStringLiteral("Conexão OK! Sistema operacional."), false);
      break;
    }
    if (firstStart) {
      firstStart = false;
      LogConsole(errorMsg, false);
      FBoxes->Info(nullptr, QStringLiteral("Bem-vindo ao KroParvolta!\r\nNenhuma fonte de dados "
                                           "foi configurada ainda.\r\nInforme a seguir de onde "
                                           "vêm as mensagens a enviar."));
      Guarded([this] {
        OpenConfiguration(false);
        AtualizarInfoBanco(FController.load()->GetBankConfig());
      });
      continue;
    }
    LogConsole(QStringLiteral("Falha na conexão: ") + errorMsg, true);
    // Here "No" is the answer that ends the program: Enter configures.
    const QString question =
        missing ? QStringLiteral("Fonte de dados não encontrada!\r\n") + errorMsg +
                      QStringLiteral("\r\nDeseja configurar agora? A configuração pode criá-la.")
                : QStringLiteral("Não foi possível conectar!\r\nErro: ") + errorMsg +
                      QStringLiteral("\r\nDeseja configurar agora?");
    const auto answer =
        FBoxes->Error(nullptr, question, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer != QMessageBox::Yes) {
      EndApplication();
      break;
    }
    // The loop itself tries the new settings next.
    Guarded([this, missing, errorMsg] {
      OpenConfiguration(false, missing ? errorMsg : QString());
      AtualizarInfoBanco(FController.load()->GetBankConfig());
    });
  }
}

void TFrmMain::AtualizarInfoBanco(const TBankConfig& Config) {
  const QString D = Config.DriverID.toUpper();
  SetElidedText(lblInfoDriver, QStringLiteral("DRIVER: ") + D);
  const TSourceKind kind = SourceKindOf(D);
  const TSqlDialect* dialect = SqlDialectOf(D);
  if (kind == TSourceKind::SqlFile) {
    // A local file: no server, no port.
    SetElidedText(lblInfoHost, QStringLiteral("MODO: ARQUIVO LOCAL"));
    lblInfoPorta->setText(QString());
    lblInfoPorta->setToolTip(QString());
    SetElidedText(lblInfoDatabase, QStringLiteral("DB: ") + AfterLastSeparator(Config.Database));
  } else if (kind != TSourceKind::MessageFolder && kind != TSourceKind::TableFile) {
    SetElidedText(lblInfoHost, QStringLiteral("HOST: ") + Config.Server);
    SetElidedText(lblInfoPorta, QStringLiteral("PORTA: ") + QString::number(Config.Port));
    if (dialect && dialect->PathDatabase)
      SetElidedText(lblInfoDatabase, QStringLiteral("DB: ") + AfterLastSeparator(Config.Database));
    else
      SetElidedText(lblInfoDatabase, QStringLiteral("DB: ") + Config.Database, Qt::ElideMiddle);
  } else {
    // A folder: of message files, or of the dBase or Paradox table.
    SetElidedText(lblInfoHost, QStringLiteral("MODO: ARQUIVO"));
    lblInfoPorta->setText(QString());
    lblInfoPorta->setToolTip(QString());
    QString folder = Config.Database;
    if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\'))) folder.chop(1);
    SetElidedText(lblInfoDatabase, QStringLiteral("PASTA: ") + AfterLastSeparator(folder));
  }
  // The whole path, also when the line shows only its last part.
  lblInfoDatabase->setToolTip(Config.Database);
  lblTempoExecucao->setText(FHoraInicio.toString(QStringLiteral("dd/MM/yyyy HH:mm")));
}

void TFrmMain::LogConsole(const QString& Msg, bool IsError) {
  RunOnUi([this, Msg, IsError] {
    // The line the core's panel keeps, which the operator's page shows as well.
    TMainController* c = Controller();
    const QString line =
        c ? c->Panel().AddLine(Msg, IsError, FInstanceName)
          : TPanelState::ConsoleLine(QTime::currentTime(), Msg, IsError, FInstanceName);
    const QString text = Msg;
    const bool separator = !text.isEmpty() && text.count(QLatin1Char('-')) == text.size();
    QTextCharFormat format;
    format.setForeground(IsError ? kErrorLine : kLime);
    QTextCursor cursor(memLog->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock();
    cursor.insertText(line, format);
    if (separator) {
      // Its full length is kept, so that it can be fitted again whenever the width changes.
      cursor.block().setUserState(int(text.size()));
      FitSeparator(memLog, cursor.block());
    }
    memLog->verticalScrollBar()->setValue(memLog->verticalScrollBar()->maximum());
  });
}

void TFrmMain::OnControllerLog(const QString& Msg, bool IsError) {
  LogConsole(Msg, IsError);
  RunOnUi([this, Msg, IsError] { SourceStateFromLine(Msg, IsError); });
}

void TFrmMain::SourceStateFromLine(const QString& Msg, bool IsError) {
  // The dispatch cycle says whether it could read the data source only in its lines.
  static const QStringList kFailures = {QStringLiteral("Erro no processamento da fila: "),
                                      QStringLiteral("Erro ao consultar mensagens pendentes: "),
                                      QStringLiteral("Pasta INI não encontrada: ")};
  static const QStringList kReads = {QStringLiteral(" mensagem(ns) pendente(s)."),
                                        QStringLiteral(" arquivo(s) INI encontrado(s).")};
  if (IsError) {
    for (const QString& f : kFailures)
      if (Msg.startsWith(f)) return ShowSourceState(false, Msg.mid(f.size()));
  } else {
    for (const QString& l : kReads)
      if (Msg.endsWith(l)) return ShowSourceState(true, QString());
  }
}

void TFrmMain::ShowSourceState(bool Ok, const QString& Detalhe) {
  lblStatusBanco->setText(Ok ? QStringLiteral("BANCO: OK") : QStringLiteral("BANCO: FALHA"));
  SetTextColor(lblStatusBanco, Ok ? kLime : kRed);
  lblStatusBanco->setToolTip(Ok ? QStringLiteral("Fonte de dados respondendo.")
                                : QStringLiteral("Fonte de dados com falha: ") + Detalhe);
  FSourceOk = Ok;
  FSourceFailure = Ok ? QString() : Detalhe;
  // A new failure is worth a balloon again.
  if (Ok) FSourceFailureTold = false;
  UpdateTray();
  // Said at once when the window sits in the tray; otherwise when it goes there.
  if (!Ok && !FSourceFailureTold && TrayIcon1->isVisible()) {
    FSourceFailureTold = true;
    ExibirBalao(QStringLiteral("A fonte de dados está com falha e nada será enviado: ") + Detalhe);
  }
}

void TFrmMain::UpdateTray() {
  TrayIcon1->setIcon(KpArt::ProductIcon(!FSourceOk));
  TrayIcon1->setToolTip(FSourceOk ? KP_APP_TITLE
                                 : KP_APP_TITLE + QStringLiteral("\nFonte de dados com falha: ") +
                                       FSourceFailure);
}

void TFrmMain::OnControllerStatus(TWhatsAppStatus Status, const QString& Descricao) {
  RunOnUi([this, Status, Descricao] {
    lblStatusWhatsapp->setText(Descricao);
    QColor color = Qt::white;
    if (Status == wasOnline)
      color = kLime;
    else if (Status == wasOffline || Status == wasTimeout)
      color = kRed;
    SetTextColor(lblStatusWhatsapp, color);
  });
}

void TFrmMain::OnControllerQrCode(const QByteArray& QrCodeImage) {
  RunOnUi([this, QrCodeImage] {
    QImage image;
    if (!image.loadFromData(QrCodeImage, "PNG")) {
      FBoxes->Error(this, QStringLiteral("O QR Code recebido não é uma imagem PNG válida."),
                    QMessageBox::Ok);
      return;
    }
    img_Qrcode->SetPicture(image);
    ExibirImgQrcode();
  });
}

void TFrmMain::ExibirImgQrcode() {
  RunOnUi([this] {
    img_Qrcode->setVisible(true);
    pnlQrCodeContainer->setVisible(true);
    lblStatusWhatsapp->setText(QStringLiteral("Escaneie o QRCode"));
  });
}

void TFrmMain::OnControllerConnected() {
  RunOnUi([this] {
    AtualizarImgBotaoWhatsapp(true);
    ExibirImgFundo(true);
    LogConsole(QStringLiteral("WHATSAPP CONECTADO!"), false);
    MinimizarParaBandeja();
  });
}

void TFrmMain::OnControllerDisconnected() {
  RunOnUi([this] { AtualizarImgBotaoWhatsapp(false); });
}

void TFrmMain::OnControllerNumber(const QString& Number) {
  RunOnUi([this, Number] { lblNumConnected->setText(Number); });
}

bool TFrmMain::ConfirmLogout() {
  return FBoxes->Question(isVisible() ? this : nullptr,
                          QStringLiteral("Deseja desconectar a conta do WhatsApp?\r\nO envio de "
                                         "mensagens fica parado até que o QR Code seja "
                                         "escaneado novamente com o celular."),
                          QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

QString TFrmMain::ImgPath(const QString& FileName) const {
  return ApplicationFolder + QStringLiteral("Assets/Img/") + FileName;
}

void TFrmMain::AtualizarImgBotaoWhatsapp(bool Connected) {
  const QString path = ImgPath(Connected ? QStringLiteral("WhatsApp_30px_1.png")
                                         : QStringLiteral("WhatsApp_30px_2.png"));
  QImage image;
  if (QFileInfo::exists(path) && image.load(path))
    imgBtnAutenticarWhatsapp->SetPicture(image);
  else
    // The drawn pictures of the two states differ, so the button always shows the state.
    imgBtnAutenticarWhatsapp->SetPicture(KpArt::MessengerGlyph(Connected).toImage());
  imgBtnAutenticarWhatsapp->setToolTip(Connected ? kHintConnected : kHintDisconnected);
}

void TFrmMain::ExibirImgFundo(bool Show) {
  if (!Show) return;
  QImage image;
  const QString path = ImgPath(QStringLiteral("KroParvoltaFundoBranco.png"));
  if (QFileInfo::exists(path) && image.load(path))
    img_Qrcode->SetPicture(image);
  else
    // A QR code left on screen after the login would ask for a scan that is not needed.
    img_Qrcode->SetPicture(FLogo);
}

void TFrmMain::imgBtnAutenticarWhatsappClick() {
  TMainController* c = FController.load();
  if (!c) return;
  if (c->IsWhatsAppAuthenticated()) {
    // A logout stops the sending until someone scans again with the phone.
    if (!ConfirmLogout()) return;
    LogConsole(QStringLiteral("Solicitando logout..."), false);
    ExibirImgFundo(true);
    lblNumConnected->setText(QString());
    c->LogoutWhatsApp();
  } else {
    c->RequestLogin();
  }
}

void TFrmMain::btnConfigBancoClick() { OpenConfiguration(true); }

void TFrmMain::OpenConfiguration(bool Reconnect, const QString& Missing) {
  TMainController* c = FController.load();
  if (!c) return;
  const TBankConfig before = c->GetBankConfig();
  // A new dialog for each opening, freed on every way out.
  // Owned by the window while it is on screen, so that it opens centred on it.
  auto dialog = std::make_unique<TFrmConfigBanco>(isVisible() ? this : nullptr, FBoxes);
  dialog->setWindowIcon(windowIcon());
  dialog->SetController(c);
  if (!Missing.isEmpty()) dialog->OfferCreation(Missing);
  // The window stays while its dialog is open; a connection meanwhile hides it afterwards.
  ++FOpenDialogs;
  const int result = dialog->exec();
  dialog.reset();
  if (--FOpenDialogs == 0 && FHideAfterDialog) {
    FHideAfterDialog = false;
    if (c->IsWhatsAppAuthenticated()) MinimizarParaBandeja();
  }
  if (result != QDialog::Accepted) return;

  LogConsole(QString(50, QLatin1Char('-')), false);
  LogConsole(QStringLiteral("Configurações de banco atualizadas."), false);
  const TBankConfig after = c->GetBankConfig();
  AtualizarInfoBanco(after);
  if (!Reconnect || after == before) return;

  // The new data source is put to use at once instead of at the next start.
  if (IsMessageFolderKind(after.DriverID)) {
    ShowSourceState(QFileInfo(after.Database).isDir(),
                         QStringLiteral("A pasta dos arquivos INI não existe: ") + after.Database);
    LogConsole(QStringLiteral("Modo arquivo INI configurado."), false);
    return;
  }
  QString errorMsg;
  bool ok = false;
  try {
    ok = c->ReconnectWithConfig(after, errorMsg);
  } catch (const std::exception& e) {
    errorMsg = ExceptionMessage(e);
  }
  ShowSourceState(ok, errorMsg);
  if (ok)
    LogConsole(QStringLiteral("Banco conectado: ") + after.DriverID, false);
  else
    LogConsole(QStringLiteral("Falha na conexão com banco: ") + errorMsg, true);
}

bool TFrmMain::TrayAvailable() const {
  return FOptions.TrayAvailable ? FOptions.TrayAvailable()
                                : QSystemTrayIcon::isSystemTrayAvailable();
}

void TFrmMain::ExibirBalao(const QString& Text) {
  TrayIcon1->setVisible(true);
  if (FOptions.Balloon) return FOptions.Balloon(Text);
  // The desktop's own notifications where it has them; otherwise Qt's balloon, whose
  // colours the style sheet keeps readable.
  if (!NotifyDesktop(KP_APP_TITLE, QStringLiteral("KroParvolta"), Text))
    TrayIcon1->showMessage(QStringLiteral("KroParvolta"), Text, QSystemTrayIcon::Information);
}

void TFrmMain::MinimizarParaBandeja() {
  // Never under the operator's hands: the window goes once its dialog is closed.
  if (FOpenDialogs > 0) {
    FHideAfterDialog = true;
    return;
  }
  if (TrayAvailable()) {
    SavePosition();
    if (!FSourceOk) {
      FSourceFailureTold = true;
      ExibirBalao(QStringLiteral("KroParvolta rodando em segundo plano, mas a fonte de dados "
                                 "está com falha e nada será enviado: ") +
                  FSourceFailure);
    } else {
      ExibirBalao(QStringLiteral("KroParvolta rodando em segundo plano."));
    }
    hide();
    return;
  }
  // Without a notification area a hidden window could not be brought back.
  if (!FNoTrayTold) {
    FNoTrayTold = true;
    LogConsole(
        QStringLiteral(
            "Área de notificação indisponível: a janela será minimizada em vez de ocultada."),
        false);
  }
  if (!isMinimized()) showMinimized();
}

void TFrmMain::RestaurarDaBandeja() {
  TrayIcon1->setVisible(false);
  // Back from the tray or from behind other windows: the operator asked for it.
  if (isVisible() && !isMinimized()) {
    raise();
    activateWindow();
    return;
  }
  show();
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  raise();
  activateWindow();
}

void TFrmMain::btnMinimizarClick() { MinimizarParaBandeja(); }

void TFrmMain::btnFecharClick() {
  if (ConfirmEnd()) EndApplication();
}

bool TFrmMain::ConfirmEnd() {
  return FBoxes->Question(
             isVisible() ? this : nullptr,
             QStringLiteral("Deseja realmente encerrar o KroParvolta?\r\nO envio de mensagens "
                            "será interrompido."),
             QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void TFrmMain::RestaurarAplicao1Click() { RestaurarDaBandeja(); }
void TFrmMain::SairdaAplicao1Click() { EndApplication(); }
void TFrmMain::TrayIcon1DblClick() { RestaurarDaBandeja(); }

void TFrmMain::tmr_enviarMensagensTimer() {
  TMainController* c = FController.load();
  if (!c) return;
  ShowSourceStateOfLastCycle();
  c->ProcessMessageQueue();
}

void TFrmMain::ShowSourceStateOfLastCycle() {
  TMainController* c = FController.load();
  if (!c) return;
  // What the last cycle learned of the source, also when it had no line to say it in (an
  // empty folder of message files).
  const TDispatchStats::TSnapshot last = c->DispatchStats().Snapshot();
  if (last.FonteConhecida && last.FonteOk != FSourceOk && !c->IsQueueProcessing())
    ShowSourceState(last.FonteOk, last.FonteErro);
}

void TFrmMain::EndApplication() {
  if (isVisible()) SavePosition();
  FEnding = true;
  if (TMainController* c = FController.load()) c->StopTimers();
  // Queued: before the message loop runs, it ends the loop as soon as it starts.
  QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void TFrmMain::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Where the operator left it, also in an earlier run; later shows keep the position.
  if (!FPlaced) RestorePlacement(this, ApplicationFolder + QStringLiteral("Config.ini"));
  const QScreen* s = QGuiApplication::screenAt(frameGeometry().center());
  if (!s || !s->availableGeometry().contains(frameGeometry())) PlaceOnScreen(this);
  FPlaced = true;
}

void TFrmMain::SavePosition() {
  if (!FPlaced) return;
  try {
    SavePlacement(this, ApplicationFolder + QStringLiteral("Config.ini"));
  } catch (const std::exception& e) {
    LogConsole(QStringLiteral("Não foi possível guardar a posição da janela: ") +
                   ExceptionMessage(e),
               true);
  }
}

void TFrmMain::keyPressEvent(QKeyEvent* e) {
  // Enter presses the button that has the focus, as Space does.
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    if (auto* b = qobject_cast<QAbstractButton*>(focusWidget())) {
      b->animateClick();
      return;
    }
  }
  QWidget::keyPressEvent(e);
}

void TFrmMain::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::WindowStateChange && isMinimized() && TrayAvailable())
    QTimer::singleShot(0, this, [this] {
      if (isMinimized() && isVisible()) MinimizarParaBandeja();
    });
}

void TFrmMain::closeEvent(QCloseEvent* e) {
  // Alt+F4 or the taskbar's "close" asks like the button does; once the program is ending
  // (tray menu, a "yes" already given) the close goes through.
  if (!FEnding && !ConfirmEnd()) {
    e->ignore();
    return;
  }
  e->accept();
  EndApplication();
}

bool TFrmMain::eventFilter(QObject* Watched, QEvent* e) {
  if (Watched == pnlLateral && e->type() == QEvent::Resize) {
    const int h = 266;
    Panel1->setGeometry(15, pnlLateral->height() - 15 - h, pnlLateral->width() - 30, h);
  } else if (Watched == memLog->viewport() && e->type() == QEvent::Resize) {
    // Queued: the console lays its text out for the new width first.
    QTimer::singleShot(0, this, [this] { FitSeparators(memLog); });
  } else if (Watched == pnlConsole && e->type() == QEvent::Resize) {
    ShapeLine->setGeometry(11, 41, pnlConsole->width() - 27, 1);
    memLog->setGeometry(13, 50, pnlConsole->width() - 29, pnlConsole->height() - 70);
  } else if (Watched == pnlTopo || Watched == lblTitle) {
    // The borderless window moves by its title bar, once the pointer went past the
    // platform's drag distance: a click or a tap never starts a move.
    if (e->type() == QEvent::MouseButtonPress) {
      auto* me = static_cast<QMouseEvent*>(e);
      if (me->button() != Qt::LeftButton) return false;
      FPressed = true;
      FDragging = false;
      FPressAt = me->globalPosition().toPoint();
      FDragOffset = FPressAt - frameGeometry().topLeft();
      return true;
    }
    if (e->type() == QEvent::MouseMove) {
      auto* me = static_cast<QMouseEvent*>(e);
      const QPoint at = me->globalPosition().toPoint();
      if (FPressed && !FDragging && (me->buttons() & Qt::LeftButton) &&
          (at - FPressAt).manhattanLength() >= QApplication::startDragDistance()) {
        FPressed = false;
        QWindow* w = windowHandle();
        if (w && w->startSystemMove()) return true;
        FDragging = true;
      }
      if (FDragging && (me->buttons() & Qt::LeftButton)) {
        move(at - FDragOffset);
        return true;
      }
      if (!(me->buttons() & Qt::LeftButton)) FPressed = FDragging = false;
    }
    if (e->type() == QEvent::MouseButtonRelease) FPressed = FDragging = false;
  }
  return QWidget::eventFilter(Watched, e);
}
