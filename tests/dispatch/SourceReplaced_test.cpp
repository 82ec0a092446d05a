// The data file replaced, renamed or deleted while the dispatch runs: a restored backup
// (copy, delete, move the copy into place) or a producer that rewrites its table file.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "data/Repository.Config.h"
#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "data/Repository.TableFile.h"
#include "dispatch/Service.FileAttachment.h"
#include "dispatch/Service.MessageQueue.h"
#include "support/Producer.h"
#include "support/Support.h"
#include "whatsapp/Service.WhatsApp.h"

using namespace kptest;

namespace {

enum class THow {
  Replaced,      // a new file moved over the old one
  ReplacedCase,  // the old file deleted, the new one written under another letter case
  Renamed,       // moved away to another name, a new one put in its place a cycle later
  Deleted,       // deleted, a new one put in its place a cycle later
};

struct TSwapCase {
  const char* name;
  const char* driver;  // SQLITE, DBF, PARADOX
  THow how;
  const char* missing;  // what a cycle without the file says, as a first connect does
};
void PrintTo(const TSwapCase& c, std::ostream* os) { *os << c.name; }

const char* const kSqliteMissing = "O arquivo do banco SQLite não existe: ";
const char* const kTableMissing = "não foi encontrada na pasta";

const TSwapCase kSwapCases[] = {
    {"SqliteReplaced", "SQLITE", THow::Replaced, kSqliteMissing},
    {"SqliteRenamed", "SQLITE", THow::Renamed, kSqliteMissing},
    {"SqliteDeleted", "SQLITE", THow::Deleted, kSqliteMissing},
    {"DbaseReplaced", "DBF", THow::Replaced, kTableMissing},
    {"DbaseReplacedUnderAnotherCase", "DBF", THow::ReplacedCase, kTableMissing},
    {"DbaseRenamed", "DBF", THow::Renamed, kTableMissing},
    {"DbaseDeleted", "DBF", THow::Deleted, kTableMissing},
    {"ParadoxReplaced", "PARADOX", THow::Replaced, kTableMissing},
    {"ParadoxReplacedUnderAnotherCase", "PARADOX", THow::ReplacedCase, kTableMissing},
    {"ParadoxRenamed", "PARADOX", THow::Renamed, kTableMissing},
    {"ParadoxDeleted", "PARADOX", THow::Deleted, kTableMissing},
};

// The dispatch on its real collaborators over one data file; the messaging component is
// the fake, the pauses return at once.
class SourceReplaced : public ::testing::TestWithParam<TSwapCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    folder = tmp.path() + QLatin1Char('/');
    driver = QString::fromLatin1(GetParam().driver);
    sqlite = driver == QLatin1String("SQLITE");
    // The table files live in a folder of their own; SQLite is one file.
    database = sqlite ? folder + QStringLiteral("integracao.db") : folder + QStringLiteral("tabela/");
    held = sqlite ? database : TablePath(driver, database);
    Write(database, QStringLiteral("11911111111"), QStringLiteral("do arquivo antigo"));
    TConfigIni::Dispatch(driver, database, 0, 3).WriteIn(folder);
    cfg = std::make_unique<TConfigRepository>(folder + QStringLiteral("Config.ini"),
                                              folder + QStringLiteral("key"));
    conn.Connect(cfg->LoadBankConfig());
    repo = std::make_unique<TIntegracaoRepository>(conn);
    att = std::make_unique<TFileAttachmentService>(folder + QStringLiteral("Anexos"));
    wa = std::make_unique<TWhatsAppService>(&inject);
    wa->HandleGetStatus(Server_Connected, true);
    queue = std::make_unique<TMessageQueueService>(*wa, *repo, *att, *cfg,
                                                   std::make_shared<TScriptedWaiter>());
    queue->OnLog = log.Sink();
  }
  void TearDown() override { queue.reset(); }

  // A fresh table at Where (a file for SQLite, a folder for the table files) with one
  // pending row, ID 1, as a restored backup or a new table has.
  void Write(const QString& Where, const QString& Destino, const QString& Texto) {
    if (sqlite) {
      auto db = SqliteIntegracao(Where);
      db->Insert(Destino, Texto);
      return;
    }
    ASSERT_TRUE(QDir().mkpath(Where));
    if (driver == QLatin1String("DBF"))
      CreateDbfIntegracao(Where);
    else
      CreateParadoxIntegracao(Where);
    TProducerRow row;
    row.ID = 1;
    row.Destino = Destino.toLatin1();
    row.Texto = Texto.toLatin1();
    row.Status = 0;
    row.Tentativas = 0;
    AppendRow(driver, Where, row);
  }
  // The new table, written aside in the same file system and moved to the held path.
  void PutNewInPlace(const QString& Target) {
    const QString aside = folder + QStringLiteral("novo/");
    ASSERT_TRUE(QDir().mkpath(aside));
    const QString made = sqlite ? aside + QStringLiteral("novo.db") : TablePath(driver, aside);
    Write(sqlite ? made : aside, QStringLiteral("11922222222"), QStringLiteral("do arquivo novo"));
    ASSERT_EQ(::rename(QFile::encodeName(made).constData(), QFile::encodeName(Target).constData()),
              0);
  }
  QStringList Cycle() {
    EXPECT_TRUE(queue->ProcessQueueHere());
    return log.Take();
  }
  QString LastDestino() {
    return inject.Sent().empty() ? QString() : inject.Sent().back().Destino;
  }

  QTemporaryDir tmp;
  QString folder, driver, database, held;
  bool sqlite = false;
  TDatabaseConnection conn;
  std::unique_ptr<TConfigRepository> cfg;
  std::unique_ptr<TIntegracaoRepository> repo;
  std::unique_ptr<TFileAttachmentService> att;
  TFakeInject inject;
  std::unique_ptr<TWhatsAppService> wa;
  std::unique_ptr<TMessageQueueService> queue;
  TLogRecorder log;
};

