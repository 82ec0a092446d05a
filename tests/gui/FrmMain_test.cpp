/*
 * Drives the main window through start-up, WhatsApp status changes, data-source failures and
 * operator input, then checks its console lines, labels, tray state and message-box traffic. Every
 * test builds the window through FrmMainTest::Create, which hands it a TFakeInject component and
 * the TFakeBoxes recorder. The recorder's Answer callback picks each reply, and its Asked and
 * Defaults lists record every question and its default button. Start-up runs inside the
 * constructor, including connection attempts and any modal dialog, so answers and
 * QTimer::singleShot dialog handlers must be set before Create. Component events are raised on a
 * joined std::thread, and QTest::qWaitFor then lets the interface thread apply them.
 */
#include <QAction>
#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QMouseEvent>
#include <QScreen>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTest>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <thread>

#include "GuiFixture.h"
#include "support/Integracao.h"
#include "PictureBox.h"
#include "View.FrmMain.h"
#include "app/Controller.Main.h"
#include "uFrmConfigBanco.h"

namespace {

// Encodes a white image of the given size as PNG bytes in memory; tests recognise that such a
// picture arrived by its size alone, so the size is the only part that matters.
QByteArray Png(QSize size) {
  QImage img(size, QImage::Format_RGB32);
  img.fill(Qt::white);
  QByteArray png;
  // The buffer writes straight into png and has to be opened for writing before save, or the
  // returned array stays empty.
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return png;
}

// Fixture shared by every test in this file; each test writes its settings into Folder() before
// calling Create, because start-up reads them inside the constructor.
class FrmMainTest : public TGuiTest {
 protected:
  // Builds the window; its start-up runs inside. The login request is pushed far away
  // unless a test asks for it.
  std::unique_ptr<TFrmMain> Create(int LoginDelayMs = 3600 * 1000,
                                   const QString& Engine = "TESTE") {
    // The component is moved into the window, so FInject is a raw pointer that stays valid only
    // while the returned window lives; Create also repoints it on each call.
    auto inject = std::make_unique<TFakeInject>(kAtStart);
    inject->Engine = Engine;
    // This is the number the window shows in lblNumConnected once the component's OnGetMyNumber
    // callback fires.
    inject->Number = "5511988887777";
    FInject = inject.get();
    TFrmMainOptions o;
    o.Boxes = &FBoxes;
    // The lambda captures this and reads FTray when it is called, so a test that clears FTray
    // before Create gets a window that minimises instead of hiding.
    o.TrayAvailable = [this] { return FTray; };
    // The one-hour default keeps the QR request from firing during a test; with 0 it still runs
    // from the event loop, not inside the constructor (see DelayedLoginRequestAsksForTheQrCode).
    o.LoginDelayMs = LoginDelayMs;
    return std::make_unique<TFrmMain>(std::move(inject), o);
  }

  // A folder of message files: the data source that always connects.
  void UseIniFolder() {
    // The INI source connects as long as this folder exists;
    // AFailingSourceChangesTheTrayAndIsAnnouncedOnce removes it to make dispatch cycles fail.
    QDir().mkpath(Folder() + "msgs");
    WriteSettings(Bank("INI", Folder() + "msgs/"));
  }

  // The tests compare lines in the form "INFO text" or "ERRO text", while each console block reads
  // "[hh:mm:ss] [INFO] text"; ConsoleLines produces the former from the console's plain text.
  QStringList Lines(TFrmMain& w) const { return ConsoleLines(w.memLog->toPlainText()); }

