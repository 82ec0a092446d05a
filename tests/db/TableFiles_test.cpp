// The same repository and connection over dBase and Paradox table files in a folder: the
// operations reach the file store, migrations leave the folder alone.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <thread>

#include "data/Errors.h"
#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "data/Repository.Migration.h"
#include "data/Repository.TableFile.h"
#include "support/Producer.h"

namespace {

// Each instance creates an INTEGRACAO table file of its kind in a fresh temporary folder and
// connects the repository to that folder before any test body runs.
class TableFiles : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    if (Driver() == QLatin1String("DBF"))
      CreateDbfIntegracao(FDir.path());
    else
      CreateParadoxIntegracao(FDir.path());
    // Lower-casing the driver checks that the connection still recognizes it.
    FConfig.DriverID = Driver().toLower();  // codes are compared upper-cased
    // For table files the database is the folder that holds them, not a single file.
    FConfig.Database = FDir.path();
    FDb.Connect(FConfig);
  }
  QString Driver() const { return QString::fromLatin1(GetParam()); }

  // Writes a row straight into the table file as the producer would, bypassing the repository, so
  // the tests read back what the repository changed; returns AppendRow's result.
  int Add(int id, int status = 0, std::optional<int> tentativas = 0, QByteArray nome = {},
          QByteArray dt = {}) {
    TProducerRow r;
    r.ID = id;
    r.Destino = "5511988887777";
    r.Texto = "Ol\xe1";  // Windows-1252, as the producer writes it
    r.NomeArq = nome;
    r.Status = status;
    r.Tentativas = tentativas;
    r.DtProc = dt;
    return AppendRow(Driver(), FDir.path(), r);
  }
  // Linear search by ID; the pointer refers into rows and is valid only while that vector lives,
  // and is null when the ID is absent.
  const TRawRow* Raw(const std::vector<TRawRow>& rows, int id) {
    for (const TRawRow& r : rows)
      if (r.ID == id) return &r;
    return nullptr;
  }

  QTemporaryDir FDir;
  TBankConfig FConfig;
  TDatabaseConnection FDb;
  TIntegracaoRepository FRepo{FDb};
};

TEST_P(TableFiles, OutcomesReachTheFile) {
  Add(1);
  Add(2);
  Add(3);
  // The before and after times bracket the update so the date check still passes if midnight falls
  // between them.
  const QDateTime before = QDateTime::currentDateTime();
  FRepo.MarcarProcessado(1);
  const QDateTime after = QDateTime::currentDateTime();
  FRepo.MarcarErro(2);
  FRepo.IncrementarTentativas(3);
  FRepo.IncrementarTentativas(3);
  // An unknown ID must be a no-op for both the update and the delete, not an error.
  EXPECT_NO_THROW(FRepo.MarcarProcessado(99));
  EXPECT_NO_THROW(FRepo.Deletar(99));
  auto raw = ReadRaw(Driver(), FDir.path());
  ASSERT_EQ(raw.size(), 3u);
  const TRawRow* r1 = Raw(raw, 1);
  ASSERT_TRUE(r1);
  // Fields are compared trimmed because the files store them padded to their width.
  EXPECT_EQ(r1->Status.trimmed(), QByteArray("1"));
  const QDate d = QDate::fromString(QString::fromLatin1(r1->DtProc), QStringLiteral("yyyyMMdd"));
  EXPECT_TRUE(d == before.date() || d == after.date()) << r1->DtProc.constData();
  EXPECT_TRUE(
      QTime::fromString(QString::fromLatin1(r1->HrProc), QStringLiteral("hh:mm:ss")).isValid())
      << r1->HrProc.constData();
  EXPECT_EQ(Raw(raw, 2)->Status.trimmed(), QByteArray("2"));
  // Marking an error leaves the processing date empty, unlike MarcarProcessado.
  EXPECT_TRUE(Raw(raw, 2)->DtProc.isEmpty());
  // Two increments from a starting count of zero give 2.
  EXPECT_EQ(Raw(raw, 3)->Tentativas.trimmed(), QByteArray("2"));
  FRepo.Deletar(2);
  raw = ReadRaw(Driver(), FDir.path());
  EXPECT_EQ(raw.size(), 2u);
  EXPECT_EQ(Raw(raw, 2), nullptr);
}

TEST_P(TableFiles, MigrationsLeaveTheFolderAlone) {
  const QStringList before = QDir(FDir.path()).entryList(QDir::Files);
  // Every migration runs against the folder; the file list must be the same afterwards.
  TMigrationRunner(FDb).RunAll();
  EXPECT_EQ(QDir(FDir.path()).entryList(QDir::Files), before);
}

// A dispatch batch keeps going while the interface thread reconnects the same folder.
TEST_P(TableFiles, ConnectWhileOperating) {
  Add(1);
  constexpr int kIncrements = 60;
  // The worker increments the same row 60 times while the main thread reconnects ten times; a
  // final count of exactly 60 shows no increment was lost or failed during a reconnect.
  std::thread worker([&] {
    for (int i = 0; i < kIncrements; ++i) {
      try {
        FRepo.IncrementarTentativas(1);
      } catch (const std::exception& e) {
        ADD_FAILURE() << ExceptionMessage(e).toStdString();
      }
    }
  });
  for (int i = 0; i < 10; ++i) FDb.Connect(FConfig);
  worker.join();
  EXPECT_EQ(Raw(ReadRaw(Driver(), FDir.path()), 1)->Tentativas.trimmed(),
            QByteArray::number(kIncrements));
}

TEST_P(TableFiles, TestConnectionChecksTheFolder) {
  QString msg;
  EXPECT_TRUE(FDb.TestConnection(FConfig, msg)) << msg.toStdString();
  QTemporaryDir empty;
  TBankConfig other = FConfig;
  other.Database = empty.path();
  // An empty folder fails the test and the message names the missing INTEGRACAO table; the check
  // uses its own config and leaves the current connection in place.
  EXPECT_FALSE(FDb.TestConnection(other, msg));
  EXPECT_TRUE(msg.contains(QStringLiteral("INTEGRACAO"))) << msg.toStdString();
  EXPECT_TRUE(FDb.IsConnected());
}

INSTANTIATE_TEST_SUITE_P(Folders, TableFiles, ::testing::Values("DBF", "PARADOX"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
