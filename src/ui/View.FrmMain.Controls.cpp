/*
 * BuildControls creates the main window's whole widget tree in one pass. A zero-margin vertical
 * layout holds a 60 px title bar, a middle row with a 520 px data-source panel beside the console,
 * and a 40 px status bar. Colours and borders come mostly from a single window style sheet keyed
 * on object names, so renaming a control drops its styling. Event filters on the bars, panels,
 * title and console viewport send their events to this window's eventFilter. Clicks reach the
 * handlers through Guarded, except the tray menu's quit action.
 */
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
#include "uFrmConfigBanco.h"

// The window's controls: built once, named as the operator's forms name them, laid out for
// 1008x581, and wired to the handlers of View.FrmMain.cpp.

namespace {

const QColor kAqua(0x00, 0xFF, 0xFF);
const QColor kSilver(0xC0, 0xC0, 0xC0);

// Each selector matches an objectName set in BuildControls. The plain panels also set
// WA_StyledBackground, without which a QWidget does not paint a style-sheet background.
const char* const kWindowStyle = R"(
#FrmMain { background-color: #202020; }
#pnlTopo, #pnlStatus { background-color: #141414; }
#pnlLateral { background-color: #323232; }
#pnlConsole { background-color: #202020; }
#Panel1 { background-color: #ffffff; }
#pnlQrCodeContainer { background-color: #323232; }
#ShapeSep1, #ShapeLine { background-color: #00ffff; border: none; }
#pnlTopo QToolButton {
  border: none; border-radius: 4px; background: transparent; padding: 0 6px;
}
#pnlTopo QToolButton:hover { background-color: #232d38; }
#pnlTopo QToolButton:pressed { background-color: #0c1117; }
#pnlTopo QToolButton:focus { border: 2px solid #00ffff; }
#btnConfigBanco { color: #ffffff; }
#btnMinimizar { color: #00ffff; }
#btnFechar { color: #ff8080; }
#imgBtnAutenticarWhatsapp { border-radius: 6px; }
#lblEngine {
  color: #1b1300; background-color: #ffb020; border-radius: 4px; padding: 2px 10px;
}
#memLog {
  border: none; background-color: #141414; color: #00ff00;
  selection-background-color: #2f5d2f; selection-color: #ffffff;
}
#pnlLateral QLabel, #pnlConsole QLabel { background: transparent; }
)";

// Wraps a control in a transparent holder whose padding plays the part of the control's margins.
QWidget* WithMargins(QWidget* control, int l, int t, int r, int b) {
  // The holder is translucent so the bar's colour shows around the control, and its layout margins
  // become the control's outer spacing.
  auto* holder = new QWidget;
  holder->setAttribute(Qt::WA_TranslucentBackground);
  auto* lay = new QHBoxLayout(holder);
  lay->setContentsMargins(l, t, r, b);
  lay->setSpacing(0);
  lay->addWidget(control);
  return holder;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, const QFont& font,
                  const QColor& color) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setFont(font);
  SetTextColor(l, color);
  return l;
}

QToolButton* MakeSpeedButton(const char* name, const QString& text) {
  auto* b = new QToolButton;
  b->setObjectName(QString::fromLatin1(name));
  b->setText(text);
  b->setAutoRaise(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setFont(KpArt::UiFont(16, QFont::Bold));
  // 160 px wide; wider only where the fallback font needs more room for the caption.
  b->setFixedSize(std::max(160, QFontMetrics(b->font()).horizontalAdvance(text) + 20), 40);
  b->setFocusPolicy(Qt::StrongFocus);
  return b;
}

}  // namespace

void SetTextColor(QLabel* l, const QColor& c) {
  // This replaces any earlier style sheet on the label. A per-widget sheet also takes precedence
  // over the window's sheet for this label's colour.
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(c.name()));
}