  // Records every message box as "kind: text" in Asked and its default button in Defaults; unless
  // Answer is set, tests treat the reply as No.
  TFakeBoxes FBoxes;
  TFakeInject* FInject = nullptr;
  // True unless a test clears it before Create.
  bool FTray = true;
};

// Start-up runs entirely in the constructor, so the full sequence is logged while the window is
// still hidden.
TEST_F(FrmMainTest, StartupLinesAreInTheConsoleBeforeTheWindowShows) {
  UseIniFolder();
  auto w = Create();
  EXPECT_FALSE(w->isVisible());
  const QStringList lines = Lines(*w);
  ASSERT_GE(lines.size(), 5);
  EXPECT_EQ(lines.mid(0, 5),
            (QStringList{"Aguardando início do serviço...", "INFO Sistema iniciado.",
                         "INFO Carregando configurações...",
                         "INFO Testando conexão com a fonte de dados...",
                         "INFO Conexão OK! Sistema operacional."}));
  // A source that connects raises no message box at all.
  EXPECT_TRUE(FBoxes.Asked.isEmpty());
  EXPECT_FALSE(w->EncerramentoSolicitado());
  EXPECT_EQ(w->windowTitle(), "KroParvolta - Kroventaria");
  EXPECT_EQ(w->lblStatusWhatsapp->text(), "Aguardando inicialização...");
  EXPECT_EQ(w->lblNumConnected->text(), "");  // no number before WhatsApp gives one
}

// lblEngine is checked with isVisibleTo because neither window is ever shown, so isVisible would
// be false for both.
TEST_F(FrmMainTest, TheSandboxIsMarkedOnTheWindow) {
  UseIniFolder();
  auto sandbox = Create(3600 * 1000, "SANDBOX");
  EXPECT_TRUE(sandbox->lblEngine->isVisibleTo(sandbox.get()));
  EXPECT_TRUE(sandbox->lblEngine->text().startsWith("SANDBOX"));
  EXPECT_TRUE(Lines(*sandbox).contains("INFO Motor do WhatsApp: SANDBOX"));
  // The first window is destroyed before the second one is built, and Create points FInject at the
  // new component.
  sandbox.reset();
  auto real = Create(3600 * 1000, "WEB");
  EXPECT_FALSE(real->lblEngine->isVisibleTo(real.get()));
}

// The support helper prepares dados.db; the start-up accepts it only if the file exists and holds
// an INTEGRACAO table, as MissingAtStartupTest shows.
TEST_F(FrmMainTest, SqliteSourceConnectsAtStartup) {
  kptest::SqliteIntegracao(Folder() + "dados.db");
  WriteSettings(Bank("SQLite", Folder() + "dados.db"));
  auto w = Create();
  // On failure the whole console is streamed into the message so the cause can be read.
  EXPECT_TRUE(Lines(*w).contains("INFO Conexão OK! Sistema operacional."))
      << Lines(*w).join('\n').toStdString();
  EXPECT_TRUE(FBoxes.Asked.isEmpty());
}

// The source cannot be opened: a PostgreSQL server where nothing listens.
TEST_F(FrmMainTest, FailingSourceAsksUntilTheOperatorGivesUp) {
  // Port 1 on the loopback address has no listener, so each connection attempt fails quickly.
  WriteSettings(Bank("PG", "nada", "127.0.0.1", 1));
  int questions = 0;
  int dialogsSeen = 0;
  // Reply sequence: the first error box gets Yes and opens the settings dialog, which the queued
  // handler cancels; the retry fails again and the second error box gets No, which ends start-up.
  // Any other kind of box gets Ok.
  FBoxes.Answer = [&](const QString& kind, const QString&) {
    if (kind != "error") return QMessageBox::Ok;
    if (++questions == 1) {
      // Yes: the dialog opens; the operator cancels it.
      QTimer::singleShot(0, [&] {
        if (auto* d = FindTopLevel<TFrmConfigBanco>()) {
          ++dialogsSeen;
          d->btnCancelarClick();
        }
      });
      return QMessageBox::Yes;
    }
    return QMessageBox::No;
  };
  auto w = Create();

  // Cancelling the dialog makes start-up try the connection again, which is why a second question
  // comes.
  EXPECT_EQ(questions, 2);
  EXPECT_EQ(dialogsSeen, 1);
  EXPECT_TRUE(w->EncerramentoSolicitado());
  ASSERT_EQ(FBoxes.Asked.size(), 2);
  // The box text uses "\r\n" line breaks, and the recorder prefixes each entry with its kind.
  EXPECT_TRUE(FBoxes.Asked[0].startsWith("error: Não foi possível conectar!\r\nErro: "));
  EXPECT_TRUE(FBoxes.Asked[0].endsWith("\r\nDeseja configurar agora?"));
  const QStringList lines = Lines(*w);
  // Each failed attempt logs exactly one ERRO line.
  EXPECT_EQ(lines.filter(QRegularExpression("^ERRO Falha na conexão: .+")).size(), 2);
  EXPECT_FALSE(lines.contains("INFO Conexão OK! Sistema operacional."));
  // The rest of the start-up still ran.
  EXPECT_EQ(w->lblInfoDriver->text(), "DRIVER: PG");
}

// The SQLite file sits in a folder that does not exist; the dialog switches to an existing INI
// folder and saves, so only one failure is logged before the connection succeeds.
TEST_F(FrmMainTest, FailingSourceFixedInTheDialogEndsTheLoop) {
  WriteSettings(Bank("SQLite", Folder() + "falta/dados.db"));
  QDir().mkpath(Folder() + "msgs");
  FBoxes.Answer = [&](const QString& kind, const QString&) {
    if (kind != "error") return QMessageBox::Ok;
    QTimer::singleShot(0, [&] {
      auto* d = FindTopLevel<TFrmConfigBanco>();
      if (!d) return;
      d->findChild<QComboBox*>("cbDriver")->setCurrentText("INI");
      d->findChild<QLineEdit*>("edtBanco")->setText(Folder() + "msgs/");
      d->btnSalvarClick();
    });
    return QMessageBox::Yes;
  };
  auto w = Create();
  EXPECT_FALSE(w->EncerramentoSolicitado());
  const QStringList lines = Lines(*w);
  EXPECT_EQ(lines.filter("ERRO Falha na conexão: ").size(), 1);
  EXPECT_TRUE(lines.contains("INFO Conexão OK! Sistema operacional."));
  EXPECT_TRUE(lines.contains("INFO Configurações de banco atualizadas."));
  EXPECT_EQ(w->lblInfoDriver->text(), "DRIVER: INI");
  // The label shows only the last folder name of the path, not the full path.
  EXPECT_EQ(w->lblInfoDatabase->text(), "PASTA: msgs");
}

// One row per driver: what the settings hold, and the text each of the four panel labels must
// show. In the test, a Database value starting with "app:" is resolved against the fixture folder.
struct TPanelCase {
  const char* Driver;
  const char* Database;  // relative to the application folder unless it starts with '/' or 'C'
  const char* Server;
  int Port;
  // An empty PortLine means a file-based driver shows no port.
  const char* DriverLine;
  const char* HostLine;
  const char* PortLine;
  const char* DatabaseLine;
};

class InfoPanelTest : public FrmMainTest, public ::testing::WithParamInterface<TPanelCase> {};

TEST_P(InfoPanelTest, ShowsTheDataSource) {
  const TPanelCase& c = GetParam();
  QString database = QString::fromUtf8(c.Database);
  // mid(4) drops the four characters of "app:", so "app:Mensagens/" becomes Folder() +
  // "Mensagens/".
  if (database.startsWith("app:")) database = Folder() + database.mid(4);
  // Created so the INI rows have a folder that connects; the other rows fail and are answered No.
  QDir().mkpath(Folder() + "Mensagens");
  WriteSettings(Bank(c.Driver, database, c.Server, c.Port));
  auto w = Create();  // a source that cannot be opened is answered No and start-up ends
  EXPECT_EQ(w->lblInfoDriver->text(), c.DriverLine);
  EXPECT_EQ(w->lblInfoHost->text(), c.HostLine);
  EXPECT_EQ(w->lblInfoPorta->text(), c.PortLine);
  EXPECT_EQ(w->lblInfoDatabase->text(), c.DatabaseLine);
  // The running-since label must read as a date with a four-digit year followed by hours and
  // minutes, every other field two digits.
  EXPECT_TRUE(QRegularExpression("^\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d$")
                  .match(w->lblTempoExecucao->text())
                  .hasMatch())
      << w->lblTempoExecucao->text().toStdString();
}

// The lower-case "ini" still shows "DRIVER: INI". The Windows path keeps only "Mensagens" despite
// its trailing backslash. Networked drivers show host and port and the last path part of the
// database, while file drivers show a MODO line instead.
INSTANTIATE_TEST_SUITE_P(
    Drivers, InfoPanelTest,
    ::testing::Values(TPanelCase{"ini", "app:Mensagens/", "", 0, "DRIVER: INI", "MODO: ARQUIVO", "",
                                 "PASTA: Mensagens"},
                      TPanelCase{"INI", "C:\\Mensagens\\", "", 0, "DRIVER: INI", "MODO: ARQUIVO",
                                 "", "PASTA: Mensagens"},
                      TPanelCase{"SQLite", "app:dados/banco.db", "", 0, "DRIVER: SQLITE",
                                 "MODO: ARQUIVO LOCAL", "", "DB: banco.db"},
                      TPanelCase{"FB", "C:\\Dados\\PARVOLTA.FDB", "127.0.0.1", 1, "DRIVER: FB",
                                 "HOST: 127.0.0.1", "PORTA: 1", "DB: PARVOLTA.FDB"},
                      TPanelCase{"MySQL", "vendas", "127.0.0.1", 1, "DRIVER: MYSQL",
                                 "HOST: 127.0.0.1", "PORTA: 1", "DB: vendas"},
                      TPanelCase{"DBF", "/srv/tabelas", "", 0, "DRIVER: DBF", "MODO: ARQUIVO", "",
                                 "PASTA: tabelas"}));

// A status the component reports, its authenticated flag, and the label text and ARGB colour the
// window must show for them.
struct TStatusCase {
  TStatusType Reported;
  bool Authenticated;
  const char* Text;
  QRgb Color;
};

class StatusTest : public FrmMainTest, public ::testing::WithParamInterface<TStatusCase> {};

// The component reports from its own thread; the label changes on the interface thread.
TEST_P(StatusTest, StatusTextAndColour) {
  const TStatusCase& c = GetParam();
  UseIniFolder();
  auto w = Create();
  // Before any status arrives, the label is light grey (C0C0C0).
  EXPECT_EQ(w->lblStatusWhatsapp->palette().color(QPalette::WindowText), QColor(0xC0, 0xC0, 0xC0));
  // Raising the status on another thread and joining it posts the change; the unchanged text right
  // after the join shows that the label is updated later on the interface thread, not in the
  // caller.
  std::thread([&] { FInject->RaiseStatus(c.Reported, c.Authenticated); }).join();
  EXPECT_EQ(w->lblStatusWhatsapp->text(), "Aguardando inicialização...");  // not yet handed over
  (void)QTest::qWaitFor([&] { return w->lblStatusWhatsapp->text() == c.Text; }, 5000);
  EXPECT_EQ(w->lblStatusWhatsapp->text(), c.Text);
  EXPECT_EQ(w->lblStatusWhatsapp->palette().color(QPalette::WindowText), QColor(c.Color));
}

// Server_Connected reads "Conectado" in white unless authenticated, in which case it reads
// "ONLINE" in green (0xFF00FF00); a timeout is red, and a connection without a phone reads
// "Desconhecido".
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusTest,
    ::testing::Values(TStatusCase{Inject_Initializing, false, "Inicializando...", 0xFFFFFFFF},
                      TStatusCase{Inject_Initialized, false, "Inicializado", 0xFFFFFFFF},
                      TStatusCase{Server_Connecting, false, "Conectando...", 0xFFFFFFFF},
                      TStatusCase{Server_Connected, false, "Conectado", 0xFFFFFFFF},
                      TStatusCase{Server_Disconnected, false, "Desconectado", 0xFFFFFFFF},
                      TStatusCase{Server_ConnectingNoPhone, false, "Desconhecido", 0xFFFFFFFF},
                      TStatusCase{Server_Connected, true, "ONLINE", 0xFF00FF00},
                      TStatusCase{Server_TimeOut, false, "Timeout", 0xFFFF0000}));

