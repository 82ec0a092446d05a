/*
 * Tests the database settings dialog by driving its widgets and its button handlers the way an
 * operator would. Each test calls Open, which writes the settings to disk, builds a
 * TMainController on that folder and then shows a TFrmConfigBanco wired to it. Every message box
 * the dialog raises goes to FBoxes, which records it as "kind: text" in Asked and replies through
 * the replaceable Answer function. Results are read back from the widgets, from the controller, or
 * from a fresh controller that reloads the saved file. Parameterised suites repeat one scenario
 * over file kinds, missing sources, ports, driver switches, driver browsing and clean-up days.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "BuildSettings.h"
#include "GuiFixture.h"
#include "support/Integracao.h"
#include "support/Stores.h"
#include "app/Controller.Main.h"
#include "dispatch/MessageFile.h"
#include "uFrmConfigBanco.h"

namespace {

using kptest::TTestDb;

// Fixture that keeps one controller and one dialog alive for the whole test, so checks made after
// a click still see the same widgets and the same boxes.
class FrmConfigBancoTest : public TGuiTest {
 protected:
  // Opens the dialog on the stored settings.
  void Open(const TBankConfig& B, const TAppConfig& A = TAppConfig::Default()) {
    // The settings go to disk before the controller is built on Folder(), so the controller starts
    // from exactly what the test passed in.
    WriteSettings(B, A);
    FController = std::make_unique<TMainController>(&FInject, Folder());
    // The dialog receives the fake boxes here, so every question, notice and error it shows lands
    // in FBoxes.Asked and can be asserted.
    FDialog = std::make_unique<TFrmConfigBanco>(nullptr, &FBoxes);
    // The controller is set before show(), and the assertions made right after Open already see
    // the stored values in the fields.
    FDialog->SetController(FController.get());
    // Showing the dialog is required for the isVisible checks: in Qt a child of a hidden window is
    // never visible.
    FDialog->show();
  }
  // findChild matches on objectName and returns nullptr when nothing matches. The helpers
  // dereference the result directly, so a renamed widget crashes the test instead of failing one
  // check.
  QLineEdit* Edit(const char* name) { return FDialog->findChild<QLineEdit*>(name); }
  QComboBox* Combo(const char* name) { return FDialog->findChild<QComboBox*>(name); }
  QPushButton* Button(const char* name) { return FDialog->findChild<QPushButton*>(name); }
  // On a non-editable combo, setCurrentText selects the item with that text. It fires the
  // driver-change handling only when the index actually changes, and it does nothing for a name
  // that is not in the list.
  void Choose(const QString& driver) { Combo("cbDriver")->setCurrentText(driver); }
  // Host, port, user, password as shown, and whether they can be edited.
  QStringList Four() {
    QStringList out;
    for (const char* n : {"edtHost", "edtPorta", "edtUser", "edtPass"})
      out << Edit(n)->text() + (Edit(n)->isEnabled() ? "" : " (off)");
    return out;
  }

  // Members are destroyed in reverse order, so FDialog goes first, then FController, then FBoxes
  // and FInject, which the two objects above point to.
  TFakeInject FInject{kAtStart};
  TFakeBoxes FBoxes;
  std::unique_ptr<TMainController> FController;
  std::unique_ptr<TFrmConfigBanco> FDialog;
};

// The Firebird preset password from the build settings. Tests compare against it instead of
// spelling it out.
const QString kFbPass = QStringLiteral(KP_FB_DEFAULT_PASSWORD);

TEST_F(FrmConfigBancoTest, OpensOnTheStoredSettings) {
  TBankConfig b = Bank("mysql", "vendas", "10.0.0.5", 3307);
  b.UserName = "app";
  b.Password = "segredo";
  TAppConfig a;
  a.CleanMode = cmApagarAposXDias;
  a.CleanDays = 12;
  a.Add55 = false;
  Open(b, a);
  // Nine drivers are offered: FB, MySQL, ORA, PG, MSSQL, SQLite, DBF, Paradox and INI, which are
  // the names chosen across this file.
  EXPECT_EQ(Combo("cbDriver")->count(), 9);
  EXPECT_EQ(Combo("cbDriver")->currentText(), "MySQL");
  EXPECT_EQ(Four(), (QStringList{"10.0.0.5", "3307", "app", "segredo"}));
  EXPECT_EQ(Edit("edtBanco")->text(), "vendas");
  EXPECT_EQ(Combo("cbModoLimpeza")->currentIndex(), 2);
  EXPECT_EQ(Edit("edtDiasLimpeza")->text(), "12");
  EXPECT_TRUE(Edit("edtDiasLimpeza")->isVisible());
  EXPECT_FALSE(FDialog->findChild<QCheckBox*>("chkAdd55")->isChecked());
  // A database server gets the table, in its own types.
  EXPECT_TRUE(Button("btnCriarBase")->isVisible());
  EXPECT_EQ(Button("btnCriarBase")->text(), "Criar Tabela INTEGRACAO no Banco");
  EXPECT_EQ(Edit("edtPass")->echoMode(), QLineEdit::Password);

  // The days field follows the mode while the dialog is open.
  Combo("cbModoLimpeza")->setCurrentIndex(0);
  EXPECT_FALSE(Edit("edtDiasLimpeza")->isVisible());
  EXPECT_FALSE(FDialog->findChild<QLabel*>("Label8")->isVisible());
}

TEST_F(FrmConfigBancoTest, UnknownDriverFallsBackToFirebirdPresets) {
  // No port, user or password is given. The empty user and password take the Firebird presets,
  // while the port field shows the stored 0.
  Open(Bank("XYZ", "base.fdb", "srv"));
  EXPECT_EQ(Combo("cbDriver")->currentText(), "FB");
  // Port 0 is stored as "0": not empty, so not preset.
  EXPECT_EQ(Four(), (QStringList{"srv", "0", "sysdba", kFbPass}));
}

TEST_F(FrmConfigBancoTest, PresetsReplaceOnlyThePreviousDriversValues) {
  // The stored values are exactly Firebird's presets, which is what lets the next switch treat
  // them as replaceable.
  TBankConfig b = Bank("FB", "/dados/base.fdb", "127.0.0.1", 3050);
  b.UserName = "sysdba";
  b.Password = kFbPass;
  Open(b);
  // Firebird's own port, user and password do not follow the switch.
  Choose("MySQL");
  // The host is not a preset and survives the switch. Port, user and password become MySQL's 3306,
  // "root" and empty. The browse button is off because a server database is a name, not a file.
  EXPECT_EQ(Four(), (QStringList{"127.0.0.1", "3306", "root", ""}));
  EXPECT_FALSE(FDialog->findChild<QToolButton*>("btnBuscaBase")->isEnabled());
  Choose("ORA");
  // ORA's preset port is 1521, and its user preset is empty.
  EXPECT_EQ(Four(), (QStringList{"127.0.0.1", "1521", "", ""}));

  // What the operator typed stays.
  Edit("edtPorta")->setText("6000");
  Edit("edtUser")->setText("app");
  Choose("PG");
  // The 6000 and "app" typed by the operator are not presets of ORA, so PG leaves them as they
  // are.
  EXPECT_EQ(Four(), (QStringList{"127.0.0.1", "6000", "app", ""}));

  // A SQLite file has no server: nothing of one is kept, shown or saved.
  Choose("SQLite");
  EXPECT_EQ(Four(), (QStringList{" (off)", " (off)", " (off)", " (off)"}));
  EXPECT_TRUE(Button("btnCriarBase")->isVisible());
  EXPECT_EQ(Button("btnCriarBase")->text(), "Criar Base SQLite Vazia");
  Choose("MSSQL");
  // The host stays empty because the SQLite switch cleared it, and MSSQL has no host preset. Port
  // and user come back as 1433 and "sa".
  EXPECT_EQ(Four(), (QStringList{"", "1433", "sa", ""}));
}

// Stored values are kept on opening even when they are another driver's defaults.
TEST_F(FrmConfigBancoTest, OpeningKeepsTheStoredValues) {
  TBankConfig b = Bank("PG", "vendas", "db", 3050);
  b.UserName = "sysdba";
  Open(b);
  // Port 3050 and user sysdba are Firebird's presets, yet they are kept on opening, because
  // presets are only replaced on a driver switch.
  EXPECT_EQ(Four(), (QStringList{"db", "3050", "sysdba", ""}));
}

// One file-based driver and the caption the create button must show for it.
struct TFileKindCase {
  const char* Driver;
  const char* Caption;
};

class FileKindTest : public FrmConfigBancoTest,
                     public ::testing::WithParamInterface<TFileKindCase> {};

TEST_P(FileKindTest, FileKindsClearAndDisableTheServerFields) {
  TBankConfig b = Bank("PG", "vendas", "db.local", 5432);
  b.UserName = "postgres";
  b.Password = "x";
  Open(b);
  // The driver is switched away from a fully filled PG server, so each of the four server fields
  // has something to clear.
  Choose(GetParam().Driver);
  EXPECT_EQ(Four(), (QStringList{" (off)", " (off)", " (off)", " (off)"}));
  EXPECT_TRUE(Button("btnCriarBase")->isVisible());
  EXPECT_EQ(Button("btnCriarBase")->text(), GetParam().Caption);
  EXPECT_TRUE(FDialog->findChild<QToolButton*>("btnBuscaBase")->isEnabled());
  // Only the INI kind fills Memo1 with a model. The other file kinds leave it empty, as the else
  // branch checks.
  const bool ini = QString(GetParam().Driver) == "INI";
  const QString memo = FDialog->findChild<QPlainTextEdit*>("Memo1")->toPlainText();
  if (ini) {
    // The model shown is a message file the dispatcher reads as such once saved.
    QTemporaryDir dir;
    const QString path = dir.filePath("modelo.ini");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(memo.toUtf8());
    f.close();
    // The memo text is read back through the dispatcher's own parser, so the model and the reader
    // must agree on the file format.
    const TMessageFile m = ReadMessageFile(path);
    EXPECT_EQ(m.Destino, "5511999998888");
    // The comparison goes through ExpandLineBreaks, so the model's text is checked after its
    // line-break markers have been expanded to CRLF.
    EXPECT_EQ(ExpandLineBreaks(m.Texto), "Ola, seu boleto vence hoje.\r\nDetalhes...");
    EXPECT_FALSE(m.Arquivo.isEmpty());
  } else {
    EXPECT_TRUE(memo.isEmpty());
  }

  Choose("FB");
  // Back on a server kind, the host stays empty because the file kind cleared it. Port, user and
  // password get Firebird's presets again, and the model memo is cleared.
  EXPECT_EQ(Four(), (QStringList{"", "3050", "sysdba", kFbPass}));
  EXPECT_TRUE(FDialog->findChild<QPlainTextEdit*>("Memo1")->toPlainText().isEmpty());
  EXPECT_EQ(Button("btnCriarBase")->text(), "Criar Tabela INTEGRACAO no Banco");
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileKindTest,
                         ::testing::Values(TFileKindCase{"DBF", "Criar Tabela DBF na Pasta"},
                                           TFileKindCase{"Paradox",
                                                         "Criar Tabela Paradox na Pasta"},
                                           TFileKindCase{"INI", "Gerar Modelo de Arquivo INI"}));

TEST_F(FrmConfigBancoTest, SaveRefusesABlankDatabase) {
  Open(Bank("SQLite", Folder() + "a.db"));
  // A database made only of spaces counts as blank, so the check does not simply test for an empty
  // string.
  Edit("edtBanco")->setText("   ");
  FDialog->btnSalvarClick();
  EXPECT_EQ(FBoxes.Asked, QStringList{"info: Informe o Banco de Dados (ou Pasta)."});
  EXPECT_TRUE(FDialog->isVisible());
  EXPECT_EQ(FDialog->result(), QDialog::Rejected);
  // Nothing is stored: the controller still holds the database it was opened with.
  EXPECT_EQ(FController->GetBankConfig().Database, Folder() + "a.db");
}

TEST_F(FrmConfigBancoTest, SaveStoresWhatIsTyped) {
  TAppConfig a;
  a.MinDelaySec = 7;
  a.MaxDelaySec = 9;
  a.MaxRetries = 5;
  Open(Bank("mysql", "vendas", "db", 3306), a);
  // No server answers here: the operator saves all the same.
  FBoxes.Answer = [](const QString& kind, const QString&) {
    return kind == "question" ? QMessageBox::Yes : QMessageBox::Ok;
  };
  Edit("edtPorta")->setText("");
  Edit("edtBanco")->setText("vendas2");
  Combo("cbModoLimpeza")->setCurrentIndex(2);
  Edit("edtDiasLimpeza")->setText("");
  FDialog->btnSalvarClick();
  ASSERT_EQ(FBoxes.Asked.size(), 2);
  EXPECT_TRUE(
      FBoxes.Asked[0].startsWith("question: Não foi possível conectar com estes dados:\r\n\r\n"));
  EXPECT_TRUE(FBoxes.Asked[0].endsWith("\r\n\r\nSalvar mesmo assim?"));
  EXPECT_EQ(FBoxes.Asked[1], "info: Configurações salvas!");
  EXPECT_EQ(FDialog->result(), QDialog::Accepted);

  // A new controller reads the file from disk. This proves the values were written there and not
  // only kept in memory.
  TFakeInject inject{kAtStart};
  TMainController fresh(&inject, Folder());
  const TBankConfig b = fresh.GetBankConfig();
  // The driver typed as "mysql" is saved under the dialog's spelling "MySQL".
  EXPECT_EQ(b.DriverID, "MySQL");
  EXPECT_EQ(b.Port, 0);
  EXPECT_EQ(b.Database, "vendas2");
  const TAppConfig saved = fresh.GetAppConfig();
  EXPECT_EQ(saved.CleanMode, cmApagarAposXDias);
  EXPECT_EQ(saved.CleanDays, 30);
  EXPECT_EQ(saved.MinDelaySec, 7);
  EXPECT_EQ(saved.MaxDelaySec, 9);
  EXPECT_EQ(saved.MaxRetries, 5);
}

TEST_F(FrmConfigBancoTest, SaveFailureIsShownAndTheDialogStaysOpen) {
  // The database gets its INTEGRACAO table first, so the connection check passes and only the
  // write to the settings file can fail.
  kptest::SqliteIntegracao(Folder() + "a.db");
  Open(Bank("SQLite", Folder() + "a.db"));
  // A settings file that cannot be replaced.
  ASSERT_TRUE(QFile::remove(Folder() + "Config.ini"));
  ASSERT_TRUE(QDir().mkpath(Folder() + "Config.ini"));
  FDialog->btnSalvarClick();
  // Exactly one box appears: the error. The dialog stays open and does not report acceptance.
  ASSERT_EQ(FBoxes.Asked.size(), 1);
  EXPECT_TRUE(FBoxes.Asked[0].startsWith("error: ")) << FBoxes.Asked[0].toStdString();
  EXPECT_TRUE(FDialog->isVisible());
  EXPECT_EQ(FDialog->result(), QDialog::Rejected);
}

TEST_F(FrmConfigBancoTest, CancelSavesNothing) {
  Open(Bank("SQLite", Folder() + "a.db"));
  Choose("INI");
  Edit("edtBanco")->setText(Folder());
  FDialog->btnCancelarClick();
  EXPECT_EQ(FDialog->result(), QDialog::Rejected);
  // Cancel discards the switch to INI: the controller still reports SQLite.
  EXPECT_EQ(FController->GetBankConfig().DriverID, "SQLite");
}

TEST_F(FrmConfigBancoTest, TestingAFolderOfMessageFiles) {
  Open(Bank("INI", Folder()));
  FDialog->btnTestarClick();
  Edit("edtBanco")->setText(Folder() + "nao-existe");
  // Without an Answer set, FBoxes replies No to the question, so the missing folder is not
  // created.
  FDialog->btnTestarClick();  // the offer to create it, answered No
  EXPECT_EQ(FBoxes.Asked,
            (QStringList{"info: Diretório de arquivos INI encontrado com sucesso!",
                         "question: A fonte de dados não existe:\r\n\r\nO diretório informado "
                         "não existe: " +
                             Folder() + "nao-existe\r\n\r\nDeseja criá-la agora?"}));
  EXPECT_FALSE(QFileInfo::exists(Folder() + "nao-existe"));

  // Yes: the folder only, without a sample that would go out as a message.
  FBoxes.Asked.clear();
  // From here on every question is answered Yes.
  FBoxes.Answer = [](const QString& kind, const QString&) {
    return kind == "question" ? QMessageBox::Yes : QMessageBox::Ok;
  };
  FDialog->btnTestarClick();
  EXPECT_EQ(FBoxes.Asked.last(), "info: Pasta criada: " + Folder() + "nao-existe");
  EXPECT_TRUE(QFileInfo(Folder() + "nao-existe").isDir());
  // The created folder is empty. A sample file left there would be picked up and sent as a
  // message.
  EXPECT_TRUE(QDir(Folder() + "nao-existe").isEmpty());
}

// The test button never creates anything; a missing source is offered for creation, and the
// creation makes it ready.
struct TTestCase {
  // Used as the test-name suffix in the instantiation below.
  const char* name;
  const char* setup;  // SQLite statement on teste.db; "" leaves no file; "-" a missing folder
  // Expected reason text. Any {file} is replaced with the database path and any {dir} with its
  // folder.
  const char* reason;
};

class TestButtonTest : public FrmConfigBancoTest,
                       public ::testing::WithParamInterface<TTestCase> {};

TEST_P(TestButtonTest, AMissingSourceIsOfferedAndCreatedOnlyOnYes) {
  const TTestCase& k = GetParam();
  // Only the "-" case places the file in a subfolder "falta/" that does not exist.
  const QString dir = QString(k.setup) == "-" ? Folder() + "falta/" : Folder();
  const QString file = dir + "teste.db";
  // An empty setup creates no file. Any other value except "-" creates teste.db and runs the
  // statement in it.
  if (*k.setup && QString(k.setup) != "-") {
    // The test connection is scoped to this block, so it is closed before the dialog opens the
    // same file.
    TTestDb db(QStringLiteral("QSQLITE"));
    db.Db().setDatabaseName(file);
    ASSERT_TRUE(db.Db().open());
    db.Exec(k.setup);
  }
  const bool existed = QFileInfo::exists(file);
  Open(Bank("SQLite", file));

  FDialog->btnTestarClick();  // No: nothing happens
  ASSERT_EQ(FBoxes.Asked.size(), 1);
  EXPECT_EQ(FBoxes.Asked[0], "question: A fonte de dados não existe:\r\n\r\n" +
                                 QString(k.reason).replace("{file}", file).replace("{dir}", dir.chopped(1)) +
                                 "\r\n\r\nDeseja criá-la agora?");
  // The question is raised with Yes as its default button.
  EXPECT_EQ(FBoxes.Defaults, QList<QMessageBox::StandardButton>{QMessageBox::Yes});
  EXPECT_EQ(QFileInfo::exists(file), existed);
  if (!existed) {
    // In the no_file case the folder is Folder() itself and exists. In the no_folder case it must
    // still be missing.
    EXPECT_EQ(QFileInfo::exists(dir), QString(k.setup) != "-");
  }

  FBoxes.Asked.clear();
  FBoxes.Answer = [](const QString& kind, const QString&) {
    return kind == "question" ? QMessageBox::Yes : QMessageBox::Ok;
  };
  // Answered Yes, the button creates the source. That gives two boxes: the question, then a
  // success notice.
  FDialog->btnTestarClick();
  ASSERT_EQ(FBoxes.Asked.size(), 2) << FBoxes.Asked.join('\n').toStdString();
  EXPECT_TRUE(FBoxes.Asked[1].startsWith("info: Sucesso! ")) << FBoxes.Asked[1].toStdString();
  FBoxes.Asked.clear();
  FDialog->btnTestarClick();
  // A third press finds the source ready and just reports the connection.
  EXPECT_EQ(FBoxes.Asked, QStringList{"info: CONECTADO COM SUCESSO!"});
  // Ready for a cycle, as the start-up check sees it.
  FController->SaveBankConfig(Bank("SQLite", file));
  QString error;
  EXPECT_TRUE(FController->TryConnectDB(error)) << error.toStdString();
  // Only the no_table case started from an existing database. The table OUTRA must still be there
  // after INTEGRACAO is created.
  if (QString(k.setup).startsWith("CREATE")) {
    TTestDb db(QStringLiteral("QSQLITE"));
    db.Db().setDatabaseName(file);
    ASSERT_TRUE(db.Db().open());
    EXPECT_TRUE(db.Db().tables().contains("OUTRA"));  // what was there stays
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, TestButtonTest,
    ::testing::Values(
        TTestCase{"no_file", "", "O arquivo do banco SQLite não existe: {file}"},
        TTestCase{"no_folder", "-", "A pasta do arquivo não existe: {dir}"},
        TTestCase{"no_table", "CREATE TABLE OUTRA (X INTEGER)",
                  "A tabela INTEGRACAO não existe neste banco de dados (SQLITE)."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrmConfigBancoTest, TestingAnUnreachableServerSaysWhyInPortugueseFirst) {
  // Nothing listens on port 1 of the local host, so the connection is refused at once.
  Open(Bank("PG", "nada", "127.0.0.1", 1));
  FDialog->btnTestarClick();
  ASSERT_EQ(FBoxes.Asked.size(), 1);
  const QString text = FBoxes.Asked[0];
  // Because of the trailing colon, the driver's own message must follow the Portuguese header.
  EXPECT_TRUE(text.startsWith("error: ERRO AO CONECTAR:\r\n\r\nNão foi possível conectar ao "
                              "PostgreSQL em 127.0.0.1:1: "))
      << text.toStdString();
  // The driver's own words follow, on one line and without the Qt driver's name.
  EXPECT_GT(text.size(), 90);
  EXPECT_FALSE(text.contains("QPSQL")) << text.toStdString();
  EXPECT_FALSE(text.contains('\t')) << text.toStdString();
  // "error: ERRO AO CONECTAR:\r\n\r\n" is 28 characters long. Skipping 30 gets past the header's
  // line breaks, so any newline found after that comes from the driver's message.
  EXPECT_FALSE(text.mid(30).contains('\n')) << text.toStdString();
}

// Text typed in the port field, whether saving goes ahead, and the port then stored.
struct TPortCase {
  const char* Typed;
  bool Accepted;
  int Stored;
};

class PortTest : public FrmConfigBancoTest, public ::testing::WithParamInterface<TPortCase> {};

// A SQLite file that exists, so that only the port decides.
TEST_P(PortTest, OnlyAPortOrNothingIsSaved) {
  Open(Bank("SQLite", Folder() + "a.db"));
  // The create button makes the SQLite file, so the save below is not stopped by a missing source.
  // Its boxes are then cleared.
  FDialog->btnCriarBaseClick();
  FBoxes.Asked.clear();
  FBoxes.Answer = [](const QString& kind, const QString&) {
    return kind == "question" ? QMessageBox::Yes : QMessageBox::Ok;
  };
  Edit("edtPorta")->setText(GetParam().Typed);
  FDialog->btnSalvarClick();
  if (GetParam().Accepted) {
    EXPECT_EQ(FBoxes.Asked.last(), "info: Configurações salvas!");
    EXPECT_EQ(FController->GetBankConfig().Port, GetParam().Stored);
  } else {
    EXPECT_EQ(
        FBoxes.Asked,
        QStringList{QStringLiteral("info: Porta inválida: \"%1\". Informe um número de 1 a 65535.")
                        .arg(GetParam().Typed)});
    EXPECT_EQ(FDialog->result(), QDialog::Rejected);
    // hasFocus can only be observed while the dialog's window is active, so an inactive window is
    // accepted too.
    EXPECT_TRUE(Edit("edtPorta")->hasFocus() || !FDialog->isActiveWindow());
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, PortTest,
                         ::testing::Values(TPortCase{"abc", false, 0}, TPortCase{"0", false, 0},
                                           TPortCase{"65536", false, 0}, TPortCase{"", true, 0},
                                           TPortCase{"65535", true, 65535}));

TEST_F(FrmConfigBancoTest, TheFieldTakesDigitsOnly) {
  Open(Bank("PG", "vendas", "db", 5432));
  QLineEdit* port = Edit("edtPorta");
  port->clear();
  // The letters, the dash and the space are dropped as they are typed, which leaves "5432".
  QTest::keyClicks(port, "5a4-3 2");
  EXPECT_EQ(port->text(), "5432");
}

TEST_F(FrmConfigBancoTest, AFailingSourceIsSavedOnlyWhenTheOperatorSaysSo) {
  Open(Bank("SQLite", Folder() + "a.db"));
  Edit("edtBanco")->setText(Folder() + "falta/b.db");
  FDialog->btnSalvarClick();  // the question's default answer: No
  ASSERT_EQ(FBoxes.Asked.size(), 1);
  EXPECT_EQ(FBoxes.Asked[0],
            "question: Não foi possível conectar com estes dados:\r\n\r\nA pasta do arquivo não "
            "existe: " +
                Folder() + "falta\r\n\r\nSalvar mesmo assim?");
  EXPECT_EQ(FBoxes.Defaults, QList<QMessageBox::StandardButton>{QMessageBox::No});
  EXPECT_EQ(FDialog->result(), QDialog::Rejected);
  // The refused save leaves the stored database untouched.
  EXPECT_EQ(FController->GetBankConfig().Database, Folder() + "a.db");

  FBoxes.Answer = [](const QString& kind, const QString&) {
    return kind == "question" ? QMessageBox::Yes : QMessageBox::Ok;
  };
  FDialog->btnSalvarClick();
  EXPECT_EQ(FBoxes.Asked.last(), "info: Configurações salvas!");
  EXPECT_EQ(FController->GetBankConfig().Database, Folder() + "falta/b.db");
}

TEST_F(FrmConfigBancoTest, TheHelpMemoIsShownOnlyWithTheModel) {
  Open(Bank("SQLite", Folder() + "a.db"));
  auto* memo = FDialog->findChild<QPlainTextEdit*>("Memo1");
  EXPECT_FALSE(memo->isVisible());
  const int shortHeight = FDialog->height();
  Choose("INI");
  EXPECT_TRUE(memo->isVisible());
  EXPECT_GT(FDialog->height(), shortHeight);
  EXPECT_GE(memo->height(), 90);
  // Tab moves focus out of the memo instead of inserting a tab, which keeps the keyboard tab order
  // working.
  EXPECT_TRUE(memo->tabChangesFocus());
  Choose("DBF");
  EXPECT_FALSE(memo->isVisible());
  EXPECT_EQ(FDialog->height(), shortHeight);
}

// Switching driver leaves nothing of the previous one that does not apply, and the label of
// the database field says what it holds.
struct TSwitchCase {
  const char* name;
  const char* from;
  // Text put in the database field before the switch.
  const char* typed;  // database field before the switch
  const char* to;
  // What the database field must hold after the switch: kept only when both drivers read it the
  // same way, as a folder or as a name.
  const char* kept;   // database field after it
  const char* label;
};

class DriverSwitchTest : public FrmConfigBancoTest,
                         public ::testing::WithParamInterface<TSwitchCase> {};

TEST_P(DriverSwitchTest, ClearsWhatDoesNotApply) {
  const TSwitchCase& k = GetParam();
  // The source starts with an empty database, a host and a port, so the check below can see
  // whether the server fields are cleared.
  Open(Bank(k.from, "", "10.0.0.9", 5432));
  Edit("edtBanco")->setText(k.typed);
  Choose(k.to);
  EXPECT_EQ(Edit("edtBanco")->text(), k.kept);
  EXPECT_EQ(FDialog->findChild<QLabel*>("Label4")->text(), k.label);
  // Among the target drivers in the cases below, PG, MySQL and FB are the server kinds.
  const bool server = QString(k.to) == "PG" || QString(k.to) == "MySQL" || QString(k.to) == "FB";
  EXPECT_EQ(Edit("edtHost")->isEnabled(), server);
  EXPECT_EQ(FDialog->findChild<QLabel*>("Label2")->isEnabled(), server);
  if (!server) {
    EXPECT_EQ(Four(), (QStringList{" (off)", " (off)", " (off)", " (off)"}));
    // Saved without any server: the panel shows no "HOST: 127.0.0.1 / PORTA: 0".
    FBoxes.Answer = [](const QString& kind, const QString&) {
      return kind == "question" ? QMessageBox::Yes : QMessageBox::Ok;
    };
    // The database is set to the test folder so the save has a location, and the save question is
    // answered Yes.
    Edit("edtBanco")->setText(Folder());
    FDialog->btnSalvarClick();
    EXPECT_EQ(FController->GetBankConfig().Server, "");
    EXPECT_EQ(FController->GetBankConfig().Port, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, DriverSwitchTest,
    ::testing::Values(
        TSwitchCase{"sqlite_file_to_dbf", "SQLite", "/dados/banco.db", "DBF", "",
                    "Pasta dos Arquivos"},
        TSwitchCase{"pg_name_to_sqlite", "PG", "vendas", "SQLite", "", "Arquivo do Banco SQLite"},
        TSwitchCase{"folder_to_folder", "DBF", "/srv/tabelas/", "Paradox", "/srv/tabelas/",
                    "Pasta dos Arquivos"},
        TSwitchCase{"name_to_name", "PG", "vendas", "MySQL", "vendas", "Nome do Banco"},
        TSwitchCase{"fb_path_to_pg", "FB", "/dados/base.fdb", "PG", "", "Nome do Banco"},
        TSwitchCase{"ini_folder_to_fb", "INI", "/srv/msgs/", "FB", "", "Caminho / Nome Banco"}),
    [](const auto& info) { return std::string(info.param.name); });

// Browsing the driver list and coming back gives each driver what it had, until the dialog
// closes: the stored source is never lost on the way, and Salvar saves it whole.
struct TBrowseCase {
  const char* name;
  const char* stored;  // driver of Config.ini
  const char* database;
  // Each name is chosen in turn, and the last one is the stored driver again.
  std::vector<const char*> through;  // chosen in turn, the last one is the stored driver again
  QStringList four;                  // host, port, user, password at the end
};
// GoogleTest uses this PrintTo overload to print the parameter, so failure output shows the case
// name instead of raw struct bytes.
void PrintTo(const TBrowseCase& c, std::ostream* os) { *os << c.name; }

class DriverBrowseTest : public FrmConfigBancoTest,
                         public ::testing::WithParamInterface<TBrowseCase> {};

TEST_P(DriverBrowseTest, ComingBackGivesTheDriverWhatItHad) {
  const TBrowseCase& c = GetParam();
  TBankConfig b = Bank(c.stored, c.database, "10.0.0.9", 6543);
  b.UserName = "vendas";
  b.Password = "segredo";
  // For SQLite and DBF the bank is rebuilt without the server values set just above.
  if (QString(c.stored) == "SQLite" || QString(c.stored) == "DBF") b = Bank(c.stored, c.database);
  Open(b);
  for (const char* d : c.through) Choose(d);
  EXPECT_EQ(Edit("edtBanco")->text(), c.database);
  EXPECT_EQ(Four(), c.four);
  FBoxes.Answer = [](const QString& kind, const QString&) {
    return kind == "question" ? QMessageBox::Yes : QMessageBox::Ok;
  };
  FDialog->btnSalvarClick();
  // Saving after the round trip stores the original database path or name unchanged.
  EXPECT_EQ(FController->GetBankConfig().Database, c.database);
}

INSTANTIATE_TEST_SUITE_P(
    Browsing, DriverBrowseTest,
    ::testing::Values(
        // Down through every driver and Up again, as the keyboard does.
        TBrowseCase{"sqlite_down_and_up", "SQLite", "/dados/novo.db",
                    {"DBF", "Paradox", "INI", "Paradox", "DBF", "SQLite"},
                    {" (off)", " (off)", " (off)", " (off)"}},
        TBrowseCase{"sqlite_to_servers_and_back", "SQLite", "/dados/novo.db",
                    {"FB", "ORA", "MySQL", "PG", "SQLite"},
                    {" (off)", " (off)", " (off)", " (off)"}},
        TBrowseCase{"pg_to_sqlite_and_back", "PG", "vendas", {"SQLite", "INI", "PG"},
                    {"10.0.0.9", "6543", "vendas", "segredo"}},
        TBrowseCase{"dbf_to_firebird_and_back", "DBF", "/srv/tabelas/", {"FB", "DBF"},
                    {" (off)", " (off)", " (off)", " (off)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// "Manter (Dias)": 0 or less is refused; empty keeps the default of 30.
struct TDaysCase {
  const char* name;
  const char* typed;
  // -1 marks a refused save.
  int saved;  // -1: refused
};
void PrintTo(const TDaysCase& c, std::ostream* os) { *os << c.name; }

class KeepDaysTest : public FrmConfigBancoTest, public ::testing::WithParamInterface<TDaysCase> {};

TEST_P(KeepDaysTest, ZeroIsRefused) {
  const TDaysCase& c = GetParam();
  // The table is created first, so the connection check passes and only the days value decides the
  // outcome.
  kptest::SqliteIntegracao(Folder() + "a.db");
  Open(Bank("SQLite", Folder() + "a.db"));
  Combo("cbModoLimpeza")->setCurrentIndex(2);
  Edit("edtDiasLimpeza")->setText(c.typed);
  FDialog->btnSalvarClick();
  TFakeInject inject{kAtStart};
  TMainController fresh(&inject, Folder());
  if (c.saved < 0) {
    EXPECT_EQ(FBoxes.Asked, QStringList{"info: Informe em \"Manter (Dias)\" pelo menos 1 dia, ou "
                                        "escolha \"Apagar Imediatamente\"."});
    EXPECT_NE(FDialog->result(), QDialog::Accepted);
    // The stored mode is still not the one chosen in the dialog, which shows the refused save
    // wrote nothing.
    EXPECT_NE(fresh.GetAppConfig().CleanMode, cmApagarAposXDias);
  } else {
    EXPECT_EQ(FBoxes.Asked, QStringList{"info: Configurações salvas!"});
    EXPECT_EQ(fresh.GetAppConfig().CleanDays, c.saved);
  }
}

INSTANTIATE_TEST_SUITE_P(Days, KeepDaysTest,
                         ::testing::Values(TDaysCase{"zero", "0", -1}, TDaysCase{"zeros", "00", -1},
                                           TDaysCase{"one", "1", 1}, TDaysCase{"empty", "", 30}),
                         [](const auto& info) { return std::string(info.param.name); });

// Message files are deleted once sent: the table's clean-up is not offered for them.
TEST_F(FrmConfigBancoTest, CleanUpIsNotOfferedForTheMessageFolder) {
  Open(Bank("SQLite", Folder() + "a.db"));
  EXPECT_TRUE(Combo("cbModoLimpeza")->isEnabled());
  Choose("INI");
  EXPECT_FALSE(Combo("cbModoLimpeza")->isEnabled());
  // The label of the clean-up mode is disabled together with its combo.
  EXPECT_FALSE(FDialog->findChild<QLabel*>("Label7")->isEnabled());
  Choose("DBF");
  // DBF is a table again, so clean-up is offered once more.
  EXPECT_TRUE(Combo("cbModoLimpeza")->isEnabled());
}

// Keyboard: Enter presses the button with the focus; on a field it saves.
TEST_F(FrmConfigBancoTest, EnterPressesTheFocusedButtonAndSavesFromAField) {
  kptest::SqliteIntegracao(Folder() + "a.db");
  Open(Bank("SQLite", Folder() + "a.db"));
  FDialog->activateWindow();
  // Keyboard focus and default buttons only behave as in real use inside an active window, so the
  // test waits for activation first.
  ASSERT_TRUE(QTest::qWaitForWindowActive(FDialog.get()));
  auto* testar = Button("btnTestar");
  testar->setFocus();
  ASSERT_TRUE(testar->hasFocus());
  // Inside a QDialog, an auto-default push button becomes the default while it has focus, so
  // Return presses Testar here instead of Salvar.
  EXPECT_TRUE(testar->isDefault());
  EXPECT_FALSE(Button("btnSalvar")->isDefault());
  QTest::keyClick(testar, Qt::Key_Return);
  EXPECT_EQ(FBoxes.Asked, QStringList{"info: CONECTADO COM SUCESSO!"});
  EXPECT_TRUE(FDialog->isVisible());

  FBoxes.Asked.clear();
  Edit("edtBanco")->setFocus();
  // Once focus moves to a line edit, Salvar is the default button again, and Return in the field
  // saves.
  EXPECT_TRUE(Button("btnSalvar")->isDefault());
  QTest::keyClick(Edit("edtBanco"), Qt::Key_Return);
  EXPECT_EQ(FBoxes.Asked, QStringList{"info: Configurações salvas!"});
  EXPECT_EQ(FDialog->result(), QDialog::Accepted);
}

// The ODBC driver of a server: the installed ones that serve it, the stored one shown, none
// for the kinds without ODBC. Here (Linux) the first entry keeps Qt's native driver.
TEST_F(FrmConfigBancoTest, OffersTheInstalledOdbcDriversOfTheServer) {
  using kptest::kOdbcMariaDB, kptest::kOdbcPostgreSQL, kptest::OdbcDriverRegistered;
  // The test returns without failing when either ODBC driver is not registered on the machine.
  if (!OdbcDriverRegistered(kOdbcPostgreSQL) || !OdbcDriverRegistered(kOdbcMariaDB)) return;
  TBankConfig b = Bank("PG", "vendas", "db", 5432);
  b.OdbcDriver = kOdbcPostgreSQL;
  Open(b);
  QComboBox* odbc = Combo("cbDriverOdbc");
  ASSERT_TRUE(odbc);
  // Collects the item data, which holds the ODBC driver names. The first entry's data is empty and
  // stands for the native driver.
  auto items = [odbc] {
    QStringList out;
    for (int i = 0; i < odbc->count(); ++i) out << odbc->itemData(i).toString();
    return out;
  };
  EXPECT_TRUE(odbc->isEnabled());
  EXPECT_EQ(odbc->currentData().toString(), kOdbcPostgreSQL);
  EXPECT_EQ(items().value(0), QString());  // the native driver
  EXPECT_FALSE(items().contains(kOdbcMariaDB));
  Choose("MySQL");
  EXPECT_TRUE(items().contains(kOdbcMariaDB));
  EXPECT_FALSE(items().contains(kOdbcPostgreSQL));
  // No ODBC driver is stored for MySQL, so the native entry is selected.
  EXPECT_EQ(odbc->currentData().toString(), QString());
  Choose("SQLite");
  EXPECT_FALSE(odbc->isEnabled());
  // Firebird never goes through ODBC, and the dialog says why.
  Choose("FB");
  EXPECT_FALSE(odbc->isEnabled());
  // The tooltip on the disabled ODBC combo names fbclient.dll.
  EXPECT_TRUE(odbc->toolTip().contains(QLatin1String("fbclient.dll"))) << odbc->toolTip().toStdString();
  // Back on PostgreSQL the stored choice is there again.
  Choose("PG");
  EXPECT_EQ(odbc->currentData().toString(), kOdbcPostgreSQL);
}

// Tab walks every control in reading order; the "..." button is one of them.
TEST_F(FrmConfigBancoTest, TabReachesEveryControlInReadingOrder) {
  TBankConfig b = Bank("PG", "vendas", "db", 5432);
  TAppConfig a;
  a.CleanMode = cmApagarAposXDias;
  // The after-X-days mode keeps the days field visible, so it takes part in the tab chain.
  Open(b, a);
  // With FB, the server fields and the browse button are enabled and the model memo is hidden,
  // which gives the 14 stops expected below.
  Choose("FB");
  FDialog->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(FDialog.get()));
  Combo("cbDriver")->setFocus();
  QStringList seen{QApplication::focusWidget()->objectName()};
  // Fourteen Tab presses cover all 14 controls and must come back to cbDriver, which closes the
  // cycle.
  for (int i = 0; i < 14; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    seen << QApplication::focusWidget()->objectName();
  }
  EXPECT_EQ(seen, (QStringList{"cbDriver", "edtHost", "edtPorta", "edtBanco", "btnBuscaBase",
                               "edtUser", "edtPass", "cbModoLimpeza", "edtDiasLimpeza", "chkAdd55",
                               "btnCriarBase", "btnTestar", "btnSalvar", "btnCancelar",
                               "cbDriver"}));
}

// PostgreSQL without the table: the test button offers it, the dialog creates it in that
// server's types, and the source is then ready.
TEST_F(FrmConfigBancoTest, TheTableIsCreatedOnPostgreSql) {
  const kptest::TServerStore& pg = kptest::ServerStore("PG");
  const auto bank = kptest::RequireServer(pg);
  // Returns without failing when no PostgreSQL server is available.
  if (!bank) return;
  auto db = kptest::OpenServer(pg, *bank);
  // The table is dropped so the first press of the test button finds it missing.
  db->TryExec("DROP TABLE INTEGRACAO");
  Open(*bank);
  FBoxes.Answer = [](const QString& kind, const QString&) {
    return kind == "question" ? QMessageBox::Yes : QMessageBox::Ok;
  };
  // The first press asks and, answered Yes, creates the table. The second press connects.
  FDialog->btnTestarClick();
  FDialog->btnTestarClick();
  EXPECT_EQ(FBoxes.Asked,
            (QStringList{"question: A fonte de dados não existe:\r\n\r\nA tabela INTEGRACAO não "
                         "existe neste banco de dados (PG).\r\n\r\nDeseja criá-la agora?",
                         "info: Sucesso! Tabela INTEGRACAO criada no banco " + bank->Database + ".",
                         "info: CONECTADO COM SUCESSO!"}));
  // PostgreSQL folds unquoted identifiers to lower case, so the catalog is queried with lower-case
  // table and column names.
  EXPECT_EQ(db->Scalar("SELECT data_type FROM information_schema.columns WHERE "
                       "table_name = 'integracao' AND column_name = 'arquivo'")
                .toString(),
            "bytea");
  // Restores the server's table so that later tests find it as before.
  kptest::RecreateIntegracao(*db, pg);
}

}  // namespace
