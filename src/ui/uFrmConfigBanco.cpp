#include "uFrmConfigBanco.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QResizeEvent>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include "BuildSettings.h"
#include "MessageBoxes.h"
#include "OdbcDriverChoice.h"
#include "Placement.h"
#include "Resources.h"
#include "app/Controller.Main.h"
#include "data/Errors.h"
#include "data/IniFile.h"
#include "data/Model.Settings.h"
#include "data/Repository.Dialect.h"

namespace {

// Example paths in the hints, written as paths of this system.
#ifdef Q_OS_WIN
const QString kFolderHint = QStringLiteral("C:\\Pasta\\Dos\\Arquivos");
const QString kFbHint = QStringLiteral("C:\\Caminho\\Banco.fdb");
const QString kSqliteHint = QStringLiteral("C:\\Dados\\banco.db");
#else
const QString kFolderHint = QStringLiteral("/pasta/dos/arquivos");
const QString kFbHint = QStringLiteral("/caminho/banco.fdb");
const QString kSqliteHint = QStringLiteral("/dados/banco.db");
#endif

// The values the dialog proposes for each server driver (port, user, password), from the
// driver's defaults; null for the other drivers.
const TSqlDialect* PresetOf(const QString& U) {
  const TSqlDialect* d = SqlDialectOf(U);
  return d && d->Kind == TSourceKind::SqlServer ? d : nullptr;
}
QString PresetPort(const TSqlDialect* d) { return QString::number(d->DefaultPort); }
QString PresetUser(const TSqlDialect* d) {
  return d->DialogProposesUser ? QString::fromUtf8(d->DefaultUser) : QString();
}
QString PresetPassword(const TSqlDialect* d) { return QString::fromUtf8(d->DefaultPassword); }

// Height of the dialog down to its buttons; the help memo comes below.
constexpr int kHeightWithoutMemo = 405;
constexpr int kDesignHeight = 730;
constexpr int kMinMemoHeight = 90;

// What the database field holds for a driver: Firebird's path on its server, a database
// name, a SQLite file, or a folder.
enum class TDatabaseField { FbPath, Name, File, Folder };
TDatabaseField KindOfDatabaseField(const QString& U) {
  const TSqlDialect* d = SqlDialectOf(U);
  if (d && d->Kind == TSourceKind::SqlFile) return TDatabaseField::File;
  if (d && d->PathDatabase) return TDatabaseField::FbPath;
  if (PresetOf(U)) return TDatabaseField::Name;
  return TDatabaseField::Folder;
}

// The nearest folder that exists on the way up from Path (empty when none does).
QString NearestFolder(const QString& Path) {
  QFileInfo f(Path);
  if (Path.trimmed().isEmpty()) return QString();
  QDir d = f.isDir() ? QDir(f.absoluteFilePath()) : f.absoluteDir();
  while (!d.exists())
    if (!d.cdUp()) return QString();
  return d.absolutePath();
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int x, int y) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->move(x, y);
  l->adjustSize();
  return l;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, const QString& text, QRect geometry) {
  auto* e = new QLineEdit(text, parent);
  e->setObjectName(QString::fromLatin1(name));
  e->setGeometry(geometry);
  return e;
}

}  // namespace

const QStringList& TFrmConfigBanco::DriverItems() {
  static const QStringList items = {
      QStringLiteral("FB"),  QStringLiteral("ORA"),     QStringLiteral("MySQL"),
      QStringLiteral("PG"),  QStringLiteral("MSSQL"),   QStringLiteral("SQLite"),
      QStringLiteral("DBF"), QStringLiteral("Paradox"), QStringLiteral("INI")};
  return items;
}

bool TFrmConfigBanco::IsServerDriver(const QString& U) { return PresetOf(U) != nullptr; }