// Follows one session: QR code shown, authenticated connection, number reported, disconnection,
// then restore from the tray.
TEST_F(FrmMainTest, ConnectedHidesToTheTrayAndRunsTheTimerUntilDisconnected) {
  UseIniFolder();
  auto w = Create();
  w->show();
  ASSERT_TRUE(w->isVisible());
  // The QR bytes reach the controller from a non-interface thread; the 33x33 size proves that this
  // picture replaced the 1024x1024 logo.
  std::thread([&] { w->Controller()->OnQrCode(Png(QSize(33, 33))); }).join();
  (void)QTest::qWaitFor([&] { return w->img_Qrcode->Picture().size() == QSize(33, 33); }, 5000);
  ASSERT_EQ(w->img_Qrcode->Picture().size(), QSize(33, 33));
  std::thread([&] { FInject->RaiseStatus(Server_Connected, true); }).join();
  (void)QTest::qWaitFor([&] { return !w->isVisible(); }, 5000);
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(w->TrayIcon1->isVisible());
  EXPECT_TRUE(w->tmr_enviarMensagens->isActive());
  EXPECT_EQ(w->tmr_enviarMensagens->interval(), 10000);
  EXPECT_EQ(w->imgBtnAutenticarWhatsapp->toolTip(), "Desconectar WhatsApp\nEstado: conectado");
  EXPECT_TRUE(Lines(*w).contains("INFO WHATSAPP CONECTADO!"));
  EXPECT_EQ(w->lblStatusWhatsapp->text(), "ONLINE");
  EXPECT_EQ(w->img_Qrcode->Picture().size(), QSize(1024, 1024));  // the QR code is gone

  // The callback is checked before the call because the component may not have one installed.
  std::thread([&] {
    if (FInject->OnGetMyNumber) FInject->OnGetMyNumber(FInject);
  }).join();
  (void)QTest::qWaitFor([&] { return w->lblNumConnected->text() == "5511988887777"; }, 5000);
  EXPECT_EQ(w->lblNumConnected->text(), "5511988887777");

  // Disconnection stops the timer and resets the button, but leaves the window hidden and keeps
  // the last number shown.
  std::thread([&] {
    if (FInject->OnDisconnected) FInject->OnDisconnected(FInject);
  }).join();
  (void)QTest::qWaitFor([&] { return !w->tmr_enviarMensagens->isActive(); }, 5000);
  EXPECT_FALSE(w->tmr_enviarMensagens->isActive());
  EXPECT_EQ(w->imgBtnAutenticarWhatsapp->toolTip(), "Conectar WhatsApp\nEstado: desconectado");
  EXPECT_FALSE(w->isVisible());                            // stays where it was
  EXPECT_EQ(w->lblNumConnected->text(), "5511988887777");  // keeps the last number
  EXPECT_EQ(w->lblStatusWhatsapp->text(), "OFFLINE");

  // The tray menu's restore shows the window again and hides the tray icon.
  w->RestaurarAplicao1Click();
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(w->TrayIcon1->isVisible());
}

