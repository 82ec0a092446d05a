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
#include <QSaveFile>
#include <QScreen>
#include <QSplitter>
#include <QSqlDatabase>
#include <QStyle>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QToolButton>
#include <QUuid>

#include "BuildSettings.h"
#include "MessageBoxes.h"
#include "Placement.h"
#include "Resources.h"
#include "app/Controller.Main.h"
#include "data/Errors.h"
#include "data/Repository.Dialect.h"
#include "data/Repository.Migration.h"
#include "data/Repository.TableFile.h"

namespace {

const QByteArray kIniSample =
    "[ENVIO]\r\n"
    "DESTINO=5511999998888\r\n"
    "TEXTO=Mensagem de Teste Gerada pelo Parvolta\r\n"
    "ARQUIVO=\r\n";

const QString kIniSampleName = QStringLiteral("EXEMPLO_TESTE.INI");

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

// Opens its own SQLite connection and removes it again on every way out.
class TTempSqlite {
 public:
  explicit TTempSqlite(const QString& Path)
      : FName(QStringLiteral("kp_criar_") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), FName);
    db.setDatabaseName(Path);
  }
  ~TTempSqlite() {
    {
      QSqlDatabase db = QSqlDatabase::database(FName, false);
      db.close();
    }
    QSqlDatabase::removeDatabase(FName);
  }
  QSqlDatabase Db() const { return QSqlDatabase::database(FName, false); }

 private:
  QString FName;
};