TFrmConfigBanco::TFrmConfigBanco(QWidget* Parent, IMessageBoxes* Boxes)
    : QDialog(Parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      FBoxes(Boxes ? Boxes : &DefaultMessageBoxes()) {
  setObjectName(QStringLiteral("FrmConfigBanco"));
  setWindowTitle(QStringLiteral("Configuracao de Banco de Dados"));
  // Resizable: the fields grow with the width, the help memo with the height.
  setMinimumSize(418, kHeightWithoutMemo);
  resize(418, kHeightWithoutMemo);
  setFont(KpArt::DialogFont(11));

  Label1 = MakeLabel(this, "Label1", QStringLiteral("Tipo de Banco"), 24, 24);
  cbDriver = new QComboBox(this);
  cbDriver->setObjectName(QStringLiteral("cbDriver"));
  cbDriver->setGeometry(24, 43, 120, 21);
  cbDriverOdbc = new TOdbcDriverChoice(this);
  cbDriverOdbc->setGeometry(152, 24, 220, 40);
  // The design-time list; replaced by the nine drivers when the dialog opens.
  cbDriver->addItems({QStringLiteral("FB"), QStringLiteral("ORA"), QStringLiteral("MYSQL"),
                      QStringLiteral("MSSQL"), QStringLiteral("PG"), QStringLiteral("SQLITE"),
                      QStringLiteral("INI")});

  Label2 = MakeLabel(this, "Label2", QStringLiteral("IP (Server)"), 24, 72);
  edtHost = MakeEdit(this, "edtHost", SettingDefault(sBancoServer), {24, 91, 241, 21});
  Label3 = MakeLabel(this, "Label3", QStringLiteral("Porta"), 280, 72);
  edtPorta = MakeEdit(this, "edtPorta", SettingDefault(sBancoPort), {280, 91, 92, 21});
  // Digits only; the range is checked on saving and testing.
  edtPorta->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), edtPorta));

  Label4 = MakeLabel(this, "Label4", QStringLiteral("Caminho / Nome Banco"), 24, 120);
  edtBanco = MakeEdit(this, "edtBanco", QString(), {24, 139, 319, 21});
  btnBuscaBase = new QToolButton(this);
  btnBuscaBase->setObjectName(QStringLiteral("btnBuscaBase"));
  btnBuscaBase->setText(QStringLiteral("..."));
  btnBuscaBase->setGeometry(349, 139, 23, 21);
  btnBuscaBase->setFocusPolicy(Qt::StrongFocus);
  btnBuscaBase->setToolTip(QStringLiteral("Procurar"));
  btnBuscaBase->setCursor(Qt::PointingHandCursor);

  Label5 = MakeLabel(this, "Label5", QStringLiteral("Usuario"), 24, 168);
  edtUser = MakeEdit(this, "edtUser", SettingDefault(sBancoUserName), {24, 187, 161, 21});
  Label6 = MakeLabel(this, "Label6", QStringLiteral("Senha"), 200, 168);
  edtPass = MakeEdit(this, "edtPass", SettingDefault(sBancoPassword), {200, 187, 172, 21});
  edtPass->setEchoMode(QLineEdit::Password);

  Label7 = MakeLabel(this, "Label7", QStringLiteral("Limpeza Automatica (Envio)"), 24, 220);
  cbModoLimpeza = new QComboBox(this);
  cbModoLimpeza->setObjectName(QStringLiteral("cbModoLimpeza"));
  cbModoLimpeza->setGeometry(24, 239, 260, 21);
  cbModoLimpeza->addItems({QStringLiteral("1. Manter Historico (Padrao)"),
                           QStringLiteral("2. Apagar Imediatamente"),
                           QStringLiteral("3. Apagar apos X dias")});
  cbModoLimpeza->setCurrentIndex(0);
  Label8 = MakeLabel(this, "Label8", QStringLiteral("Manter (Dias)"), 295, 220);
  edtDiasLimpeza =
      MakeEdit(this, "edtDiasLimpeza", SettingDefault(sConfigCleanDays), {295, 239, 77, 21});
  edtDiasLimpeza->setValidator(new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("[0-9]*")), edtDiasLimpeza));

  chkAdd55 =
      new QCheckBox(QStringLiteral("Adicionar \"55\" (Brasil) automaticamente no numero"), this);
  chkAdd55->setObjectName(QStringLiteral("chkAdd55"));
  // Wider than designed: the fallback fonts need the room up to the right edge.
  chkAdd55->setGeometry(24, 275, 370, 17);
  chkAdd55->setChecked(SettingDefaultInt(sConfigAdd55) != 0);

  btnCriarBase = new QPushButton(QStringLiteral("Criar Base de Dados"), this);
  btnCriarBase->setObjectName(QStringLiteral("btnCriarBase"));
  btnCriarBase->setGeometry(24, 305, 348, 30);
  QFont bold = btnCriarBase->font();
  bold.setBold(true);
  btnCriarBase->setFont(bold);
  btnCriarBase->setVisible(false);

  btnTestar = new QPushButton(QStringLiteral("Testar Conexao"), this);
  btnTestar->setObjectName(QStringLiteral("btnTestar"));
  btnTestar->setGeometry(24, 365, 97, 25);
  btnSalvar = new QPushButton(QStringLiteral("Salvar"), this);
  btnSalvar->setObjectName(QStringLiteral("btnSalvar"));
  btnSalvar->setGeometry(216, 365, 75, 25);
  btnCancelar = new QPushButton(QStringLiteral("Cancelar"), this);
  btnCancelar->setObjectName(QStringLiteral("btnCancelar"));
  btnCancelar->setGeometry(297, 365, 75, 25);
  for (QPushButton* b : {btnCriarBase, btnTestar, btnSalvar, btnCancelar}) {
    // Enter presses the button that has the focus...
    b->setAutoDefault(true);
    b->setCursor(Qt::PointingHandCursor);
  }
  // ...and "Salvar" when no button has it (after the same checks as a click).
  btnSalvar->setDefault(true);
  // Wider only where the fallback font needs more room for the caption.
  btnTestar->resize(
      std::max(97, btnTestar->fontMetrics().horizontalAdvance(btnTestar->text()) + 18), 25);

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setGeometry(24, 410, 348, 297);
  Memo1->setFont(KpArt::ConsoleFont(11));
  // Help text: Tab moves on instead of typing a tab into it.
  Memo1->setTabChangesFocus(true);
  // Shown only while it has the model to show.
  Memo1->setVisible(false);

  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  OpenDialog1->setFileMode(QFileDialog::AnyFile);
  // Qt's own dialog: it follows the program's look and language on every desktop.
  OpenDialog1->setOption(QFileDialog::DontUseNativeDialog, true);

  // Tab order of the controls that take the focus.
  QWidget* order[] = {cbDriver,       cbDriverOdbc, edtHost,  edtPorta,     edtBanco,  btnBuscaBase,
                      edtUser,        edtPass,  cbModoLimpeza, edtDiasLimpeza, chkAdd55,
                      btnCriarBase,   btnTestar, btnSalvar,    btnCancelar,    Memo1};
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

  connect(cbDriver, &QComboBox::currentIndexChanged, this, [this] { cbDriverChange(); });
  connect(cbModoLimpeza, &QComboBox::currentIndexChanged, this, [this] { cbModoLimpezaChange(); });
  connect(btnBuscaBase, &QToolButton::clicked, this, [this] { btnBuscaBaseClick(); });
  connect(btnTestar, &QPushButton::clicked, this, [this] { btnTestarClick(); });
  connect(btnSalvar, &QPushButton::clicked, this, [this] { btnSalvarClick(); });
  connect(btnCancelar, &QPushButton::clicked, this, [this] { btnCancelarClick(); });
  connect(btnCriarBase, &QPushButton::clicked, this, [this] { btnCriarBaseClick(); });
}

