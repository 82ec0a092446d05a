// Two faults at once: the send journal cannot be written and the row's update fails after
// the hand-over. Nothing then remembers the send, so the log must not promise that the
// message will not go out again: the row counts a failed attempt, as without a journal.

#include <QSqlQuery>

#include "FaultSupport.h"

using namespace kpfaults;

namespace {

// A SQLite table named in Config.ini, and a trigger that makes every status update fail.
class JournalFault : public SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    db = SqliteIntegracao(folder + QStringLiteral("integ.db"));
    bank = SqliteBank(folder + QStringLiteral("integ.db"));
    WriteConfig(bank);
  }
  void FailStatusUpdates() {
    db->Exec(
        QStringLiteral("CREATE TRIGGER sem_status BEFORE UPDATE OF STATUS ON INTEGRACAO "
                       "BEGIN SELECT RAISE(ABORT, 'disco cheio'); END"));
  }

  std::unique_ptr<TTestDb> db;
  TBankConfig bank;
};

TEST_F(JournalFault, UnwritableAndFailedUpdateCountAFailedAttempt) {
  // A folder where the journal file should be: no program can write it.
  ASSERT_TRUE(QDir().mkpath(JournalPath()));
  StartConnected();
  const int id = db->Insert(QStringLiteral("11922220001"), QStringLiteral("duas falhas"));
  FailStatusUpdates();

  const QStringList lines = Cycle();
  ASSERT_EQ(lines.size(), 5) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[2].startsWith(
      QStringLiteral("E:[ID %1] Aviso: envio não anotado no diário: ").arg(id)));
  EXPECT_EQ(lines[3], QStringLiteral("I:[ID %1] Mensagem enviada → 11922220001").arg(id));
  EXPECT_TRUE(lines[4].startsWith(QStringLiteral("E:[ID %1] Erro ao enviar: ").arg(id)) &&
              lines[4].contains(QStringLiteral("disco cheio")))
      << lines[4].toStdString();
  EXPECT_EQ(db->Row(id)->Status, 0);
  EXPECT_EQ(db->Row(id)->Tentativas, 1);

  db->Exec(QStringLiteral("DROP TRIGGER sem_status"));
  Cycle();
  EXPECT_EQ(db->Row(id)->Status, 1);
  TFigures figures;
  figures.Injected = 2;
  figures.Count({Address(QStringLiteral("5511922220001")) + QStringLiteral("|duas falhas")},
                SendCounts(folder));
  figures.Report("journal_unwritable_and_update_failed");
  EXPECT_EQ(figures.Lost, 0);
  // Nothing recorded the first send: it goes out again, as the log said it would.
  EXPECT_EQ(figures.Duplicates, 1);
}

// Config.ini names another database after the send whose record failed: the connection
// still works on the first one, and so must the journal, or the replay looks for the entry
// under the new name and the pending row goes out a second time.
TEST_F(JournalFault, ConfigChangedBeforeTheReplayStillFindsTheEntry) {
  StartConnected();
  const int id = db->Insert(QStringLiteral("11922220002"), QStringLiteral("uma vez só"));
  FailStatusUpdates();
  QStringList lines = Cycle();
  ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[3].startsWith(
      QStringLiteral("E:[ID %1] Mensagem enviada, mas o registro no banco falhou: ").arg(id)));

  TBankConfig moved = bank;
  moved.Database = folder + QStringLiteral("outra.db");
  WriteConfig(moved);
  db->Exec(QStringLiteral("DROP TRIGGER sem_status"));
  lines = Cycle();
  EXPECT_EQ(lines, QStringList{QStringLiteral("I:[ID %1] Envio anterior registrado no banco "
                                              "(sem reenvio).")
                                   .arg(id)})
      << lines.join('\n').toStdString();
  EXPECT_EQ(db->Row(id)->Status, 1);
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_FALSE(QFile::exists(JournalPath()));
}

}  // namespace
