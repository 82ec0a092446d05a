// Creating a data source from the dialog: an empty SQLite database, a dBase or Paradox table,
// INTEGRACAO on a database server, or the folder of message files with a sample.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QComboBox>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include "MessageBoxes.h"
#include "app/Controller.Main.h"
#include "data/Errors.h"
#include "data/Repository.Database.h"
#include "data/Repository.Dialect.h"
#include "data/Repository.Migration.h"
#include "data/Repository.Schema.h"
#include "data/Repository.TableFile.h"
#include "uFrmConfigBanco.h"

namespace {

const QByteArray kIniSample =
    "[ENVIO]\r\n"
    "DESTINO=5511999998888\r\n"
    "TEXTO=Mensagem de Teste Gerada pelo Parvolta\r\n"
    "ARQUIVO=\r\n";

const QString kIniSampleName = QStringLiteral("EXEMPLO_TESTE.INI");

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

}  // namespace

void TFrmConfigBanco::OfferCreation(const QString& Reason) { FMissing = Reason; }

bool TFrmConfigBanco::AskToCreate() {
  const QString motivo = FMissing;
  FMissing.clear();
  return FBoxes->Question(this,
                          QStringLiteral("A fonte de dados não existe:\r\n\r\n") + motivo +
                              QStringLiteral("\r\n\r\nDeseja criá-la agora?"),
                          QMessageBox::Yes | QMessageBox::No,
                          QMessageBox::Yes) == QMessageBox::Yes;
}

void TFrmConfigBanco::CreateSource() {
  if (IsMessageFolderKind(cbDriver->currentText())) {
    // Only the folder: a sample put there would go out as a real message.
    const QString folder = edtBanco->text().trimmed();
    FCreated = QDir().mkpath(folder);
    FBoxes->Info(this, FCreated ? QStringLiteral("Pasta criada: ") + folder
                              : QStringLiteral("Não foi possível criar a pasta: ") + folder);
    return;
  }
  btnCriarBaseClick();
  // Tells at once whether the source is now ready for the dispatch.
  QString errorMsg;
  if (FCreated && !TestSource(errorMsg))
    FBoxes->Error(this, QStringLiteral("A fonte foi criada, mas ainda não está pronta:\r\n\r\n") +
                            errorMsg,
                  QMessageBox::Ok);
}

void TFrmConfigBanco::btnCriarBaseClick() {
  const QString Path = edtBanco->text().trimmed();
  const QString Kind = cbDriver->currentText().toUpper();
  if (Path.isEmpty()) {
    FBoxes->Info(this, QStringLiteral("Informe o caminho (Pasta ou Arquivo) no campo Banco."));
    edtBanco->setFocus();
    return;
  }
  FCreated = false;
  if (IsMessageFolderKind(Kind))
    CreateIniSample(Path);
  else if (IsServerDriver(Kind))
    CreateTableOnServer();
  else
    CreateFileSource(Path, Kind);
}

void TFrmConfigBanco::CreateTableOnServer() {
  if (!FController || !PortIsValid()) return;
  QString error;
  {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    struct TRestore {
      ~TRestore() { QApplication::restoreOverrideCursor(); }
    } restore;
    FCreated = FController->CreateIntegracaoTable(LerBankConfig(), error);
  }
  if (!FCreated) {
    FBoxes->Error(this, QStringLiteral("Erro ao criar a tabela INTEGRACAO: ") + error,
                  QMessageBox::Ok);
    return;
  }
  FBoxes->Info(this, QStringLiteral("Sucesso! Tabela INTEGRACAO criada no banco %1.")
                         .arg(edtBanco->text().trimmed()));
}

void TFrmConfigBanco::CreateIniSample(const QString& Path) {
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
  FCreated = true;
  FBoxes->Info(
      this,
      QStringLiteral("Arquivo \"EXEMPLO_TESTE.INI\" criado na pasta!\r\nO sistema irá ler e APAGAR "
                     "este arquivo quando processar."));
}

void TFrmConfigBanco::CreateFileSource(const QString& Path, const QString& Kind) {
  const bool sqlite = SourceKindOf(Kind) == TSourceKind::SqlFile;
  const bool dbf = Kind == QLatin1String("DBF");
  const bool paradox = Kind == QLatin1String("PARADOX");

  // An existing SQLite database (or an empty file) only gets the table it lacks; any other
  // file is never touched.
  const bool existing = sqlite && QFileInfo(Path).exists() && !QFileInfo(Path).isDir();
  if (existing && !IsSqliteDatabaseFile(Path)) {
    FBoxes->Info(this, NotASqliteDatabase(Path) +
                           QStringLiteral(" Para criar uma base nova, informe outro nome de arquivo."));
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
  FCreated = true;
  if (existing)
    FBoxes->Info(this, QStringLiteral("Sucesso! Tabela INTEGRACAO criada no banco SQLite."));
  else if (sqlite)
    FBoxes->Info(this, QStringLiteral("Sucesso! Base SQLite criada com a coluna TENTATIVAS."));
  else if (dbf)
    FBoxes->Info(this, QStringLiteral("Sucesso! Tabela INTEGRACAO.dbf criada."));
  else
    FBoxes->Info(this, QStringLiteral("Sucesso! Tabela INTEGRACAO.db criada."));
}