// Each file has its own size (30x30, 31x29, 200x100), so the size of a shown picture tells which
// file it came from: _2 while disconnected, _1 and the white-background logo once connected.
TEST_F(FrmMainTest, PicturesUnderAssetsReplaceTheDrawnOnes) {
  UseIniFolder();
  QDir().mkpath(Folder() + "Assets/Img");
  auto save = [&](const char* name, QSize size) {
    QImage img(size, QImage::Format_RGB32);
    img.fill(Qt::darkGreen);
    // An ASSERT inside this void lambda ends only the lambda; the failure is still recorded
    // against the test.
    ASSERT_TRUE(img.save(Folder() + "Assets/Img/" + name));
  };
  save("WhatsApp_30px_2.png", {30, 30});
  save("WhatsApp_30px_1.png", {31, 29});
  save("KroParvoltaFundoBranco.png", {200, 100});
  auto w = Create();
  EXPECT_EQ(w->imgBtnAutenticarWhatsapp->Picture().size(), QSize(30, 30));
  // The logo file does not replace the QR area's drawn picture before the connection.
  EXPECT_EQ(w->img_Qrcode->Picture().size(), QSize(1024, 1024));  // the drawn logo until connected
  std::thread([&] { FInject->RaiseStatus(Server_Connected, true); }).join();
  (void)QTest::qWaitFor([&] { return w->tmr_enviarMensagens->isActive(); }, 5000);
  EXPECT_EQ(w->imgBtnAutenticarWhatsapp->Picture().size(), QSize(31, 29));
  EXPECT_EQ(w->img_Qrcode->Picture().size(), QSize(200, 100));
}

// With no notification area, an authenticated connection minimises the window instead of hiding
// it, and the tray icon stays hidden.
TEST_F(FrmMainTest, WithoutANotificationAreaTheWindowIsMinimisedInsteadOfHidden) {
  FTray = false;
  UseIniFolder();
  auto w = Create();
  w->show();
  std::thread([&] { FInject->RaiseStatus(Server_Connected, true); }).join();
  (void)QTest::qWaitFor([&] { return w->tmr_enviarMensagens->isActive(); }, 5000);
  EXPECT_TRUE(w->tmr_enviarMensagens->isActive());
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(w->isMinimized());
  EXPECT_FALSE(w->TrayIcon1->isVisible());
}

TEST_F(FrmMainTest, DelayedLoginRequestAsksForTheQrCode) {
  UseIniFolder();
  // With a zero delay the QR request runs from the event loop after the constructor returns, which
  // is why QrStarts is still 0 right after Create.
  auto w = Create(0);
  EXPECT_EQ(FInject->QrStarts, 0);
  (void)QTest::qWaitFor([&] { return FInject->QrStarts > 0; }, 5000);
  EXPECT_EQ(FInject->QrStarts, 1);
  EXPECT_TRUE(Lines(*w).contains("INFO Solicitando QR Code..."));
  EXPECT_EQ(w->lblStatusWhatsapp->text(), "Escaneie o QRCode");

  // A QR image from the component's thread replaces the picture.
  const QByteArray png = Png(QSize(33, 33));
  // A QR result delivered through the component's own callback from another thread updates the
  // picture the same way a direct OnQrCode call does.
  std::thread([&] { FInject->OnGetQrCode(FInject, TResultQRCodeClass{"2@codigo", png}); }).join();
  (void)QTest::qWaitFor([&] { return w->img_Qrcode->Picture().size() == QSize(33, 33); }, 5000);
  EXPECT_EQ(w->img_Qrcode->Picture().size(), QSize(33, 33));
  EXPECT_TRUE(FBoxes.Asked.isEmpty());
}

// Bytes that do not decode as PNG raise an error box and change neither the picture nor the status
// text.
TEST_F(FrmMainTest, AQrCodeThatIsNoPngIsReportedAndTheOldPictureStays) {
  UseIniFolder();
  auto w = Create();
  const QSize before = w->img_Qrcode->Picture().size();
  std::thread([&] { w->Controller()->OnQrCode(QByteArray("não é PNG")); }).join();
  (void)QTest::qWaitFor([&] { return !FBoxes.Asked.isEmpty(); }, 5000);
  EXPECT_EQ(FBoxes.Asked, QStringList{"error: O QR Code recebido não é uma imagem PNG válida."});
  EXPECT_EQ(w->img_Qrcode->Picture().size(), before);
  EXPECT_EQ(w->lblStatusWhatsapp->text(), "Aguardando inicialização...");
}

// A logout stops the sending until someone scans again: asked first, "Não" by default.
TEST_F(FrmMainTest, ButtonWhileAuthenticatedAsksBeforeLoggingOut) {
  UseIniFolder();
  auto w = Create();
  std::thread([&] { FInject->RaiseStatus(Server_Connected, true); }).join();
  (void)QTest::qWaitFor([&] { return w->tmr_enviarMensagens->isActive(); }, 5000);
  std::thread([&] { FInject->OnGetMyNumber(FInject); }).join();
  (void)QTest::qWaitFor([&] { return !w->lblNumConnected->text().isEmpty(); }, 5000);
  const QString question =
      "question: Deseja desconectar a conta do WhatsApp?\r\nO envio de mensagens fica parado até "
      "que o QR Code seja escaneado novamente com o celular.";

  // No Answer is set, so the question takes the recorder's default reply, and its default button
  // is recorded as No.
  w->imgBtnAutenticarWhatsappClick();  // the default answer
  EXPECT_EQ(FBoxes.Asked, QStringList{question});
  EXPECT_EQ(FBoxes.Defaults, QList<QMessageBox::StandardButton>{QMessageBox::No});
  EXPECT_EQ(FInject->Logouts, 0);
  EXPECT_FALSE(Lines(*w).contains("INFO Solicitando logout..."));
  EXPECT_EQ(w->lblNumConnected->text(), "5511988887777");

  // After Yes the logout is requested and the number is cleared, but the timer keeps running until
  // the component reports the disconnection.
  FBoxes.Answer = [](const QString&, const QString&) { return QMessageBox::Yes; };
  w->imgBtnAutenticarWhatsappClick();
  EXPECT_EQ(FInject->Logouts, 1);
  EXPECT_TRUE(Lines(*w).contains("INFO Solicitando logout..."));
  EXPECT_EQ(w->lblNumConnected->text(), "");
  EXPECT_TRUE(w->tmr_enviarMensagens->isActive());  // changes only with the disconnected event
}

// The close button and a close request both ask before ending, while the tray's exit ends without
// asking and lets the next close pass without a question.
TEST_F(FrmMainTest, LeavingAsksFromTheButtonAndTheCloseRequestButNotFromTheTray) {
  UseIniFolder();
  auto w = Create();
  w->show();
  const QString question =
      "question: Deseja realmente encerrar o KroParvolta?\r\nO envio de mensagens será "
      "interrompido.";
  FBoxes.Answer = [](const QString&, const QString&) { return QMessageBox::No; };
  w->btnFecharClick();
  // close() returns false because the close event is refused when the answer is No.
  EXPECT_FALSE(w->close());  // Alt+F4, the taskbar's "close"
  EXPECT_EQ(FBoxes.Asked, (QStringList{question, question}));
  EXPECT_EQ(FBoxes.Defaults,
            (QList<QMessageBox::StandardButton>{QMessageBox::No, QMessageBox::No}));
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(w->EncerramentoSolicitado());

  w->SairdaAplicao1Click();
  EXPECT_EQ(FBoxes.Asked.size(), 2);
  EXPECT_TRUE(w->EncerramentoSolicitado());
  EXPECT_TRUE(w->close());  // the ending closes the window without a further question
  EXPECT_EQ(FBoxes.Asked.size(), 2);
}