TEST_P(SourceReplaced, NextCycleSendsFromTheFileNowAtThePath) {
  const TSwapCase& c = GetParam();
  // The first cycle sends from the file opened at connect, and keeps it open (SQLite).
  Cycle();
  ASSERT_EQ(inject.Sent().size(), 1u);
  ASSERT_EQ(LastDestino(), QStringLiteral("5511911111111@c.us"));

  switch (c.how) {
    case THow::Replaced:
      PutNewInPlace(held);
      break;
    case THow::ReplacedCase: {
      // The producer deletes integracao.dbf and writes INTEGRACAO.DBF.
      const QFileInfo old(held);
      const QString other = old.path() + QLatin1Char('/') + old.completeBaseName().toLower() +
                            QLatin1Char('.') + old.suffix().toUpper();
      ASSERT_NE(other, held);
      ASSERT_TRUE(QFile::remove(held));
      if (driver == QLatin1String("PARADOX")) QFile::remove(old.path() + QStringLiteral("/INTEGRACAO.PX"));
      PutNewInPlace(other);
      break;
    }
    case THow::Renamed:
      ASSERT_TRUE(QFile::rename(held, held + QStringLiteral(".bak")));
      break;
    case THow::Deleted:
      ASSERT_TRUE(QFile::remove(held));
      break;
  }

  if (c.how == THow::Renamed || c.how == THow::Deleted) {
    // Missing now: said as a first connect says it, and the source counts as down.
    const QStringList lines = Cycle();
    ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("E:Erro ao consultar mensagens pendentes: ")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(QString::fromUtf8(c.missing))) << lines[0].toStdString();
    EXPECT_FALSE(queue->Stats().Snapshot().FonteOk);
    EXPECT_EQ(inject.Sent().size(), 1u);
    PutNewInPlace(held);
  }

  // One cycle after the new file is in place, its row goes out (its ID is 1 as well).
  const QStringList lines = Cycle();
  ASSERT_EQ(inject.Sent().size(), 2u) << lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(LastDestino(), QStringLiteral("5511922222222@c.us"));
  EXPECT_EQ(inject.Sent().back().Texto, QStringLiteral("do arquivo novo"));
  EXPECT_TRUE(queue->Stats().Snapshot().FonteOk);
  // And it is recorded in the new file, not in the one let go.
  Cycle();
  EXPECT_EQ(inject.Sent().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Files, SourceReplaced, ::testing::ValuesIn(kSwapCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