TFrmConfigBanco::~TFrmConfigBanco() = default;

void TFrmConfigBanco::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (!FOpened) {
    FOpened = true;
    PlaceOnScreen(this, parentWidget());
    try {
      FormShow();
    } catch (const std::exception& e) {
      // Settings that cannot be read: say why; the fields keep what they show.
      FBoxes->Error(this, ExceptionMessage(e), QMessageBox::Ok);
    }
    // Opened for a source that is missing: offered once the dialog is on screen.
    if (!FMissing.isEmpty())
      QTimer::singleShot(0, this, [this] {
        if (!FMissing.isEmpty() && AskToCreate()) CreateSource();
      });
  }
}

void TFrmConfigBanco::FormShow() {
  {
    const QSignalBlocker block(cbDriver);
    cbDriver->clear();
    cbDriver->addItems(DriverItems());
    cbDriver->setCurrentIndex(-1);
  }
  if (!FController) return;

  const TBankConfig B = FController->GetBankConfig();
  const TAppConfig A = FController->GetAppConfig();
  cbDriverOdbc->Choose(B.OdbcDriver);

  int index = 0;
  for (int i = 0; i < cbDriver->count(); ++i)
    if (cbDriver->itemText(i).compare(B.DriverID, Qt::CaseInsensitive) == 0) {
      index = i;
      break;
    }
  {
    const QSignalBlocker block(cbDriver);
    cbDriver->setCurrentIndex(index);
  }
  edtHost->setText(B.Server);
  edtPorta->setText(QString::number(B.Port));
  edtBanco->setText(B.Database);
  edtUser->setText(B.UserName);
  edtPass->setText(B.Password);

  {
    const QSignalBlocker block(cbModoLimpeza);
    cbModoLimpeza->setCurrentIndex(static_cast<int>(A.CleanMode));
  }
  edtDiasLimpeza->setText(QString::number(A.CleanDays));
  chkAdd55->setChecked(A.Add55);

  cbDriverChange();
  cbModoLimpezaChange();
  // From here on a driver change replaces what the previous driver had proposed.
  FPreviousDriver = UpperAscii(cbDriver->currentText());
}

