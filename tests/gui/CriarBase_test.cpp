/*
 * Drives the database dialog's create-base button against real temporary folders and checks, for
 * each driver, the message boxes it asks and the files it leaves. Each test types a driver and a
 * path into the dialog's fields, presses the button, then reads FBoxes.Asked, the text of every
 * box shown, in order and prefixed with its kind such as "info: " or "error: ". Files are
 * inspected directly, by their bytes or through a separate SQLite connection. The fixture saves an
 * INI configuration before building the controller, so a test can check that creating a base
 * leaves the saved driver as INI.
 */
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QSqlDatabase>
#include <QSqlQuery>

#include "GuiFixture.h"
#include "support/Integracao.h"
#include "app/Controller.Main.h"
#include "uFrmConfigBanco.h"

namespace {

// Exact bytes the INI sample must hold, CRLF endings included; it is compared byte for byte, so
// any change to the sample text must be made here too.
const QByteArray kSample =
    "[ENVIO]\r\nDESTINO=5511999998888\r\nTEXTO=Mensagem de Teste Gerada pelo "
    "Parvolta\r\nARQUIVO=\r\n";
// Box text expected after each successful INI sample, with its own CRLF inside the message.
const QString kIniDone = QStringLiteral(
    "info: Arquivo \"EXEMPLO_TESTE.INI\" criado na pasta!\r\nO sistema irá ler e APAGAR este "
    "arquivo "
    "quando processar.");

class CriarBaseTest : public TGuiTest {
 protected:
  // The settings are written before the controller is built over the same folder, so the
  // controller starts on the INI driver that later checks expect to be unchanged.
  void SetUp() override {
    TGuiTest::SetUp();
    WriteSettings(Bank("INI", Folder()));
    FController = std::make_unique<TMainController>(&FInject, Folder());
    // The dialog gets FBoxes in place of real message boxes, which is what lets each test read
    // every box it would have shown from FBoxes.Asked.
    FDialog = std::make_unique<TFrmConfigBanco>(nullptr, &FBoxes);
    FDialog->SetController(FController.get());
    FDialog->show();
  }
  // Sets both fields by object name and calls the button's slot directly; the path goes in
  // untouched, blanks included, so the dialog's own trimming is what gets tested.
  void Create(const QString& driver, const QString& path) {
    FDialog->findChild<QComboBox*>("cbDriver")->setCurrentText(driver);
    FDialog->findChild<QLineEdit*>("edtBanco")->setText(path);
    FDialog->btnCriarBaseClick();
  }
  // Returns an empty array when the file cannot be opened, so a missing file compares unequal to
  // any expected content.
  static QByteArray Bytes(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // ASSERT_TRUE in a void helper only leaves the helper; the calling test goes on after a failed
  // open.
  static void Put(const QString& file, const QByteArray& data) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  }
  static QStringList SqliteColumns(const QString& file) {
    QStringList cols;
    {
      // The database and query handles end with the inner block, before removeDatabase drops the
      // connection named "cols"; both must be gone by then.
      QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "cols");
      db.setDatabaseName(file);
      if (db.open()) {
        QSqlQuery q("PRAGMA table_info(INTEGRACAO)", db);
        while (q.next()) cols << q.value(1).toString();
      }
    }
    QSqlDatabase::removeDatabase("cols");
    return cols;
  }

  TFakeInject FInject{kAtStart};
  TFakeBoxes FBoxes;
  // Declared after FInject and FBoxes, so they are destroyed first: the controller and the dialog
  // hold pointers to those two members.
  std::unique_ptr<TMainController> FController;
  std::unique_ptr<TFrmConfigBanco> FDialog;
};

// A path of only blanks counts as empty, so the dialog trims before it checks for emptiness.
TEST_F(CriarBaseTest, EmptyPathIsRefused) {
  Create("SQLite", "   ");
  EXPECT_EQ(FBoxes.Asked,
            QStringList{"info: Informe o caminho (Pasta ou Arquivo) no campo Banco."});
}