void TFrmMain::BuildControls() {
  setObjectName(QStringLiteral("FrmMain"));
  // Needed for the #FrmMain background colour in kWindowStyle to paint.
  setAttribute(Qt::WA_StyledBackground);
  // With minimum equal to maximum size, PlaceOnScreen treats the window as fixed-size and never
  // shrinks it.
  setFixedSize(1008, 581);
  setFont(KpArt::UiFont(12));
  setStyleSheet(QString::fromLatin1(kWindowStyle));
  setWindowIcon(KpArt::ProductIcon());

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // Title bar.
  pnlTopo = new QWidget(this);
  pnlTopo->setObjectName(QStringLiteral("pnlTopo"));
  pnlTopo->setAttribute(Qt::WA_StyledBackground);
  // The 60 px title bar and the 40 px status bar leave 481 px of the 581 px height to the middle
  // row.
  pnlTopo->setFixedHeight(60);
  auto* top = new QHBoxLayout(pnlTopo);
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(0);
  // The label is created without a parent and is reparented when WithMargins puts it into its
  // holder's layout.
  lblTitle = MakeLabel(nullptr, "lblTitle", QString(), KpArt::UiFont(21, QFont::DemiBold), kAqua);
  lblTitle->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  imgBtnAutenticarWhatsapp = new TPictureBox;
  imgBtnAutenticarWhatsapp->setObjectName(QStringLiteral("imgBtnAutenticarWhatsapp"));
  imgBtnAutenticarWhatsapp->setFixedSize(40, 40);
  imgBtnAutenticarWhatsapp->setCursor(Qt::PointingHandCursor);
  // The glyph is centred and kept at its own size inside the 40 x 40 box instead of being
  // stretched to fill it.
  imgBtnAutenticarWhatsapp->SetEnlarge(false);
  imgBtnAutenticarWhatsapp->setFocusPolicy(Qt::StrongFocus);
#if QT_CONFIG(accessibility)  // the static Qt for Windows is built without it
  imgBtnAutenticarWhatsapp->setAccessibleName(QStringLiteral("WhatsApp"));
#endif
  btnConfigBanco = MakeSpeedButton("btnConfigBanco", QStringLiteral("CONFIG. BANCO"));
  btnMinimizar = MakeSpeedButton("btnMinimizar", QStringLiteral("Minimizar"));
  btnFechar = MakeSpeedButton("btnFechar", QStringLiteral("Finalizar Aplicação"));
  lblEngine = new QLabel;
  lblEngine->setObjectName(QStringLiteral("lblEngine"));
  lblEngine->setFont(KpArt::UiFont(12, QFont::Bold));
  // While hidden it takes no room in the status bar layout.
  lblEngine->setVisible(false);

  // The holders' margins of 5 above and 15 below a 40 px button, or 10 and 10 around the 40 px
  // picture, fill the 60 px bar exactly.
  top->addWidget(WithMargins(lblTitle, 10, 3, 3, 3));
  top->addWidget(WithMargins(imgBtnAutenticarWhatsapp, 3, 10, 15, 10));
  top->addWidget(WithMargins(btnConfigBanco, 3, 5, 0, 15));
  // The stretch pushes the minimise and close buttons to the right edge.
  top->addStretch(1);
  top->addWidget(WithMargins(btnMinimizar, 3, 5, 10, 15));
  top->addWidget(WithMargins(btnFechar, 3, 5, 10, 15));
  root->addWidget(pnlTopo);

  // Middle: data-source panel with the QR area, and the console.
  auto* middle = new QWidget(this);
  auto* mid = new QHBoxLayout(middle);
  mid->setContentsMargins(0, 0, 0, 0);
  mid->setSpacing(0);

  pnlLateral = new QWidget(middle);
  pnlLateral->setObjectName(QStringLiteral("pnlLateral"));
  pnlLateral->setAttribute(Qt::WA_StyledBackground);
  // The console panel gets the rest of the width, 1008 - 520 = 488 px.
  pnlLateral->setFixedWidth(520);
  const QFont heading = KpArt::UiFont(13, QFont::Bold);
  const QFont body = KpArt::UiFont(12);
  lblInfoBancoTitulo =
      MakeLabel(pnlLateral, "lblInfoBancoTitulo", QStringLiteral("CONEXÃO BANCO"), heading, kAqua);
  // These labels are placed at absolute positions inside pnlLateral; no layout manages them.
  lblInfoBancoTitulo->move(15, 20);
  lblInfoDriver =
      MakeLabel(pnlLateral, "lblInfoDriver", QStringLiteral("DRIVER: FB"), body, Qt::white);
  lblInfoDriver->move(15, 50);
  lblInfoHost =
      MakeLabel(pnlLateral, "lblInfoHost", QStringLiteral("HOST: 127.0.0.1"), body, Qt::white);
  lblInfoHost->move(15, 70);
  lblInfoPorta =
      MakeLabel(pnlLateral, "lblInfoPorta", QStringLiteral("PORTA: 3050"), body, Qt::white);
  lblInfoPorta->move(15, 90);
  lblInfoDatabase =
      MakeLabel(pnlLateral, "lblInfoDatabase", QStringLiteral("DB: PARVOLTA.FDB"), body, Qt::white);
  // One line cut with "…" instead of a wrap that overflows onto the separator below.
  lblInfoDatabase->setGeometry(15, 110, 180, 30);
  lblInfoDatabase->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  ShapeSep1 = new QFrame(pnlLateral);
  ShapeSep1->setObjectName(QStringLiteral("ShapeSep1"));
  ShapeSep1->setGeometry(15, 139, 190, 1);
  lblInicioTitulo =
      MakeLabel(pnlLateral, "lblInicioTitulo", QStringLiteral("INICIADO EM"), heading, kAqua);
  lblInicioTitulo->move(15, 154);
  lblTempoExecucao = MakeLabel(pnlLateral, "lblTempoExecucao", QStringLiteral("01/01/2025 00:00"),
                               body, Qt::white);
  lblTempoExecucao->move(15, 179);
  // A width of 490 starting at x 15 ends at 505, inside the 520 px panel.
  for (QLabel* l : {lblInfoDriver, lblInfoHost, lblInfoPorta, lblTempoExecucao})
    l->setFixedWidth(490);

  Panel1 = new QWidget(pnlLateral);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setAttribute(Qt::WA_StyledBackground);
  pnlQrCodeContainer = new QWidget(Panel1);
  pnlQrCodeContainer->setObjectName(QStringLiteral("pnlQrCodeContainer"));
  pnlQrCodeContainer->setAttribute(Qt::WA_StyledBackground);
  auto* frame = new QVBoxLayout(Panel1);
  // One pixel of the white panel stays visible as the frame of the QR area.
  frame->setContentsMargins(1, 1, 1, 1);
  frame->addWidget(pnlQrCodeContainer);
  // The picture enlarges by default, so whatever it shows fills the container inside its 10 px
  // padding.
  img_Qrcode = new TPictureBox(pnlQrCodeContainer);
  img_Qrcode->setObjectName(QStringLiteral("img_Qrcode"));
  auto* qr = new QVBoxLayout(pnlQrCodeContainer);
  qr->setContentsMargins(10, 10, 10, 10);
  qr->addWidget(img_Qrcode);
  // pnlLateral's events go to this window's eventFilter.
  pnlLateral->installEventFilter(this);
  mid->addWidget(pnlLateral);

  pnlConsole = new QWidget(middle);
  pnlConsole->setObjectName(QStringLiteral("pnlConsole"));
  pnlConsole->setAttribute(Qt::WA_StyledBackground);
  lblConsoleTitle = MakeLabel(pnlConsole, "lblConsoleTitle", QStringLiteral("CONSOLE DE EVENTOS"),
                              heading, kAqua);
  lblConsoleTitle->move(13, 20);
  ShapeLine = new QFrame(pnlConsole);
  ShapeLine->setObjectName(QStringLiteral("ShapeLine"));
  ShapeLine->setGeometry(11, 41, 461, 1);
  memLog = new QPlainTextEdit(pnlConsole);
  memLog->setObjectName(QStringLiteral("memLog"));
  // The console is placed by absolute geometry: 13 + 459 = 472, which lines up with the end of
  // ShapeLine at 11 + 461, and its bottom at 461 stays inside the 481 px middle row.
  memLog->setGeometry(13, 50, 459, 411);
  memLog->setReadOnly(true);
  memLog->setFrameShape(QFrame::NoFrame);
  memLog->setFont(KpArt::ConsoleFont(12));
  // Keeping the scroll bar always visible means the wrap width does not change when the text first
  // overflows.
  memLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  memLog->setPlainText(QStringLiteral("Aguardando início do serviço..."));
  // Read by keyboard too; Tab moves on.
  memLog->setTabChangesFocus(true);
  // Keyboard selection gives the read-only console a caret to move with, while typing stays
  // impossible.
  memLog->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
  pnlConsole->installEventFilter(this);
  // Mouse events over the text arrive at the viewport rather than the QPlainTextEdit itself, so
  // the filter must sit on the viewport.
  memLog->viewport()->installEventFilter(this);
  mid->addWidget(pnlConsole, 1);
  root->addWidget(middle, 1);

  // Status bar.
  pnlStatus = new QWidget(this);
  pnlStatus->setObjectName(QStringLiteral("pnlStatus"));
  pnlStatus->setAttribute(Qt::WA_StyledBackground);
  pnlStatus->setFixedHeight(40);
  auto* status = new QHBoxLayout(pnlStatus);
  status->setContentsMargins(0, 0, 0, 0);
  status->setSpacing(0);
  lblStatusWhatsapp = MakeLabel(nullptr, "lblStatusWhatsapp", QString(),
                                KpArt::UiFont(15, QFont::DemiBold), kSilver);
  lblStatusWhatsapp->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  Splitter1 = new QWidget;
  Splitter1->setObjectName(QStringLiteral("Splitter1"));
  // Splitter1 is only a 22 px gap between the connection count and the connection status.
  Splitter1->setFixedWidth(22);
  lblNumConnected = MakeLabel(nullptr, "lblNumConnected", QString(), KpArt::UiFont(13), kSilver);
  lblNumConnected->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Left to right: a 15 px gap, the engine badge, a stretch, then the right-aligned group of
  // data-source status, count and connection status.
  status->addSpacing(15);
  status->addWidget(lblEngine, 0, Qt::AlignVCenter);
  status->addStretch(1);
  lblStatusBanco =
      MakeLabel(nullptr, "lblStatusBanco", QString(), KpArt::UiFont(13, QFont::DemiBold), kSilver);
  lblStatusBanco->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  status->addWidget(WithMargins(lblStatusBanco, 3, 3, 3, 3));
  status->addSpacing(22);
  status->addWidget(WithMargins(lblNumConnected, 3, 3, 3, 3));
  status->addWidget(Splitter1);
  status->addWidget(WithMargins(lblStatusWhatsapp, 3, 3, 15, 3));
  root->addWidget(pnlStatus);

  // Tray icon and its menu.
  pmMenu = new QMenu(this);
  pmMenu->setObjectName(QStringLiteral("pmMenu"));
  RestaurarAplicao1 = pmMenu->addAction(QStringLiteral("Restaurar Aplicação"));
  RestaurarAplicao1->setObjectName(QStringLiteral("RestaurarAplicao1"));
  N5 = pmMenu->addSeparator();
  N5->setObjectName(QStringLiteral("N5"));
  SairdaAplicao1 = pmMenu->addAction(QStringLiteral("Finalizar Aplicação"));
  SairdaAplicao1->setObjectName(QStringLiteral("SairdaAplicao1"));
  // The tray icon starts hidden and shares pmMenu as its context menu.
  TrayIcon1 = new QSystemTrayIcon(KpArt::ProductIcon(), this);
  TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
  TrayIcon1->setContextMenu(pmMenu);
  TrayIcon1->setToolTip(KP_APP_TITLE);
  TrayIcon1->setVisible(false);

  // The 1024 px logo fills the QR area at start, shrunk to fit, and FLogo keeps a copy of it.
  FLogo = KpArt::ProductLogo(1024);
  img_Qrcode->SetPicture(FLogo);
  // The authentication button starts with the disconnected glyph.
  imgBtnAutenticarWhatsapp->SetPicture(KpArt::MessengerGlyph(false).toImage());

  pnlTopo->installEventFilter(this);
  lblTitle->installEventFilter(this);
  // Reading order: the title bar from left to right, then the console.
  setTabOrder(imgBtnAutenticarWhatsapp, btnConfigBanco);
  setTabOrder(btnConfigBanco, btnMinimizar);
  setTabOrder(btnMinimizar, btnFechar);
  setTabOrder(btnFechar, memLog);

  // Each click runs its handler through Guarded.
  connect(imgBtnAutenticarWhatsapp, &TPictureBox::clicked, this,
          [this] { Guarded([this] { imgBtnAutenticarWhatsappClick(); }); });
  connect(btnConfigBanco, &QToolButton::clicked, this,
          [this] { Guarded([this] { btnConfigBancoClick(); }); });
  connect(btnMinimizar, &QToolButton::clicked, this,
          [this] { Guarded([this] { btnMinimizarClick(); }); });
  connect(btnFechar, &QToolButton::clicked, this,
          [this] { Guarded([this] { btnFecharClick(); }); });
  connect(RestaurarAplicao1, &QAction::triggered, this,
          [this] { Guarded([this] { RestaurarAplicao1Click(); }); });
  // The quit action calls its handler directly, not through Guarded.
  connect(SairdaAplicao1, &QAction::triggered, this, [this] { SairdaAplicao1Click(); });
  connect(TrayIcon1, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason r) {
            // Only a double click is acted on. The context menu comes from setContextMenu, and
            // other activations are ignored here.
            if (r == QSystemTrayIcon::DoubleClick) Guarded([this] { TrayIcon1DblClick(); });
          });
}