void TFrmConfigBanco::moveEvent(QMoveEvent* e) {
  QDialog::moveEvent(e);
  // The window manager frames, moves and resizes the dialog in its own time (a taller
  // dialog may grow about its centre); whatever it did, the frame goes back inside the
  // free area. Bounded, in case it insists.
  QScreen* s = screen();
  if (!isVisible() || !s || FReplacing || FReplacements >= 4) return;
  if (s->availableGeometry().contains(frameGeometry())) return;
  FReplacing = true;
  ++FReplacements;
  PlaceOnScreen(this, parentWidget());
  FReplacing = false;
}

void TFrmConfigBanco::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  // The design positions at width 418; what is added goes to the wide fields.
  const int dx = width() - 418;
  cbDriver->setGeometry(24, 43, 120, 21);
  cbDriverOdbc->setGeometry(152, 24, 220 + dx, 40);
  edtHost->setGeometry(24, 91, 241 + dx, 21);
  Label3->move(280 + dx, 72);
  edtPorta->setGeometry(280 + dx, 91, 92, 21);
  edtBanco->setGeometry(24, 139, 319 + dx, 21);
  btnBuscaBase->setGeometry(349 + dx, 139, 23, 21);
  edtPass->setGeometry(200, 187, 172 + dx, 21);
  cbModoLimpeza->setGeometry(24, 239, 260 + dx, 21);
  // Ends with its field, so that a larger font grows it to the left, never past the edge.
  Label8->adjustSize();
  Label8->move(std::min(295, 372 - Label8->width()) + dx, 220);
  edtDiasLimpeza->setGeometry(295 + dx, 239, 77, 21);
  btnCriarBase->setGeometry(24, 305, 348 + dx, 30);
  btnSalvar->move(216 + dx, 365);
  btnCancelar->move(297 + dx, 365);
  Memo1->setGeometry(24, 410, 348 + dx, std::max(0, height() - 410 - 23));
}