TEST_F(CriarBaseTest, SqliteCreatesTheTableInANewFile) {
  const QString file = Folder() + "nova.db";
  Create("SQLite", "  " + file + " ");  // blanks around the path are not part of it
  EXPECT_EQ(FBoxes.Asked,
            QStringList{"info: Sucesso! Base SQLite criada com a coluna TENTATIVAS."});
  // The created table has exactly these nine columns in this order; a change to the table means
  // updating this list and the one in SqliteDatabaseWithoutTheTableGetsIt.
  EXPECT_EQ(SqliteColumns(file),
            (QStringList{"ID", "DESTINO", "TEXTO", "ARQUIVO", "NOME_ARQUIVO", "STATUS",
                         "DATA_PROCESSADO", "HORA_PROCESSADO", "TENTATIVAS"}));
  // The dialog's field keeps what was typed; nothing was saved.
  EXPECT_EQ(FDialog->findChild<QLineEdit*>("edtBanco")->text(), "  " + file + " ");
  EXPECT_EQ(FController->GetBankConfig().DriverID, "INI");
}

TEST_F(CriarBaseTest, SqliteNeverTouchesAnExistingFile) {
  const QString file = Folder() + "dados.db";
  Put(file, "dados do produtor");
  Create("SQLite", file);
  // Named as what it is, and never offered for deletion.
  ASSERT_EQ(FBoxes.Asked.size(), 1);
  // The expected text uses native separators, so on Windows the slashes from Folder() appear as
  // backslashes.
  EXPECT_EQ(FBoxes.Asked[0], "info: O arquivo " + QDir::toNativeSeparators(file) +
                                 " não é um banco de dados SQLite: confira o caminho informado "
                                 "(o arquivo não foi alterado). Para criar uma base nova, "
                                 "informe outro nome de arquivo.");
  // Checked on its own so the refusal never suggests deleting ("Exclua") the file, even if the
  // wording above changes.
  EXPECT_FALSE(FBoxes.Asked[0].contains("Exclua"));
  EXPECT_EQ(Bytes(file), "dados do produtor");
}

// Two missing folder levels, falta and sub, are made before the database file.
TEST_F(CriarBaseTest, SqliteInAMissingFolderCreatesTheFolder) {
  Create("SQLite", Folder() + "falta/sub/nova.db");
  EXPECT_EQ(FBoxes.Asked,
            QStringList{"info: Sucesso! Base SQLite criada com a coluna TENTATIVAS."});
  EXPECT_TRUE(QFileInfo(Folder() + "falta/sub/nova.db").isFile());
}

// A plain file named "arquivo" stands where the database's folder should be; the box names that
// folder, without the database file's name.
TEST_F(CriarBaseTest, SqliteWhereNoFolderCanBeMadeSaysSo) {
  Put(Folder() + "arquivo", "não é pasta");
  Create("SQLite", Folder() + "arquivo/nova.db");
  EXPECT_EQ(FBoxes.Asked,
            QStringList{"info: Não foi possível criar a pasta: " + Folder() + "arquivo"});
}

// One file-table driver: its combo text, the table file it must create inside the typed folder,
// and the success text that follows "info: ".
struct TTableCase {
  const char* Driver;
  const char* File;
  const char* Success;
};

class TableFileTest : public CriarBaseTest, public ::testing::WithParamInterface<TTableCase> {};

// For these drivers the typed path is a folder; a, b and tabelas are all missing, so each must be
// made before the table file.
TEST_P(TableFileTest, CreatesTheTableAndItsMissingFolders) {
  const QString folder = Folder() + "a/b/tabelas";
  Create(GetParam().Driver, folder);
  EXPECT_EQ(FBoxes.Asked, QStringList{QString("info: ") + GetParam().Success});
  EXPECT_TRUE(QFile::exists(folder + "/" + GetParam().File));
}

// An existing table file makes creation fail with an error box, and the file's bytes stay as they
// were.
TEST_P(TableFileTest, AnExistingTableIsKept) {
  const QString folder = Folder() + "tabelas";
  QDir().mkpath(folder);
  Put(folder + "/" + GetParam().File, "registros do produtor");
  Create(GetParam().Driver, folder);
  ASSERT_EQ(FBoxes.Asked.size(), 1);
  EXPECT_TRUE(FBoxes.Asked[0].startsWith("error: Erro ao criar base: "))
      << FBoxes.Asked[0].toStdString();
  EXPECT_EQ(Bytes(folder + "/" + GetParam().File), "registros do produtor");
}

INSTANTIATE_TEST_SUITE_P(Kinds, TableFileTest,
                         ::testing::Values(TTableCase{"DBF", "INTEGRACAO.dbf",
                                                      "Sucesso! Tabela INTEGRACAO.dbf criada."},
                                           TTableCase{"Paradox", "INTEGRACAO.db",
                                                      "Sucesso! Tabela INTEGRACAO.db criada."}));