// A close request answered Yes closes the window and marks the program for ending.
TEST_F(FrmMainTest, CloseRequestAnsweredYesEnds) {
  UseIniFolder();
  auto w = Create();
  w->show();
  FBoxes.Answer = [](const QString&, const QString&) { return QMessageBox::Yes; };
  EXPECT_TRUE(w->close());
  EXPECT_TRUE(w->EncerramentoSolicitado());
}

// "No" at start-up ends the program, so there the default is "Yes" (configure).
TEST_F(FrmMainTest, StartupQuestionDefaultsToConfiguring) {
  // The missing "falta" folder makes the SQLite file unreachable, so the start-up question is
  // asked and the data-source status shows failure.
  WriteSettings(Bank("SQLite", Folder() + "falta/dados.db"));
  auto w = Create();
  EXPECT_EQ(FBoxes.Defaults, QList<QMessageBox::StandardButton>{QMessageBox::Yes});
  EXPECT_EQ(w->lblStatusBanco->text(), "BANCO: FALHA");
}

// LogConsole(text, isError) turns tabs into single spaces and gives errors a colour distinct from
// the green of information lines.
TEST_F(FrmMainTest, ErrorLinesHaveTheirOwnColourAndNoTabs) {
  UseIniFolder();
  auto w = Create();
  w->LogConsole("tudo certo", false);
  w->LogConsole("falhou:\tcoluna\tDESTINO", true);
  // The error line was logged last, so it is the last block and the information line is the block
  // before it.
  const QTextBlock error = w->memLog->document()->lastBlock();
  const QTextBlock info = error.previous();
  EXPECT_TRUE(error.text().endsWith("] [ERRO] falhou: coluna DESTINO"))
      << error.text().toStdString();
  EXPECT_TRUE(info.text().endsWith("] [INFO] tudo certo"));
  // The colour is read from each block's first fragment, i.e. the start of the line with its time
  // stamp.
  const QColor infoColour = info.begin().fragment().charFormat().foreground().color();
  const QColor errorColour = error.begin().fragment().charFormat().foreground().color();
  EXPECT_EQ(infoColour, QColor(0x00, 0xFF, 0x00));
  EXPECT_NE(errorColour, infoColour);
  // Red must exceed twice the green: (255, 80, 80) passes, while orange (255, 165, 0) fails.
  EXPECT_GT(errorColour.red(), 2 * errorColour.green());  // reads as red
}

// MySQL on port 1 fails at start-up, but the panel is still filled in; the name is cut with an
// ellipsis (U+2026) to fit the label's width, and the full name goes to the tooltip.
TEST_F(FrmMainTest, ALongDatabaseNameIsElidedWithTheWholePathAsTooltip) {
  const QString db = "banco_de_dados_da_matriz_com_um_nome_muito_comprido_demais";
  WriteSettings(Bank("MySQL", db, "127.0.0.1", 1));
  auto w = Create();
  const QString shown = w->lblInfoDatabase->text();
  EXPECT_TRUE(shown.startsWith("DB: ")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
  EXPECT_LE(w->lblInfoDatabase->fontMetrics().horizontalAdvance(shown),
            w->lblInfoDatabase->width());
  EXPECT_EQ(w->lblInfoDatabase->toolTip(), db);
  EXPECT_FALSE(w->lblInfoDatabase->wordWrap());
}

// Without Assets files the button still draws a distinct picture for each state and returns to the
// exact disconnected picture afterwards.
TEST_F(FrmMainTest, TheButtonShowsTheStateWithoutPictureFiles) {
  UseIniFolder();
  auto w = Create();
  const QImage disconnected = w->imgBtnAutenticarWhatsapp->Picture();
  EXPECT_EQ(w->imgBtnAutenticarWhatsapp->toolTip(), "Conectar WhatsApp\nEstado: desconectado");
  std::thread([&] { FInject->RaiseStatus(Server_Connected, true); }).join();
  (void)QTest::qWaitFor([&] { return w->tmr_enviarMensagens->isActive(); }, 5000);
  const QImage connected = w->imgBtnAutenticarWhatsapp->Picture();
  EXPECT_FALSE(connected.isNull());
  EXPECT_NE(connected, disconnected);
  EXPECT_EQ(w->imgBtnAutenticarWhatsapp->toolTip(), "Desconectar WhatsApp\nEstado: conectado");
  std::thread([&] { FInject->OnDisconnected(FInject); }).join();
  (void)QTest::qWaitFor([&] { return !w->tmr_enviarMensagens->isActive(); }, 5000);
  EXPECT_EQ(w->imgBtnAutenticarWhatsapp->Picture(), disconnected);
}

// The status bar follows what the dispatch cycle finds when it reads the data source.
TEST_F(FrmMainTest, TheStatusBarShowsTheDataSourceState) {
  UseIniFolder();
  auto w = Create();
  EXPECT_EQ(w->lblStatusBanco->text(), "BANCO: OK");
  std::thread([&] {
    // An error line from the queue processing switches the status to failure and puts the reason
    // in the tooltip; a later information line from the cycle switches it back.
    w->Controller()->OnLog("Erro no processamento da fila: tabela INTEGRACAO sumiu", true);
  }).join();
  (void)QTest::qWaitFor([&] { return w->lblStatusBanco->text() == "BANCO: FALHA"; }, 5000);
  EXPECT_EQ(w->lblStatusBanco->text(), "BANCO: FALHA");
  EXPECT_TRUE(w->lblStatusBanco->toolTip().endsWith("tabela INTEGRACAO sumiu"));
  std::thread([&] { w->Controller()->OnLog("0 arquivo(s) INI encontrado(s).", false); }).join();
  (void)QTest::qWaitFor([&] { return w->lblStatusBanco->text() == "BANCO: OK"; }, 5000);
  EXPECT_EQ(w->lblStatusBanco->text(), "BANCO: OK");
}

// Saving another data source in the dialog puts it to use at once.
TEST_F(FrmMainTest, SavingANewSourceReconnects) {
  UseIniFolder();
  auto w = Create();
  const QString db = Folder() + "nova.db";
  QTimer::singleShot(0, [&] {
    auto* d = FindTopLevel<TFrmConfigBanco>();
    ASSERT_NE(d, nullptr);
    d->findChild<QComboBox*>("cbDriver")->setCurrentText("SQLite");
    d->findChild<QLineEdit*>("edtBanco")->setText(db);
    // The base is created before saving so the new SQLite source can connect at once.
    d->btnCriarBaseClick();
    d->btnSalvarClick();
  });
  w->btnConfigBancoClick();
  const QStringList lines = Lines(*w);
  // The separator is cut to the console's width, so it stays one line.
  const QStringList rules = lines.filter(QRegularExpression("^INFO -{20,50}$"));
  ASSERT_EQ(rules.size(), 1) << lines.join('\n').toStdString();
  const QFontMetrics fm(w->memLog->font());
  // The full block is rebuilt with a time stamp of the same width, and it must fit the console's
  // viewport on one line.
  EXPECT_LT(fm.horizontalAdvance("[00:00:00] [INFO] " + rules[0].mid(5)),
            w->memLog->viewport()->width());
  EXPECT_TRUE(lines.contains("INFO Configurações de banco atualizadas."));
  EXPECT_TRUE(lines.contains("INFO Banco conectado: SQLite")) << lines.join('\n').toStdString();
  EXPECT_EQ(w->lblInfoDatabase->text(), "DB: nova.db");
  // The saved driver is also what the controller now reports as its configuration.
  EXPECT_EQ(w->Controller()->GetBankConfig().DriverID, "SQLite");
}

}  // namespace