void TFrmConfigBanco::ShowMemo(bool Show) {
  if (Show == !Memo1->isHidden()) return;
  Memo1->setVisible(Show);
  if (Show) {
    setMinimumHeight(410 + kMinMemoHeight + 23);
    setMaximumHeight(QWIDGETSIZE_MAX);
    resize(width(), kDesignHeight);
  } else {
    setMinimumHeight(kHeightWithoutMemo);
    setMaximumHeight(kHeightWithoutMemo);
    resize(width(), kHeightWithoutMemo);
  }
  if (isVisible()) {
    FReplacements = 0;
    PlaceOnScreen(this, parentWidget());
  }
}

void TFrmConfigBanco::cbDriverChange() {
  if (!FOpened) return;
  AjustarCamposPorDriver(cbDriver->currentText());
}

void TFrmConfigBanco::cbModoLimpezaChange() {
  const bool show = cbModoLimpeza->currentIndex() == static_cast<int>(cmApagarAposXDias);
  Label8->setVisible(show);
  edtDiasLimpeza->setVisible(show);
}

void TFrmConfigBanco::AjustarCamposPorDriver(const QString& DriverText) {
  const QString U = UpperAscii(DriverText);
  const TSourceKind kind = SourceKindOf(U);
  const bool ini = kind == TSourceKind::MessageFolder;
  const bool fileKind = kind == TSourceKind::TableFile || ini;
  const bool sqlite = kind == TSourceKind::SqlFile;
  const TSqlDialect* preset = PresetOf(U);
  btnCriarBase->setVisible(true);
  if (!ini) Memo1->clear();
  if (!FPreviousDriver.isEmpty() && FPreviousDriver != U)
    FKeptPerDriver[FPreviousDriver] = {edtHost->text(), edtPorta->text(), edtBanco->text(),
                                       edtUser->text(), edtPass->text()};

  // What the database field holds differs by driver: a value of another kind (a SQLite file
  // for a dBase folder, a PostgreSQL name for a SQLite file) would be saved by mistake.
  if (!FPreviousDriver.isEmpty() && KindOfDatabaseField(FPreviousDriver) != KindOfDatabaseField(U))
    edtBanco->clear();
  if (preset) {
    Label4->setText(preset->PathDatabase ? QStringLiteral("Caminho / Nome Banco")
                                         : QStringLiteral("Nome do Banco"));
  } else if (sqlite) {
    Label4->setText(QStringLiteral("Arquivo do Banco SQLite"));
  } else {
    Label4->setText(QStringLiteral("Pasta dos Arquivos"));
  }
  Label4->adjustSize();

  // A field takes the new driver's value when it is empty or still holds what the previous
  // driver proposed (FB's 3050/sysdba must not follow a switch to PostgreSQL).
  const TSqlDialect* before = PresetOf(FPreviousDriver);
  auto propose = [before](QLineEdit* e, const TSqlDialect* now,
                          QString (*value)(const TSqlDialect*)) {
    if (e->text().isEmpty() || (before && e->text() == value(before))) e->setText(value(now));
  };
  // Server, port, user and password exist for the database servers only.
  for (QLineEdit* e : {edtHost, edtPorta, edtUser, edtPass}) {
    if (!preset) e->clear();
    e->setEnabled(preset != nullptr);
  }
  for (QLabel* l : {Label2, Label3, Label5, Label6}) l->setEnabled(preset != nullptr);

  if (preset) {
    propose(edtPorta, preset, PresetPort);
    propose(edtUser, preset, PresetUser);
    propose(edtPass, preset, PresetPassword);
    // Firebird's database is a file on its server, which may be this machine.
    const bool fb = preset->PathDatabase;
    btnBuscaBase->setEnabled(fb);
    btnCriarBase->setText(QStringLiteral("Criar Tabela INTEGRACAO no Banco"));
    if (fb)
      edtBanco->setPlaceholderText(kFbHint);
    else if (preset->Client == TSqlClient::Oracle)
      edtBanco->setPlaceholderText(QStringLiteral("Nome do Serviço ou SID (Ex: XE)"));
    else
      edtBanco->setPlaceholderText(QStringLiteral("Nome do Banco"));
  } else if (sqlite) {
    btnBuscaBase->setEnabled(true);
    edtBanco->setPlaceholderText(kSqliteHint);
    btnCriarBase->setText(QStringLiteral("Criar Base SQLite Vazia"));
  } else if (fileKind) {
    btnBuscaBase->setEnabled(true);
    edtBanco->setPlaceholderText(kFolderHint);
    if (U == QLatin1String("DBF")) {
      btnCriarBase->setText(QStringLiteral("Criar Tabela DBF na Pasta"));
    } else if (U == QLatin1String("PARADOX")) {
      btnCriarBase->setText(QStringLiteral("Criar Tabela Paradox na Pasta"));
    } else {
      btnCriarBase->setText(QStringLiteral("Gerar Modelo de Arquivo INI"));
      ExibirModeloIni();
    }
  }
  // Browsing the list and coming back finds what this driver had.
  const auto kept = FKeptPerDriver.constFind(U);
  if (kept != FKeptPerDriver.constEnd() && U != FPreviousDriver) {
    edtBanco->setText(kept->at(2));
    if (preset) {
      edtHost->setText(kept->at(0));
      edtPorta->setText(kept->at(1));
      edtUser->setText(kept->at(3));
      edtPass->setText(kept->at(4));
    }
  }
  // Message files are always deleted once sent: the table's clean-up does not apply.
  for (QWidget* w : {static_cast<QWidget*>(Label7), static_cast<QWidget*>(cbModoLimpeza),
                     static_cast<QWidget*>(Label8), static_cast<QWidget*>(edtDiasLimpeza)})
    w->setEnabled(!ini);
  cbDriverOdbc->ShowFor(U);
  FPreviousDriver = U;
  ShowMemo(ini);
}