// The same folder given with and without a trailing slash must both succeed and leave exactly one
// file holding the sample's bytes.
TEST_F(CriarBaseTest, IniSampleIsWrittenInTheFolderWithOrWithoutSeparator) {
  const QString folder = Folder() + "Mensagens";
  Create("INI", folder);
  Create("INI", folder + "/");
  EXPECT_EQ(FBoxes.Asked, (QStringList{kIniDone, kIniDone}));
  EXPECT_EQ(Bytes(folder + "/EXEMPLO_TESTE.INI"), kSample);
  EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"EXEMPLO_TESTE.INI"});
}

// A file with the sample's name but other content is left alone, and the single box says it was
// not replaced.
TEST_F(CriarBaseTest, IniSampleNeverReplacesAWaitingMessage) {
  const QString folder = Folder() + "Mensagens";
  QDir().mkpath(folder);
  const QByteArray waiting = "[ENVIO]\r\nDESTINO=5511912345678\r\nTEXTO=Pedido pronto\r\n";
  Put(folder + "/EXEMPLO_TESTE.INI", waiting);
  Create("INI", folder);
  ASSERT_EQ(FBoxes.Asked.size(), 1);
  EXPECT_TRUE(FBoxes.Asked[0].contains("não foi substituído")) << FBoxes.Asked[0].toStdString();
  EXPECT_EQ(Bytes(folder + "/EXEMPLO_TESTE.INI"), waiting);
}

// INI and DBF report the same folder error, naming the full typed path.
TEST_F(CriarBaseTest, FolderThatCannotBeCreated) {
  Put(Folder() + "arquivo", "x");
  Create("INI", Folder() + "arquivo/sub");
  Create("DBF", Folder() + "arquivo/sub");
  EXPECT_EQ(FBoxes.Asked,
            (QStringList{"info: Não foi possível criar a pasta: " + Folder() + "arquivo/sub",
                         "info: Não foi possível criar a pasta: " + Folder() + "arquivo/sub"}));
}

// The check fixes only the start of the message, up to host:port, because the rest is the reason
// the connection failed.
TEST_F(CriarBaseTest, AServerThatDoesNotAnswerSaysWhy) {
  FDialog->findChild<QComboBox*>("cbDriver")->setCurrentText("PG");
  FDialog->findChild<QLineEdit*>("edtHost")->setText("127.0.0.1");
  FDialog->findChild<QLineEdit*>("edtPorta")->setText("1");
  Create("PG", "vendas");
  ASSERT_EQ(FBoxes.Asked.size(), 1);
  EXPECT_TRUE(FBoxes.Asked[0].startsWith("error: Erro ao criar a tabela INTEGRACAO: Não foi "
                                         "possível conectar ao PostgreSQL em 127.0.0.1:1: "))
      << FBoxes.Asked[0].toStdString();
}

// A SQLite database of the producer's, without the table: it gets the table and keeps the rest.
TEST_F(CriarBaseTest, SqliteDatabaseWithoutTheTableGetsIt) {
  const QString file = Folder() + "produtor.db";
  {
    // The inner scope closes this connection before the dialog opens the same file.
    kptest::TTestDb db(QStringLiteral("QSQLITE"));
    db.Db().setDatabaseName(file);
    ASSERT_TRUE(db.Db().open());
    db.Exec("CREATE TABLE CLIENTES (NOME TEXT)");
  }
  Create("SQLite", file);
  // A database that exists without INTEGRACAO gets the table, with a different success text from a
  // new file's.
  EXPECT_EQ(FBoxes.Asked, QStringList{"info: Sucesso! Tabela INTEGRACAO criada no banco SQLite."});
  EXPECT_EQ(SqliteColumns(file),
            (QStringList{"ID", "DESTINO", "TEXTO", "ARQUIVO", "NOME_ARQUIVO", "STATUS",
                         "DATA_PROCESSADO", "HORA_PROCESSADO", "TENTATIVAS"}));
  // Cleared so the second run's single box is checked on its own.
  FBoxes.Asked.clear();
  Create("SQLite", file);  // a second time: the table is there and stays
  ASSERT_EQ(FBoxes.Asked.size(), 1);
  EXPECT_EQ(FBoxes.Asked[0], "error: Erro ao criar base: a tabela INTEGRACAO já existe em " + file);
}

}  // namespace