namespace {

// A SQLite source the dispatch cannot use yet: reported at start-up with its own message,
// nothing created until the operator agrees in the dialog, and ready once created.
struct TMissingCase {
  // Used as the instance name, so the tests are named no_file and no_table.
  const char* name;
  // A non-empty statement creates the file with only an unrelated table, so the file exists but
  // has no INTEGRACAO table.
  const char* setup;  // SQLite statement that prepares the file; "" leaves no file
  const char* reason;
};

class MissingAtStartupTest : public FrmMainTest,
                             public ::testing::WithParamInterface<TMissingCase> {};

TEST_P(MissingAtStartupTest, IsReportedAndCreatedOnlyInTheDialog) {
  const TMissingCase& k = GetParam();
  const QString file = Folder() + "dados.db";
  // Checks the first character, so an empty statement leaves no file at all.
  if (*k.setup) {
    kptest::TTestDb db(QStringLiteral("QSQLITE"));
    db.Db().setDatabaseName(file);
    ASSERT_TRUE(db.Db().open());
    db.Exec(k.setup);
  }
  // Zero minimum and maximum delays let the inserted row go out without a pause between messages.
  TAppConfig fast = TAppConfig::Default();
  fast.MinDelaySec = 0;
  fast.MaxDelaySec = 0;
  WriteSettings(Bank("SQLite", file), fast);
  // For no_file the placeholder receives the file path; the no_table reason carries no
  // placeholder.
  const QString reason = QString(k.reason).arg(file);

  // First round: configure, but no to the creation, and the dialog cancelled.
  bool criar = false;
  int errors = 0;
  // Trace: error 1 sets criar to false and replies Yes; the creation offer gets No and the dialog
  // is cancelled. Error 2 sets criar to true before returning, so that round's offer gets Yes, the
  // source is created and a success box follows. A third error would be answered No.
  FBoxes.Answer = [&](const QString& kind, const QString& text) {
    if (kind == "question" && text.startsWith("A fonte de dados não existe:"))
      return criar ? QMessageBox::Yes : QMessageBox::No;
    if (kind != "error") return QMessageBox::Ok;
    ++errors;
    // Each error round schedules its own cancel, 50 ms later, on whatever dialog is open.
    QTimer::singleShot(50, [&] {
      if (auto* d = FindTopLevel<TFrmConfigBanco>()) d->btnCancelarClick();
    });
    criar = errors == 2;  // the second round creates
    return errors <= 2 ? QMessageBox::Yes : QMessageBox::No;
  };
  auto w = Create();

  EXPECT_FALSE(w->EncerramentoSolicitado());
  const QString startupQuestion = "error: Fonte de dados não encontrada!\r\n" + reason +
                                  "\r\nDeseja configurar agora? A configuração pode criá-la.";
  const QString offer =
      "question: A fonte de dados não existe:\r\n\r\n" + reason + "\r\n\r\nDeseja criá-la agora?";
  ASSERT_GE(FBoxes.Asked.size(), 5) << FBoxes.Asked.join('\n').toStdString();
  // The order proves that the creation offer comes only after the operator chose to configure,
  // once per round.
  EXPECT_EQ(FBoxes.Asked.mid(0, 4), (QStringList{startupQuestion, offer, startupQuestion, offer}));
  EXPECT_TRUE(FBoxes.Asked[4].startsWith("info: Sucesso! ")) << FBoxes.Asked[4].toStdString();
  const QStringList lines = Lines(*w);
  // Each of the two failed rounds logs the reason once.
  EXPECT_EQ(lines.filter("ERRO Falha na conexão: " + reason).size(), 2);
  EXPECT_TRUE(lines.contains("INFO Conexão OK! Sistema operacional."));
  // Never the migrations' complaint about a table that is not there.
  EXPECT_TRUE(lines.filter("migrações").isEmpty()) << lines.join('\n').toStdString();
  EXPECT_EQ(w->lblStatusBanco->text(), "BANCO: OK");

  // A row now goes out.
  kptest::TTestDb db(QStringLiteral("QSQLITE"));
  db.Db().setDatabaseName(file);
  ASSERT_TRUE(db.Db().open());
  // The row goes into the database the start-up created, through a separate connection.
  db.Insert("5511977776666", "primeira mensagem");
  std::thread([&] { FInject->RaiseStatus(Server_Connected, true); }).join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->tmr_enviarMensagens->isActive(); }, 5000));
  // The interval is shortened so the dispatch cycle runs at once instead of after 10 seconds.
  w->tmr_enviarMensagens->setInterval(50);
  EXPECT_TRUE(QTest::qWaitFor([&] { return FInject->Sent().size() == 1; }, 20000));
}

