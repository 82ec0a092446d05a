// Two faults at once: the send journal cannot be written and the row's update fails after
// the hand-over. Nothing then remembers the send, so the log must not promise that the
// message will not go out again: the row counts a failed attempt, as without a journal.

#include <QSqlQuery>

#include "FaultSupport.h"

using namespace kpfaults;

namespace {

class JournalFault : public SandboxFixture {};

TEST_F(JournalFault, UnwritableAndFailedUpdateCountAFailedAttempt) {
  const QString dbPath = folder + QStringLiteral("integ.db");
  auto db = SqliteIntegracao(dbPath);
  WriteConfig(SqliteBank(dbPath));
  // A folder where the journal file should be: no program can write it.
  ASSERT_TRUE(QDir().mkpath(JournalPath()));
  StartConnected();
  const int id = db->Insert(QStringLiteral("11922220001"), QStringLiteral("duas falhas"));
  db->Exec(
      QStringLiteral("CREATE TRIGGER sem_status BEFORE UPDATE OF STATUS ON INTEGRACAO "
                     "BEGIN SELECT RAISE(ABORT, 'disco cheio'); END"));

  const QStringList lines = Cycle();
  ASSERT_EQ(lines.size(), 5) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[2].startsWith(QStringLiteral("E:[ID %1] Aviso: envio não anotado no diário: ").arg(id)));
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
  figures.Count({Address(QStringLiteral("5511922220001")) + QStringLiteral("|duas falhas")}, SendCounts(folder));
  figures.Report("journal_unwritable_and_update_failed");
  EXPECT_EQ(figures.Lost, 0);
  // Nothing recorded the first send: it goes out again, as the log said it would.
  EXPECT_EQ(figures.Duplicates, 1);
}

}  // namespace
