#pragma once

#include <QDateTime>
#include <QImage>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>

#include "data/Model.BankConfig.h"
#include "whatsapp/Inject.h"
#include "whatsapp/Service.WhatsApp.h"

class QAction;
class QColor;
class QFrame;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QTextBlock;
class QSystemTrayIcon;
class QTimer;
class QToolButton;
class TFrmConfigBanco;
class TMainController;
class TPictureBox;
class IMessageBoxes;

// What the window needs from its surroundings besides the component; tests replace these.
struct TFrmMainOptions {
  IMessageBoxes* Boxes = nullptr;       // null: the real message boxes
  std::function<bool()> TrayAvailable;  // null: asks the platform
  int LoginDelayMs = 3000;              // the automatic login request after start-up
  std::function<void(const QString&)> Balloon;  // null: the desktop's notice or the tray's balloon
};

// A label of the window in Color, on its transparent background.
void SetTextColor(QLabel* Label, const QColor& Color);

// The main window: data-source panel, QR area, event console, WhatsApp status. Owns the
// controller (the core), which owns the messaging component and drives the dispatch while
// WhatsApp is connected; the window presents what the core tells it and lives in the
// notification area once connected.
class TFrmMain : public QWidget {
  Q_OBJECT
 public:
  // Creation runs the start-up sequence: the controller, the data-source test (which may
  // ask questions and open the configuration dialog) and the delayed login request.
  explicit TFrmMain(std::unique_ptr<TInject> AInject, TFrmMainOptions Options = {},
                    QWidget* Parent = nullptr);
  ~TFrmMain() override;

  // True when the operator gave up at start-up; the program then ends without showing
  // the window.
  bool EncerramentoSolicitado() const { return FEnding; }

  // Handlers of the window's controls, public so that tests can drive them like clicks.
  void imgBtnAutenticarWhatsappClick();
  void btnConfigBancoClick();
  void btnMinimizarClick();
  void btnFecharClick();
  void RestaurarAplicao1Click();
  void SairdaAplicao1Click();
  void TrayIcon1DblClick();
  void tmr_enviarMensagensTimer();

  // Appends a time-stamped console line; callable from any thread.
  void LogConsole(const QString& Msg, bool IsError);

  TMainController* Controller() const { return FController.load(); }
  TInject* Inject() const { return Inject1; }
  bool TrayAvailable() const;

 protected:
  void showEvent(QShowEvent* e) override;
  void changeEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* Watched, QEvent* e) override;

 private:
  void BuildControls();
  void FormCreate();
  void FormDestroy();
  void InicializarController();
  void TestarConexaoInicial();
  void AtualizarInfoBanco(const TBankConfig& Config);
  void ExibirImgQrcode();
  void MinimizarParaBandeja();
  // Keeps the window's place in Config.ini ([Janela] Esquerda, Topo) for the next start.
  void SavePosition();
  void RestaurarDaBandeja();
  void ExibirBalao(const QString& Text);
  void AtualizarImgBotaoWhatsapp(bool Connected);
  void ExibirImgFundo(bool Show);
  // The data source's state in the status bar, beside WhatsApp's.
  void ShowSourceState(bool Ok, const QString& Detalhe);
  // Follows the dispatch cycle's lines about reading the data source.
  void SourceStateFromLine(const QString& Msg, bool IsError);
  // Opens the dialog; Reconnect: connect at once when the saved data source changed.
  // Missing: why the source is missing; the dialog then offers to create it.
  void OpenConfiguration(bool Reconnect, const QString& Missing = QString());
  // The question before a logout; true when the operator said yes.
  bool ConfirmLogout();
  // The data source's state as the last cycle left it, before a tick starts the next.
  void ShowSourceStateOfLastCycle();
  void EndApplication();
  // The question before ending; true when the operator said yes.
  bool ConfirmEnd();

  void OnControllerLog(const QString& Msg, bool IsError);
  void OnControllerStatus(TWhatsAppStatus Status, const QString& Descricao);
  void OnControllerQrCode(const QByteArray& QrCodeImage);
  void OnControllerConnected();
  void OnControllerDisconnected();
  void OnControllerNumber(const QString& Number);

  // Runs Fn on the interface thread: at once when already there, else queued in order.
  void RunOnUi(std::function<void()> Fn);
  // Runs a handler; a failure it raises is shown in an error box.
  void Guarded(const std::function<void()>& Fn);
  QString ImgPath(const QString& FileName) const;

  TFrmMainOptions FOptions;
  IMessageBoxes* FBoxes;
  // Until the controller takes it; the controller owns the component from then on.
  std::unique_ptr<TInject> FInjectOwner;
  TInject* Inject1;
  std::unique_ptr<TMainController> FControllerOwner;
  std::atomic<TMainController*> FController{nullptr};
  QDateTime FHoraInicio;
  QString FInstanceName;  // [Instancia] Nome: marks each console line of an instance among several
  QImage FLogo;        // the built-in background of the QR area
  bool FEnding = false;
  bool FNoTrayTold = false;
  QPoint FDragOffset;
  QPoint FPressAt;          // where a press on the title bar began (global)
  bool FPressed = false;    // the button is down on the title bar
  bool FDragging = false;
  bool FPlaced = false;     // placed once; later shows keep the operator's position
  int FOpenDialogs = 0;        // dialogs of the window on screen
  bool FHideAfterDialog = false;  // to the tray once the dialog closes
  // The data source's state as the tray shows it; the balloon speaks once per failure.
  bool FSourceOk = true;
  bool FSourceFailureTold = false;
  QString FSourceFailure;
  // Shows the source's state on the tray icon and its tooltip.
  void UpdateTray();

 public:
  // Controls, named as in the form.
  QWidget* pnlTopo;
  QLabel* lblTitle;
  TPictureBox* imgBtnAutenticarWhatsapp;
  QToolButton* btnConfigBanco;
  QToolButton* btnFechar;
  QToolButton* btnMinimizar;
  QLabel* lblEngine;
  QWidget* pnlStatus;
  QLabel* lblStatusBanco;
  QLabel* lblStatusWhatsapp;
  QWidget* Splitter1;
  QLabel* lblNumConnected;
  QWidget* pnlLateral;
  QLabel* lblInfoBancoTitulo;
  QLabel* lblInfoDriver;
  QLabel* lblInfoHost;
  QLabel* lblInfoPorta;
  QLabel* lblInfoDatabase;
  QFrame* ShapeSep1;
  QLabel* lblInicioTitulo;
  QLabel* lblTempoExecucao;
  QWidget* Panel1;
  QWidget* pnlQrCodeContainer;
  TPictureBox* img_Qrcode;
  QWidget* pnlConsole;
  QLabel* lblConsoleTitle;
  QFrame* ShapeLine;
  QPlainTextEdit* memLog;
  QTimer* tmr_enviarMensagens = nullptr;  // the core's dispatch timer
  QSystemTrayIcon* TrayIcon1;
  QMenu* pmMenu;
  QAction* RestaurarAplicao1;
  QAction* N5;
  QAction* SairdaAplicao1;
};