// The lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Sources, MissingAtStartupTest,
    ::testing::Values(
        TMissingCase{"no_file", "", "O arquivo do banco SQLite não existe: %1"},
        TMissingCase{"no_table", "CREATE TABLE OUTRA (X INTEGER)",
                     "A tabela INTEGRACAO não existe neste banco de dados (SQLITE)."}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing file that the operator does not create stays missing.
TEST_F(FrmMainTest, AMissingFileIsNeverCreatedByTheStartUp) {
  // No Answer is set, so every question takes the recorder's default reply.
  WriteSettings(Bank("SQLite", Folder() + "dados.db"));
  auto w = Create();  // every question answered No: the program ends
  EXPECT_TRUE(w->EncerramentoSolicitado());
  // Refusing every question leaves no file behind, so the start-up creates nothing by itself.
  EXPECT_FALSE(QFileInfo::exists(Folder() + "dados.db"));
  EXPECT_FALSE(Lines(*w).contains("INFO Conexão OK! Sistema operacional."));
  EXPECT_EQ(w->lblStatusBanco->text(), "BANCO: FALHA");
}

TEST_F(FrmMainTest, FirstStartWithoutSettingsSaysSoAndOpensTheDialog) {
  QDir().mkpath(Folder() + "msgs");
  // Passes when the file was removed or was never there; it fails only if an existing file cannot
  // be removed.
  ASSERT_TRUE(QFile::remove(Folder() + "Config.ini") || !QFileInfo::exists(Folder() + "Config.ini"));
  int dialogs = 0;
  // Every box is answered Ok, including the welcome notice.
  FBoxes.Answer = [&](const QString&, const QString&) {
    return QMessageBox::Ok;
  };
  // The dialog is found right after the welcome notice, with no connection error before it.
  QTimer::singleShot(0, [&] {
    auto* d = FindTopLevel<TFrmConfigBanco>();
    if (!d) return;
    ++dialogs;
    d->findChild<QComboBox*>("cbDriver")->setCurrentText("INI");
    d->findChild<QLineEdit*>("edtBanco")->setText(Folder() + "msgs/");
    d->btnSalvarClick();
  });
  auto w = Create();
  EXPECT_EQ(dialogs, 1);
  ASSERT_GE(FBoxes.Asked.size(), 1);
  EXPECT_EQ(FBoxes.Asked[0],
            "info: Bem-vindo ao KroParvolta!\r\nNenhuma fonte de dados foi configurada ainda.\r\n"
            "Informe a seguir de onde vêm as mensagens a enviar.");
  // No driver's error anywhere: the defaults were never tried.
  const QStringList lines = Lines(*w);
  EXPECT_TRUE(lines.contains("INFO Nenhuma fonte de dados foi configurada ainda."));
  // No ERRO line at all: without settings, no driver was tried before the dialog.
  EXPECT_TRUE(lines.filter("ERRO").isEmpty()) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines.contains("INFO Conexão OK! Sistema operacional."));
  EXPECT_FALSE(w->EncerramentoSolicitado());
}

// While the source fails the tray shows it, and says it once.
TEST_F(FrmMainTest, AFailingSourceChangesTheTrayAndIsAnnouncedOnce) {
  UseIniFolder();
  QStringList balloons;
  // Built by hand because this test needs the Balloon option, which Create does not set; Engine
  // and Number keep the component's own values.
  auto w = [&] {
    auto inject = std::make_unique<TFakeInject>(kAtStart);
    FInject = inject.get();
    TFrmMainOptions o;
    o.Boxes = &FBoxes;
    o.TrayAvailable = [] { return true; };
    o.LoginDelayMs = 3600 * 1000;
    o.Balloon = [&](const QString& t) { balloons << t; };
    return std::make_unique<TFrmMain>(std::move(inject), o);
  }();
  w->show();
  // The icon's cache key is compared later to prove that the icon itself was replaced.
  const qint64 healthy = w->TrayIcon1->icon().cacheKey();
  EXPECT_EQ(w->TrayIcon1->toolTip(), "KroParvolta - Kroventaria");
  std::thread([&] { FInject->RaiseStatus(Server_Connected, true); }).join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->isVisible(); }, 5000));
  // Hiding to the tray shows exactly one balloon.
  EXPECT_EQ(balloons, QStringList{"KroParvolta rodando em segundo plano."});

  // Removing the folder makes every following INI cycle fail.
  ASSERT_TRUE(QDir(Folder() + "msgs").removeRecursively());
  // Each cycle is started by hand and waited for until the queue is idle; the short wait
  // afterwards lets the posted updates reach the window.
  for (int cycle = 0; cycle < 2; ++cycle) {
    w->tmr_enviarMensagensTimer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Controller()->IsQueueProcessing(); }, 5000));
    QTest::qWait(50);
  }
  EXPECT_EQ(w->lblStatusBanco->text(), "BANCO: FALHA");
  EXPECT_NE(w->TrayIcon1->icon().cacheKey(), healthy);
  EXPECT_TRUE(w->TrayIcon1->toolTip().startsWith(
      "KroParvolta - Kroventaria\nFonte de dados com falha: "))
      << w->TrayIcon1->toolTip().toStdString();
  // The first entry is the hide notice; the two failing cycles add only one failure notice.
  ASSERT_EQ(balloons.size(), 2);  // two failing cycles, one notice
  EXPECT_TRUE(balloons[1].startsWith("A fonte de dados está com falha e nada será enviado: "))
      << balloons[1].toStdString();

  // Mended: the tray is itself again, and a new failure would be told again.
  QDir().mkpath(Folder() + "msgs");  // empty: the cycle has no line to say it
  // The mended cycle is waited for, then one more tick is given before the state is read.
  w->tmr_enviarMensagensTimer();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Controller()->IsQueueProcessing(); }, 5000));
  w->tmr_enviarMensagensTimer();
  EXPECT_EQ(w->lblStatusBanco->text(), "BANCO: OK");
  EXPECT_EQ(w->TrayIcon1->toolTip(), "KroParvolta - Kroventaria");
}

// WhatsApp connects while the operator is in the dialog: the window waits for it to close.
TEST_F(FrmMainTest, TheWindowDoesNotHideUnderItsOpenDialog) {
  UseIniFolder();
  auto w = Create();
  w->show();
  bool visibleWithDialog = false;
  QTimer::singleShot(0, [&] {
    auto* d = FindTopLevel<TFrmConfigBanco>();
    ASSERT_NE(d, nullptr);
    std::thread([&] { FInject->RaiseStatus(Server_Connected, true); }).join();
    (void)QTest::qWaitFor([&] { return w->tmr_enviarMensagens->isActive(); }, 5000);
    QTest::qWait(50);
    visibleWithDialog = w->isVisible() && d->isVisible();
    d->btnCancelarClick();
  });
  w->btnConfigBancoClick();
  EXPECT_TRUE(visibleWithDialog);
  EXPECT_TRUE(w->tmr_enviarMensagens->isActive());
  EXPECT_FALSE(w->isVisible());  // gone to the tray once the dialog closed
  EXPECT_TRUE(w->TrayIcon1->isVisible());
}