void TFrmConfigBanco::ExibirModeloIni() {
  Memo1->clear();
  const QStringList lines = {
      QStringLiteral("--- MODELO DE ARQUIVO INI ---"),
      QStringLiteral("Salve arquivos .ini na pasta configurada."),
      QStringLiteral("O sistema processa e APAGA o arquivo após o envio."),
      QString(),
      QStringLiteral("[ENVIO]"),
      QStringLiteral("DESTINO=5511999998888"),
      QStringLiteral("TEXTO=Ola, seu boleto vence hoje.\\nDetalhes..."),
      QStringLiteral("ARQUIVO=C:\\Sistema\\Boletos\\Boleto123.pdf"),
      QString(),
      QStringLiteral("; Use \\n para quebra de linha no texto."),
      QStringLiteral("; O campo ARQUIVO é opcional."),
  };
  Memo1->setPlainText(lines.join(QLatin1Char('\n')));
}

void TFrmConfigBanco::btnBuscaBaseClick() {
  const QString U = UpperAscii(cbDriver->currentText());
  const TSourceKind kind = SourceKindOf(U);
  const bool folderMode = kind == TSourceKind::TableFile || kind == TSourceKind::MessageFolder;
  const QString typed = edtBanco->text().trimmed();
  if (folderMode) {
    // A folder picker: the folder itself is chosen, no file inside it.
    OpenDialog1->setFileMode(QFileDialog::Directory);
    OpenDialog1->setOption(QFileDialog::ShowDirsOnly, true);
    OpenDialog1->setWindowTitle(QStringLiteral("Selecione a PASTA onde ficarão os arquivos"));
    // Opens on the folder typed (or the nearest one that exists), with that folder chosen, so
    // that "Choose" is ready at once.
    const QString folder = NearestFolder(typed);
    if (!folder.isEmpty()) {
      OpenDialog1->setDirectory(QFileInfo(folder).absolutePath());
      OpenDialog1->selectFile(folder);
    }
  } else {
    OpenDialog1->setFileMode(QFileDialog::AnyFile);
    OpenDialog1->setOption(QFileDialog::ShowDirsOnly, false);
    if (kind == TSourceKind::SqlFile)
      OpenDialog1->setNameFilters({QStringLiteral("Banco SQLite (*.db *.sqlite *.DB *.SQLITE)"),
                                   QStringLiteral("Todos (*)")});
    else
      OpenDialog1->setNameFilters({QStringLiteral("Banco Firebird (*.fdb *.gdb *.FDB *.GDB)"),
                                   QStringLiteral("Todos (*)")});
    // Opens where the file typed is (or would be), with its name ready.
    const QString folder = NearestFolder(typed);
    if (!folder.isEmpty()) OpenDialog1->setDirectory(folder);
    if (!typed.isEmpty()) OpenDialog1->selectFile(QFileInfo(typed).fileName());
  }
  // Qt's picker starts its side panel narrower than the places it lists (cut at 125 %).
  auto* split = OpenDialog1->findChild<QSplitter*>(QStringLiteral("splitter"));
  auto* side = OpenDialog1->findChild<QAbstractItemView*>(QStringLiteral("sidebar"));
  if (split && side && split->count() == 2) {
    OpenDialog1->ensurePolished();
    const int need = side->sizeHintForColumn(0) + 2 * side->frameWidth() +
                     side->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 12;
    const int total = std::max(split->width(), 3 * need);
    if (split->sizes().value(0) < need) split->setSizes({need, total - need});
  }
  if (OpenDialog1->exec() != QDialog::Accepted) return;
  const QStringList chosen = OpenDialog1->selectedFiles();
  if (chosen.isEmpty()) return;
  if (folderMode) {
    QString folder = QFileInfo(chosen.first()).absoluteFilePath();
    if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
    edtBanco->setText(QDir::toNativeSeparators(folder));
  } else {
    edtBanco->setText(QDir::toNativeSeparators(chosen.first()));
  }
}