// A table file of the given name in Folder, whatever the letter case of its name.
bool TableFileExists(const QString& Folder, const QString& FileName) {
  const QStringList found = QDir(Folder).entryList(
      {FileName}, QDir::Files | QDir::Hidden | QDir::CaseSensitive | QDir::System);
  if (!found.isEmpty()) return true;
  const QStringList all = QDir(Folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
  for (const QString& name : all)
    if (name.compare(FileName, Qt::CaseInsensitive) == 0) return true;
  return false;
}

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

// An empty file or one that starts as every SQLite database does.
bool IsSqliteFile(const QString& Path) {
  QFile f(Path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QByteArray head = f.read(16);
  return head.isEmpty() || head == QByteArray("SQLite format 3", 16);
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
  cbDriver->setGeometry(24, 43, 348, 21);
  // The design-time list; replaced by the nine drivers when the dialog opens.
  cbDriver->addItems({QStringLiteral("FB"), QStringLiteral("ORA"), QStringLiteral("MYSQL"),
                      QStringLiteral("MSSQL"), QStringLiteral("PG"), QStringLiteral("SQLITE"),
                      QStringLiteral("INI")});

  Label2 = MakeLabel(this, "Label2", QStringLiteral("IP (Server)"), 24, 72);
  edtHost = MakeEdit(this, "edtHost", QStringLiteral("127.0.0.1"), {24, 91, 241, 21});
  Label3 = MakeLabel(this, "Label3", QStringLiteral("Porta"), 280, 72);
  edtPorta = MakeEdit(this, "edtPorta", QStringLiteral("3050"), {280, 91, 92, 21});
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
  edtUser = MakeEdit(this, "edtUser", QStringLiteral("sysdba"), {24, 187, 161, 21});
  Label6 = MakeLabel(this, "Label6", QStringLiteral("Senha"), 200, 168);
  edtPass = MakeEdit(this, "edtPass", QStringLiteral(KP_FB_DEFAULT_PASSWORD), {200, 187, 172, 21});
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
  edtDiasLimpeza = MakeEdit(this, "edtDiasLimpeza", QStringLiteral("30"), {295, 239, 77, 21});
  edtDiasLimpeza->setValidator(new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("[0-9]*")), edtDiasLimpeza));

  chkAdd55 =
      new QCheckBox(QStringLiteral("Adicionar \"55\" (Brasil) automaticamente no numero"), this);
  chkAdd55->setObjectName(QStringLiteral("chkAdd55"));
  // Wider than designed: the fallback fonts need the room up to the right edge.
  chkAdd55->setGeometry(24, 275, 370, 17);
  chkAdd55->setChecked(true);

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
  QWidget* order[] = {cbDriver,       edtHost,  edtPorta,     edtBanco,  btnBuscaBase,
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
    if (!FFaltando.isEmpty())
      QTimer::singleShot(0, this, [this] {
        if (!FFaltando.isEmpty() && PerguntarCriacao()) CriarFonte();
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
  FDriverAnterior = UpperAscii(cbDriver->currentText());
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
  cbDriver->setGeometry(24, 43, 348 + dx, 21);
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

void TFrmConfigBanco::MostrarMemo(bool Show) {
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

  // What the database field holds differs by driver: a value of another kind (a SQLite file
  // for a dBase folder, a PostgreSQL name for a SQLite file) would be saved by mistake.
  if (!FDriverAnterior.isEmpty() && KindOfDatabaseField(FDriverAnterior) != KindOfDatabaseField(U))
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
  const TSqlDialect* before = PresetOf(FDriverAnterior);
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
  FDriverAnterior = U;
  MostrarMemo(ini);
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
    // that "Escolher" is ready at once.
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
  return c;
}

TAppConfig TFrmConfigBanco::LerAppConfig() const {
  TAppConfig c;
  c.CleanMode = static_cast<TCleanMode>(qBound(0, cbModoLimpeza->currentIndex(), 2));
  bool ok = false;
  const int days = edtDiasLimpeza->text().toInt(&ok);
  c.CleanDays = ok ? days : 30;
  c.Add55 = chkAdd55->isChecked();
  c.MinDelaySec = 3;
  c.MaxDelaySec = 10;
  c.MaxRetries = 3;
  if (FController) {
    const TAppConfig stored = FController->GetAppConfig();
    c.MinDelaySec = stored.MinDelaySec;
    c.MaxDelaySec = stored.MaxDelaySec;
    c.MaxRetries = stored.MaxRetries;
  }
  return c;
}

bool TFrmConfigBanco::PortaValida() {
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

bool TFrmConfigBanco::TestarFonte(QString& ErrorMsg, bool* Missing) {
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
  if (!ini && (!FController || !PortaValida())) return;
  QString errorMsg;
  bool missing = false;
  if (TestarFonte(errorMsg, &missing)) {
    FBoxes->Info(this, ini ? QStringLiteral("Diretório de arquivos INI encontrado com sucesso!")
                           : QStringLiteral("CONECTADO COM SUCESSO!"));
    return;
  }
  if (missing) {
    // Nothing was created by the test; creating is the operator's decision.
    OferecerCriacao(errorMsg);
    if (PerguntarCriacao()) CriarFonte();
    return;
  }
  FBoxes->Error(this, ini ? errorMsg : QStringLiteral("ERRO AO CONECTAR:\r\n\r\n") + errorMsg,
                QMessageBox::Ok);
}

void TFrmConfigBanco::OferecerCriacao(const QString& Motivo) { FFaltando = Motivo; }

bool TFrmConfigBanco::PerguntarCriacao() {
  const QString motivo = FFaltando;
  FFaltando.clear();
  return FBoxes->Question(this,
                          QStringLiteral("A fonte de dados não existe:\r\n\r\n") + motivo +
                              QStringLiteral("\r\n\r\nDeseja criá-la agora?"),
                          QMessageBox::Yes | QMessageBox::No,
                          QMessageBox::Yes) == QMessageBox::Yes;
}

void TFrmConfigBanco::CriarFonte() {
  if (IsMessageFolderKind(cbDriver->currentText())) {
    // Only the folder: a sample put there would go out as a real message.
    const QString folder = edtBanco->text().trimmed();
    FCriou = QDir().mkpath(folder);
    FBoxes->Info(this, FCriou ? QStringLiteral("Pasta criada: ") + folder
                              : QStringLiteral("Não foi possível criar a pasta: ") + folder);
    return;
  }
  btnCriarBaseClick();
  // Tells at once whether the source is now ready for the dispatch.
  QString errorMsg;
  if (FCriou && !TestarFonte(errorMsg))
    FBoxes->Error(this, QStringLiteral("A fonte foi criada, mas ainda não está pronta:\r\n\r\n") +
                            errorMsg,
                  QMessageBox::Ok);
}

void TFrmConfigBanco::btnSalvarClick() {
  if (edtBanco->text().trimmed().isEmpty()) {
    FBoxes->Info(this, QStringLiteral("Informe o Banco de Dados (ou Pasta)."));
    edtBanco->setFocus();
    return;
  }
  if (!PortaValida() || !FController) return;
  // A source that does not answer is saved only when the operator says so.
  QString errorMsg;
  if (!TestarFonte(errorMsg) &&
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

void TFrmConfigBanco::btnCriarBaseClick() {
  const QString Path = edtBanco->text().trimmed();
  const QString Kind = cbDriver->currentText().toUpper();
  if (Path.isEmpty()) {
    FBoxes->Info(this, QStringLiteral("Informe o caminho (Pasta ou Arquivo) no campo Banco."));
    edtBanco->setFocus();
    return;
  }
  FCriou = false;
  if (IsMessageFolderKind(Kind))
    CriarIni(Path);
  else if (PresetOf(Kind))
    CriarTabelaNoServidor();
  else
    CriarBanco(Path, Kind);
}

void TFrmConfigBanco::CriarTabelaNoServidor() {
  if (!FController || !PortaValida()) return;
  QString error;
  {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    struct TRestore {
      ~TRestore() { QApplication::restoreOverrideCursor(); }
    } restore;
    FCriou = FController->CreateIntegracaoTable(LerBankConfig(), error);
  }
  if (!FCriou) {
    FBoxes->Error(this, QStringLiteral("Erro ao criar a tabela INTEGRACAO: ") + error,
                  QMessageBox::Ok);
    return;
  }
  FBoxes->Info(this, QStringLiteral("Sucesso! Tabela INTEGRACAO criada no banco %1.")
                         .arg(edtBanco->text().trimmed()));
}

void TFrmConfigBanco::CriarIni(const QString& Path) {
  if (!QFileInfo(Path).isDir() && !QDir().mkpath(Path)) {
    FBoxes->Info(this, QStringLiteral("Não foi possível criar a pasta: ") + Path);
    return;
  }
  const QString fileName = QDir(Path).filePath(kIniSampleName);

  // The drop folder is live: a file of that name may be a message still waiting to be sent.
  // Only our own sample may be written over.
  QFile existing(fileName);
  if (existing.exists()) {
    const bool same = existing.open(QIODevice::ReadOnly) && existing.readAll() == kIniSample;
    existing.close();
    if (!same) {
      FBoxes->Info(
          this,
          QStringLiteral("O arquivo \"EXEMPLO_TESTE.INI\" já existe na pasta com outro conteúdo "
                         "e não foi substituído."));
      return;
    }
  }

  // Written whole and renamed into place, so a running dispatch never reads half a file.
  QSaveFile out(fileName);
  QString error;
  if (!out.open(QIODevice::WriteOnly))
    error = out.errorString();
  else if (out.write(kIniSample) != kIniSample.size() || !out.commit())
    error = out.errorString();
  if (!error.isEmpty()) {
    FBoxes->Info(this, QStringLiteral("Erro ao criar arquivo INI: ") + error);
    return;
  }
  FCriou = true;
  FBoxes->Info(
      this,
      QStringLiteral("Arquivo \"EXEMPLO_TESTE.INI\" criado na pasta!\r\nO sistema irá ler e APAGAR "
                     "este arquivo quando processar."));
}

void TFrmConfigBanco::CriarBanco(const QString& Path, const QString& Kind) {
  const bool sqlite = SourceKindOf(Kind) == TSourceKind::SqlFile;
  const bool dbf = Kind == QLatin1String("DBF");
  const bool paradox = Kind == QLatin1String("PARADOX");

  // An existing SQLite database (or an empty file) only gets the table it lacks; any other
  // file is never touched.
  const bool existing = sqlite && QFileInfo(Path).exists() && !QFileInfo(Path).isDir();
  if (existing && !IsSqliteFile(Path)) {
    FBoxes->Info(this, QStringLiteral("O arquivo já existe. Exclua-o antes de criar novamente."));
    return;
  }
  // The folder of a new SQLite file is made like the folder of the table files.
  const QString folder = sqlite ? QFileInfo(Path).absolutePath() : Path;
  if ((sqlite || dbf || paradox) && !QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
    FBoxes->Info(this, QStringLiteral("Não foi possível criar a pasta: ") + folder);
    return;
  }
  if (!sqlite && !dbf && !paradox) {
    FBoxes->Info(
        this,
        QStringLiteral("Criação automática disponível apenas para: SQLite, DBF, Paradox e INI."));
    return;
  }

  QApplication::setOverrideCursor(Qt::WaitCursor);
  QString error;
  try {
    if (sqlite) {
      TTempSqlite temp(Path);
      QSqlDatabase db = temp.Db();
      if (!db.open()) throw EKpError(db.lastError().text());
      for (const QString& t : db.tables())
        if (t.compare(QLatin1String("INTEGRACAO"), Qt::CaseInsensitive) == 0)
          throw EKpError(QStringLiteral("a tabela INTEGRACAO já existe em ") + Path);
      QSqlQuery q(db);
      if (!q.exec(IntegracaoCreateStatement(QStringLiteral("SQLITE"))))
        throw EKpError(q.lastError().text());
    } else {
      const QString table =
          dbf ? QStringLiteral("INTEGRACAO.dbf") : QStringLiteral("INTEGRACAO.db");
      // An existing table holds the producer's messages: never replace it.
      if (TableFileExists(Path, table))
        throw EKpError(QStringLiteral("a tabela %1 já existe na pasta %2").arg(table, Path));
      if (dbf)
        CreateDbfIntegracao(Path);
      else
        CreateParadoxIntegracao(Path);
    }
  } catch (const std::exception& e) {
    error = ExceptionMessage(e);
    if (error.isEmpty()) error = QStringLiteral("falha desconhecida");
  }
  QApplication::restoreOverrideCursor();

  if (!error.isEmpty()) {
    FBoxes->Error(this, QStringLiteral("Erro ao criar base: ") + error, QMessageBox::Ok);
    return;
  }
  FCriou = true;
  if (existing)
    FBoxes->Info(this, QStringLiteral("Sucesso! Tabela INTEGRACAO criada no banco SQLite."));
  else if (sqlite)
    FBoxes->Info(this, QStringLiteral("Sucesso! Base SQLite criada com a coluna TENTATIVAS."));
  else if (dbf)
    FBoxes->Info(this, QStringLiteral("Sucesso! Tabela INTEGRACAO.dbf criada."));
  else
    FBoxes->Info(this, QStringLiteral("Sucesso! Tabela INTEGRACAO.db criada."));
}

void TFrmConfigBanco::keyPressEvent(QKeyEvent* e) {
  // The "..." button is a tool button, which QDialog would pass over for "Salvar".
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && btnBuscaBase->hasFocus()) {
    btnBuscaBase->animateClick();
    return;
  }
  QDialog::keyPressEvent(e);
}