// A click on the title bar never moves the window; a drag past the distance does.
TEST_F(FrmMainTest, OnlyADragPastTheDistanceMovesTheWindow) {
  UseIniFolder();
  auto w = Create();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  const QPoint start = w->pos();
  // The point is on the top panel, away from its buttons, so the press reaches the panel itself.
  const QPoint at(300, 30);  // on the title bar, beside the buttons
  QTest::mousePress(w->pnlTopo, Qt::LeftButton, {}, at);
  // A press and release at the same point is a plain click.
  QTest::mouseRelease(w->pnlTopo, Qt::LeftButton, {}, at, 0);
  // Then a move without the button (the pointer after the click) changes nothing.
  QMouseEvent hover(QEvent::MouseMove, QPointF(at + QPoint(80, 40)),
                    QPointF(w->pnlTopo->mapToGlobal(at + QPoint(80, 40))), Qt::NoButton,
                    Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w->pnlTopo, &hover);
  EXPECT_EQ(w->pos(), start);

  // A press and a move shorter than the drag distance: still a click.
  const int d = QApplication::startDragDistance();
  QTest::mousePress(w->pnlTopo, Qt::LeftButton, {}, at);
  QMouseEvent small(QEvent::MouseMove, QPointF(at + QPoint(d - 1, 0)),
                    QPointF(w->pnlTopo->mapToGlobal(at + QPoint(d - 1, 0))), Qt::NoButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w->pnlTopo, &small);
  EXPECT_EQ(w->pos(), start);
  // A move of 40 by 25, well past the threshold, moves the window by exactly that offset.
  QMouseEvent far(QEvent::MouseMove, QPointF(at + QPoint(40, 25)),
                  QPointF(w->pnlTopo->mapToGlobal(at + QPoint(40, 25))), Qt::NoButton,
                  Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w->pnlTopo, &far);
  QTest::mouseRelease(w->pnlTopo, Qt::LeftButton, {}, at + QPoint(40, 25));
  EXPECT_EQ(w->pos(), start + QPoint(40, 25));
}

// Every control of the window by Tab, in reading order; Enter or Space presses the focused one.
TEST_F(FrmMainTest, TheKeyboardReachesAndPressesEveryButton) {
  UseIniFolder();
  auto w = Create();
  w->show();
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
  w->imgBtnAutenticarWhatsapp->setFocus();
  // Starting from the WhatsApp button, five Tabs visit the four other controls and wrap back to
  // the first one.
  QStringList seen{QApplication::focusWidget()->objectName()};
  for (int i = 0; i < 5; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    seen << QApplication::focusWidget()->objectName();
  }
  EXPECT_EQ(seen, (QStringList{"imgBtnAutenticarWhatsapp", "btnConfigBanco", "btnMinimizar",
                               "btnFechar", "memLog", "imgBtnAutenticarWhatsapp"}));

  // The WhatsApp button asks for a QR code from the keyboard.
  QTest::keyClick(w->imgBtnAutenticarWhatsapp, Qt::Key_Return);
  EXPECT_EQ(FInject->QrStarts, 1);
  // Enter on "Finalizar Aplicação" asks, as a click does (answered No).
  w->btnFechar->setFocus();
  QTest::keyClick(w->btnFechar, Qt::Key_Return);
  // Return on the close button asks the question that a click asks; the reply is No, so nothing
  // ends.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !FBoxes.Asked.isEmpty(); }, 2000));
  EXPECT_TRUE(FBoxes.Asked.last().startsWith("question: Deseja realmente encerrar o KroParvolta?"));
  EXPECT_FALSE(w->EncerramentoSolicitado());
}

// The separator line takes exactly one line of the console, logged before or after the
// window shows and its style narrows the text.
TEST_F(FrmMainTest, TheSeparatorFitsOnOneLine) {
  UseIniFolder();
  auto w = Create();
  // 50 dashes, more than the narrowed console fits on one line without cutting.
  const QString separator(50, '-');
  w->LogConsole(separator, false);
  // A style that narrows the text once the console is polished, as the application's does.
  w->memLog->setStyleSheet("QPlainTextEdit { padding: 0 30px; }");
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  w->LogConsole(separator, false);
  QApplication::processEvents();
  int separators = 0;
  for (QTextBlock b = w->memLog->document()->begin(); b.isValid(); b = b.next()) {
    // Separators are recognised by their trailing dashes; the other lines do not end that way.
    if (!b.text().endsWith("-----")) continue;
    ++separators;
    // Asking for the bounding rectangle lays the block out, so layout()->lineCount() reports real
    // lines instead of an empty layout.
    w->memLog->document()->documentLayout()->blockBoundingRect(b);
    ASSERT_NE(b.layout(), nullptr);
    EXPECT_EQ(b.layout()->lineCount(), 1) << b.text().toStdString();
    // Not cut down to a stub either: most of the width is dashes.
    EXPECT_GT(b.text().count('-'), 30) << b.text().toStdString();
  }
  // Both separators were found, and each was checked above.
  EXPECT_EQ(separators, 2);
}


// The window's console and the operator's page read one state: every line the window shows
// is the core's panel line, word for word, and the panel knows the data source in use.
TEST_F(FrmMainTest, TheConsoleShowsTheLinesOfTheCoresPanel) {
  UseIniFolder();
  auto w = Create();
  // The tab is given so the panel's line is shown to carry the same tab-to-space conversion as the
  // console.
  w->LogConsole(QStringLiteral("Uma linha\tcom tabulação"), true);
  QApplication::processEvents();
  // Snapshot gives the panel's state at this moment, taken after the pending events have been
  // processed.
  const TPanelState::TSnapshot panel = w->Controller()->Panel().Snapshot();
  QStringList shown;
  for (QTextBlock b = w->memLog->document()->begin(); b.isValid(); b = b.next())
    shown << b.text();
  ASSERT_GE(panel.Linhas.size(), 5u);
  // The design-time first line is the window's own; every later one is the panel's.
  ASSERT_EQ(shown.size() - 1, qsizetype(panel.Linhas.size()));
  for (size_t i = 0; i < panel.Linhas.size(); ++i)
    EXPECT_EQ(shown[qsizetype(i) + 1], panel.Linhas[i].Text);
  EXPECT_TRUE(panel.Linhas.back().Erro);
  EXPECT_TRUE(panel.Linhas.back().Text.endsWith(QStringLiteral("] [ERRO] Uma linha com tabulação")));
  // The driver is compared in upper case, so its spelling in the settings does not matter.
  EXPECT_EQ(panel.Driver.toUpper(), QStringLiteral("INI"));
}

}  // namespace