TBankConfig TFrmConfigBanco::LerBankConfig() const {
  TBankConfig c;
  c.DriverID = cbDriver->currentText();
  c.Server = edtHost->text();
  bool ok = false;
  const int port = edtPorta->text().toInt(&ok);
  c.Port = ok ? port : 0;
  c.Database = edtBanco->text();
  c.UserName = edtUser->text();
  c.Password = edtPass->text();
  c.OdbcDriver = cbDriverOdbc->Chosen();
  return c;
}

TAppConfig TFrmConfigBanco::LerAppConfig() const {
  // The keys the dialog has no field for keep their stored values (without a controller,
  // the defaults).
  TAppConfig c = SettingsFromIni(TIniFile()).App;
  c.CleanMode = static_cast<TCleanMode>(qBound(0, cbModoLimpeza->currentIndex(), 2));
  bool ok = false;
  const int days = edtDiasLimpeza->text().toInt(&ok);
  c.CleanDays = ok ? days : SettingDefaultInt(sConfigCleanDays);
  c.Add55 = chkAdd55->isChecked();
  if (FController) {
    const TAppConfig stored = FController->GetAppConfig();
    c.MinDelaySec = stored.MinDelaySec;
    c.MaxDelaySec = stored.MaxDelaySec;
    c.MaxRetries = stored.MaxRetries;
  }
  return c;
}

bool TFrmConfigBanco::PortIsValid() {
  const QString text = edtPorta->text().trimmed();
  bool ok = text.isEmpty();  // empty: the driver's own default
  if (!ok) {
    const int port = text.toInt(&ok);
    ok = ok && port >= 1 && port <= 65535;
  }
  if (!ok) {
    FBoxes->Info(
        this, QStringLiteral("Porta inválida: \"%1\". Informe um número de 1 a 65535.").arg(text));
    edtPorta->setFocus();
  }
  return ok;
}

bool TFrmConfigBanco::TestSource(QString& ErrorMsg, bool* Missing) {
  if (Missing) *Missing = false;
  const QString U = UpperAscii(cbDriver->currentText());
  if (IsMessageFolderKind(U)) {
    const QString folder = edtBanco->text();
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) return true;
    ErrorMsg = QStringLiteral("O diretório informado não existe: ") + folder;
    if (Missing) *Missing = !folder.trimmed().isEmpty();
    return false;
  }
  if (SourceKindOf(U) == TSourceKind::SqlFile) {
    // Said plainly instead of the driver's "unable to open database file".
    const QString folder = QFileInfo(edtBanco->text().trimmed()).absolutePath();
    if (!QFileInfo(folder).isDir()) {
      ErrorMsg =
          QStringLiteral("A pasta do arquivo não existe: ") + QDir::toNativeSeparators(folder);
      if (Missing) *Missing = true;
      return false;
    }
  }
  QApplication::setOverrideCursor(Qt::WaitCursor);
  struct TRestore {
    ~TRestore() { QApplication::restoreOverrideCursor(); }
  } restore;
  try {
    return FController->TestBankConnection(LerBankConfig(), ErrorMsg, Missing);
  } catch (const std::exception& e) {
    ErrorMsg = ExceptionMessage(e);
    return false;
  }
}

void TFrmConfigBanco::btnTestarClick() {
  const QString U = UpperAscii(cbDriver->currentText());
  const bool ini = IsMessageFolderKind(U);
  if (!ini && (!FController || !PortIsValid())) return;
  QString errorMsg;
  bool missing = false;
  if (TestSource(errorMsg, &missing)) {
    FBoxes->Info(this, ini ? QStringLiteral("Diretório de arquivos INI encontrado com sucesso!")
                           : QStringLiteral("CONECTADO COM SUCESSO!"));
    return;
  }
  if (missing) {
    // Nothing was created by the test; creating is the operator's decision.
    OfferCreation(errorMsg);
    if (AskToCreate()) CreateSource();
    return;
  }
  FBoxes->Error(this, ini ? errorMsg : QStringLiteral("ERRO AO CONECTAR:\r\n\r\n") + errorMsg,
                QMessageBox::Ok);
}

void TFrmConfigBanco::btnSalvarClick() {
  if (edtBanco->text().trimmed().isEmpty()) {
    FBoxes->Info(this, QStringLiteral("Informe o Banco de Dados (ou Pasta)."));
    edtBanco->setFocus();
    return;
  }
  if (!PortIsValid() || !FController) return;
  // Zero days would delete every sent row at the next cycle, unlike "Apagar Imediatamente"
  // only by surprise.
  bool isNumber = false;
  const int dias = edtDiasLimpeza->text().trimmed().toInt(&isNumber);
  if (cbModoLimpeza->currentIndex() == static_cast<int>(cmApagarAposXDias) &&
      cbModoLimpeza->isEnabled() && isNumber && dias < 1) {
    FBoxes->Info(this, QStringLiteral("Informe em \"Manter (Dias)\" pelo menos 1 dia, ou escolha "
                                      "\"Apagar Imediatamente\"."));
    edtDiasLimpeza->setFocus();
    return;
  }
  // A source that does not answer is saved only when the operator says so.
  QString errorMsg;
  if (!TestSource(errorMsg) &&
      FBoxes->Question(this,
                       QStringLiteral("Não foi possível conectar com estes dados:\r\n\r\n") +
                           errorMsg + QStringLiteral("\r\n\r\nSalvar mesmo assim?"),
                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  try {
    FController->SaveBankConfig(LerBankConfig());
    FController->SaveAppConfig(LerAppConfig());
  } catch (const std::exception& e) {
    // The settings file could not be written: say so and keep the dialog open.
    FBoxes->Error(this, ExceptionMessage(e), QMessageBox::Ok);
    return;
  }
  FBoxes->Info(this, QStringLiteral("Configurações salvas!"));
  accept();
}

void TFrmConfigBanco::btnCancelarClick() { reject(); }

void TFrmConfigBanco::keyPressEvent(QKeyEvent* e) {
  // The "..." button is a tool button, which QDialog would pass over for "Salvar".
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && btnBuscaBase->hasFocus()) {
    btnBuscaBase->animateClick();
    return;
  }
  QDialog::keyPressEvent(e);
}
