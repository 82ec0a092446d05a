/*
 * Runs the message queue's dispatch cycle end to end through the QueueTest fixture: a WhatsApp
 * service whose connection the test drives, an injector that records sends and can refuse an
 * address or answer that it is unavailable, a waiter that scripts the anti-ban pauses and the
 * clock, and a SQLite INTEGRACAO table. Each test arranges rows or drop-folder files, runs cycles
 * with Cycle() and compares the logged lines, which come back prefixed with I: for information and
 * E: for errors. The groups cover gating and shutdown, the database batch, rows whose bookkeeping
 * fails and the send journal that prevents a second send, the INI drop folder, and the dispatch
 * counters.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "data/Repository.Config.h"
#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "dispatch/QueueFixture.h"
#include "dispatch/SendJournal.h"
#include "dispatch/Service.FileAttachment.h"
#include "dispatch/Service.MessageQueue.h"
#include "models/AddressCases.h"
#include "support/Files.h"
#include "support/FrozenFolder.h"
#include "support/Support.h"
#include "whatsapp/Service.WhatsApp.h"

using namespace kptest;

namespace {

// ---- the cycle ----

TEST_F(QueueTest, NotAuthenticatedLogsOneInformationLinePerCycle) {
  // With the session marked disconnected, each cycle logs its single line and stops before reading
  // any row, so after two cycles the row still has 0 attempts.
  wa->HandleDisconnected();
  db->Insert(QStringLiteral("11999990000"), QStringLiteral("x"));
  for (int i = 0; i < 2; ++i) {
    queue->ProcessQueue();
    // ProcessQueue starts the cycle in the background; WaitForCycle blocks until it ends.
    queue->WaitForCycle();
    EXPECT_FALSE(queue->IsProcessing());
    EXPECT_EQ(log.Take(), QStringList{"I:WhatsApp não autenticado. Aguardando conexão..."});
  }
  EXPECT_TRUE(inject.Sent().empty());
  EXPECT_EQ(db->Row(1)->Tentativas, 0);
}

TEST_F(QueueTest, RequestsWhileACycleRunsAreDroppedSilently) {
  // The helper leaves a cycle blocked in the pause before its first row, which is why IsProcessing
  // is true while the test calls in.
  auto gate = CycleHeldInItsPause();
  // The helper reports its own failures through gtest, so stop here if it could not hold the
  // cycle.
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(queue->IsProcessing());
  // All ten requests fall inside the running cycle and start nothing. ProcessQueueHere returns
  // false instead of running a second cycle, and exactly one send follows.
  for (int i = 0; i < 10; ++i) queue->ProcessQueue();
  EXPECT_FALSE(queue->ProcessQueueHere());
  gate->Open();
  queue->WaitForCycle();
  EXPECT_FALSE(queue->IsProcessing());
  EXPECT_EQ(log.Take(),
            (QStringList{"I:1 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                         "I:[ID 1] Mensagem enviada → 11999990000"}));
  EXPECT_EQ(inject.Sent().size(), 1u);
  // The first request after the cycle starts a new one.
  queue->ProcessQueue();
  queue->WaitForCycle();
  EXPECT_TRUE(log.Take().isEmpty());  // nothing pending any more, nothing logged
}

struct DriverCase {
  const char* driver;
  bool iniBatch;
};

class DriverChoice : public QueueTest, public ::testing::WithParamInterface<DriverCase> {};

TEST_P(DriverChoice, UpperCasedDriverCodePicksTheBatch) {
  const QString missing = folder + QStringLiteral("naoexiste");
  Configure(0, 3, QString::fromLatin1(GetParam().driver), missing);
  db->Insert(QStringLiteral("11999990000"), QStringLiteral("x"));
  const QStringList lines = Cycle();
  ASSERT_FALSE(lines.isEmpty());
  // The database batch works on the open connection, whatever the configured database.
  EXPECT_EQ(lines[0], GetParam().iniBatch ? "E:Pasta INI não encontrada: " + missing
                                          : QStringLiteral("I:1 mensagem(ns) pendente(s)."));
}

INSTANTIATE_TEST_SUITE_P(Codes, DriverChoice,
                         ::testing::Values(DriverCase{"ini", true}, DriverCase{"Ini", true},
                                           DriverCase{"INI", true}, DriverCase{"INI2", false},
                                           DriverCase{"FB", false}, DriverCase{"", false}));

TEST_F(QueueTest, FailureOutsideTheItemsIsReportedAndTheNextCycleRuns) {
  db->Insert(QStringLiteral("11999990000"), QStringLiteral("x"));
  // A log receiver that fails on the pause line: nothing inside the batch catches that.
  bool failOnce = true;
  // OnLog receives the bare message and an error flag; the I:/E: prefix comes from the fixture's
  // sink. Throwing once on the pause line escapes the batch and reaches the cycle's outer handler.
  // The row keeps 0 attempts, and the second cycle sends it normally.
  queue->OnLog = [&, sink = log.Sink()](const QString& m, bool e) {
    sink(m, e);
    if (failOnce && m.startsWith(QStringLiteral("Aguardando"))) {
      failOnce = false;
      throw EKpError(QStringLiteral("receptor caiu"));
    }
  };
  EXPECT_EQ(Cycle(), (QStringList{"I:1 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                                  "E:Erro no processamento da fila: receptor caiu"}));
  EXPECT_FALSE(queue->IsProcessing());
  EXPECT_EQ(db->Row(1)->Tentativas, 0);
  EXPECT_EQ(Cycle(), (QStringList{"I:1 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                                  "I:[ID 1] Mensagem enviada → 11999990000"}));
}

TEST_F(QueueTest, WithoutSubscriberCyclesRunTheSame) {
  // A null receiver must be skipped rather than called. The cycle still sends and leaves the row
  // with status 1.
  queue->OnLog = nullptr;
  db->Insert(QStringLiteral("11999990000"), QStringLiteral("x"));
  Cycle();
  EXPECT_EQ(inject.Sent().size(), 1u);
  EXPECT_EQ(db->Row(1)->Status, 1);
}

TEST_F(QueueTest, ShutdownDuringAPauseEndsTheCycleBeforeTheRowIsTouched) {
  auto gate = CycleHeldInItsPause();
  ASSERT_FALSE(HasFailure());
  // The row is neither sent nor counted: the stop cuts the pause short before the row is touched.
  queue.reset();  // returns only once the cycle has ended
  EXPECT_TRUE(inject.Sent().empty());
  EXPECT_EQ(db->Row(1)->Tentativas, 0);
  EXPECT_EQ(db->Row(1)->Status, 0);
}

TEST_F(QueueTest, ShutdownAfterTheHandOverStillRecordsTheRow) {
  // Stop arrives during the wait before the staged file is removed: the wait is cut short,
  // the file removed and the row recorded; the next row is not started.
  auto gate = std::make_shared<TGateWaiter>();
  // While the gate is open, the waiter's pauses return at once. The log receiver below closes it
  // after the first send.
  MakeQueue(gate);
  gate->Open();
  db->Insert(QStringLiteral("11999990001"), QStringLiteral("a"), QStringLiteral("a.pdf"),
             QByteArray("%PDF"));
  db->Insert(QStringLiteral("11999990002"), QStringLiteral("b"));
  // The exchange makes sure only one stopper thread is started, even if the sent line were logged
  // again.
  std::atomic<bool> stopAsked{false}, stopperStarted{false};
  std::thread stopper;
  queue->OnLog = [&, sink = log.Sink()](const QString& m, bool e) {
    sink(m, e);
    if (m.startsWith(QStringLiteral("[ID 1] Mensagem enviada")) && !stopAsked.exchange(true)) {
      // The wait before the staged file is removed now blocks until the stop wakes it, so
      // the stop always lands inside that wait.
      gate->Close();
      // Shutdown waits for the cycle to end, and this callback runs inside the cycle, so calling
      // it here directly would wait on itself.
      stopper = std::thread([&] { queue->Shutdown(); });
      stopperStarted = true;
    }
  };
  queue->ProcessQueue();
  // stopper is assigned only inside the callback, so joining before this flag is set would join an
  // empty thread.
  ASSERT_TRUE(WaitUntil([&] { return stopperStarted.load(); }));
  stopper.join();
  EXPECT_EQ(inject.Sent().size(), 1u);
  EXPECT_EQ(db->Row(1)->Status, 1);
  EXPECT_EQ(db->Row(2)->Tentativas, 0);
  // The staged attachment was still removed despite the stop.
  EXPECT_TRUE(QDir(folder + QStringLiteral("Anexos")).isEmpty());
  queue->ProcessQueue();  // refused after shutdown
  EXPECT_FALSE(queue->IsProcessing());
}

// ---- the database batch ----

TEST_F(QueueTest, NothingPendingLogsNothing) {
  // The first Configure argument is the clean mode and the second the maximum number of attempts,
  // as the tests below use them.
  Configure(1, 3);
  EXPECT_TRUE(Cycle().isEmpty());
}

// The inserted row was processed long ago. Mode 0 keeps it. Mode 2 deletes it by age even though
// nothing is pending, and logs nothing.
TEST_F(QueueTest, AgeCleanupRunsOnlyInItsModeAndAlsoWithNothingPending) {
  db->Exec(
      QStringLiteral("INSERT INTO INTEGRACAO (DESTINO, STATUS, DATA_PROCESSADO, TENTATIVAS) "
                     "VALUES ('1', 1, '2000-01-01', 1)"));
  Configure(0, 3);
  Cycle();
  EXPECT_TRUE(db->Row(1).has_value());
  Configure(2, 3);
  EXPECT_TRUE(Cycle().isEmpty());
  EXPECT_FALSE(db->Row(1).has_value());
}

// An attachment name ending in a slash cannot be extracted. This counts as an attempt, and with a
// maximum of 1 the row is marked as error (status 2) at once.
TEST_F(QueueTest, UnusableAttachmentNameIsReportedAndCountsAnAttempt) {
  Configure(0, 1);
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"), QStringLiteral("pasta/"),
             QByteArray("x"));
  EXPECT_EQ(Cycle(), (QStringList{"I:1 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                                  "E:[ID 1] Falha ao extrair anexo \"pasta/\".",
                                  "E:[ID 1] Máximo de tentativas atingido. Marcado como erro."}));
  EXPECT_TRUE(inject.Sent().empty());
  EXPECT_EQ(db->Row(1)->Status, 2);
}

TEST_F(QueueTest, FailedAgeCleanupIsAWarningAndSendingGoesOn) {
  Configure(2, 3);
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"));
  db->Exec(
      QStringLiteral("INSERT INTO INTEGRACAO (DESTINO, STATUS, DATA_PROCESSADO, TENTATIVAS) "
                     "VALUES ('1', 1, '2000-01-01', 1)"));
  // Refuse makes the database reject the given statements with the given message; here every
  // DELETE fails. The age cleanup turns into a warning line, and the pending row is still sent as
  // the fourth line.
  Refuse(QStringLiteral("BEFORE DELETE"), QStringLiteral("tabela bloqueada"));
  const QStringList lines = Cycle();
  ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].startsWith("E:Aviso: falha ao limpar registros antigos — "));
  EXPECT_TRUE(lines[0].contains("tabela bloqueada"));
  EXPECT_EQ(lines[3], "I:[ID 1] Mensagem enviada → 11900000001");
}

TEST_F(QueueTest, UnreadableTableEndsTheBatchAndTheNextCycleTriesAgain) {
  // With the table renamed, the pending query fails and the cycle logs a single error. Restoring
  // the name lets the next cycle send, where the sent line is the third.
  db->Exec(QStringLiteral("ALTER TABLE INTEGRACAO RENAME TO INTEGRACAO_OLD"));
  QStringList lines = Cycle();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith("E:Erro ao consultar mensagens pendentes: "));
  db->Exec(QStringLiteral("ALTER TABLE INTEGRACAO_OLD RENAME TO INTEGRACAO"));
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"));
  lines = Cycle();
  EXPECT_EQ(lines.value(2), "I:[ID 1] Mensagem enviada → 11900000001");
}

// The maximum is 1 and the number is refused, so the attempt count rises to 1. The trigger rejects
// only STATUS = 2, so the error mark fails, the row stays at status 0 and no maximum line is
// logged. Having reached its maximum, it is not selected again.
TEST_F(QueueTest, RowThatCannotBeMarkedAsErrorIsLeftWithoutTheMaximumLine) {
  Configure(0, 1);
  inject.Recusar = {QStringLiteral("5511900000009@c.us")};
  db->Insert(QStringLiteral("11900000009"), QStringLiteral("x"));
  Refuse(QStringLiteral("BEFORE UPDATE OF STATUS"), QStringLiteral("falhou"),
         QStringLiteral("NEW.STATUS = 2"));
  EXPECT_EQ(Cycle(), (QStringList{"I:1 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                                  "E:[ID 1] Erro ao enviar: Número recusado: 5511900000009@c.us"}));
  EXPECT_EQ(db->Row(1)->Status, 0);
  EXPECT_EQ(db->Row(1)->Tentativas, 1);
  EXPECT_TRUE(Cycle().isEmpty());  // at the maximum: no longer read
}

// ---- rows whose bookkeeping fails ----

// A row with nothing to deliver fails as its own error; the next row still goes out.
TEST_F(QueueTest, EmptyTextWithoutAttachmentIsTheRowsOwnError) {
  // Text of two blanks with no attachment fails. So does a row with an attachment name but no
  // attachment bytes and no text, which gets the same "nothing to send" error as the row with
  // blank text. The third row is still sent.
  const int empty = db->Insert(QStringLiteral("11999990001"), QStringLiteral("  "));
  const int named = db->Insert(QStringLiteral("11999990002"), QString(), QStringLiteral("a.pdf"));
  const int text = db->Insert(QStringLiteral("11999990003"), QStringLiteral("oi"));
  const QStringList lines = Cycle();
  ASSERT_EQ(inject.Sent().size(), 1u) << lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(inject.Sent()[0].Texto, QStringLiteral("oi"));
  for (const int id : {empty, named})
    EXPECT_TRUE(lines.contains(QStringLiteral("E:[ID %1] Erro ao enviar: TEXTO vazio e sem "
                                              "anexo: não há o que enviar.")
                                   .arg(id)))
        << lines.join(QLatin1Char('\n')).toStdString();
  // This error counts an attempt like any failed send.
  EXPECT_EQ(db->Row(empty)->Tentativas, 1);
  EXPECT_EQ(db->Row(text)->Status, 1);
}

TEST_F(QueueTest, RowWhoseAttemptCannotBeRecordedIsNotSent) {
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"));
  db->Insert(QStringLiteral("11900000002"), QStringLiteral("b"));
  // Every update of TENTATIVAS fails. The first row is not sent because its attempt could not be
  // recorded beforehand, and the batch ends there, after three lines, so row 2 is never touched.
  Refuse(QStringLiteral("BEFORE UPDATE OF TENTATIVAS"), QStringLiteral("banco fora do ar"));
  const QStringList lines = Cycle();
  ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[2].startsWith("E:[ID 1] Não foi possível registrar a tentativa: "));
  EXPECT_TRUE(lines[2].contains("banco fora do ar"));
  EXPECT_TRUE(inject.Sent().empty());
  EXPECT_EQ(db->Row(2)->Tentativas, 0);
}

// A sent row whose record fails after the hand-over: journaled, reported every cycle while
// the database refuses it, never sent again nor marked as an error, and recorded without a
// second send once the database takes it; a delete stays a delete whatever CleanMode says
// by then.
struct TRecordFails {
  const char* name;
  int cleanMode;         // 1: the row is deleted at once
  const char* trigger;   // what the database refuses
  const char* error;     // the database's message
  const char* fragment;  // a journal line a crash cut short before this run, or null
};
void PrintTo(const TRecordFails& c, std::ostream* os) { *os << c.name; }

class RecordFails : public QueueTest, public ::testing::WithParamInterface<TRecordFails> {};

// Cycle 1 sends the row, the refused status or delete gives a second error line, and the journal
// file exists. Cycle 2 uses a maximum of 1: the entry is retried and refused again, yet the row is
// neither sent nor marked as error. After Accept, cycle 3 records it from the journal without a
// send and removes the journal. Cycle 4 has nothing to do.
TEST_P(RecordFails, AfterTheHandOverTheSendIsRecordedLaterAndNeverRepeated) {
  const TRecordFails& c = GetParam();
  const QString journal = folder + QStringLiteral("enviadas-pendentes.journal");
  if (c.fragment) {
    QFile f(journal);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The journal must skip this line and still read the entry appended after it.
    f.write(c.fragment);  // no end of line: the write was cut here
  }
  Configure(c.cleanMode, 3);
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"));
  Refuse(QLatin1String(c.trigger), QLatin1String(c.error));
  QStringList lines = Cycle();
  ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
  EXPECT_EQ(lines[2], "I:[ID 1] Mensagem enviada → 11900000001");
  EXPECT_TRUE(lines[3].startsWith("E:[ID 1] Mensagem enviada, mas o registro no banco falhou: "));
  EXPECT_TRUE(lines[3].contains(QLatin1String(c.error))) << lines[3].toStdString();
  EXPECT_TRUE(QFile::exists(journal));

  // With a maximum of 1, a row treated as a failed send would be marked as error; this row must
  // stay at status 0.
  Configure(0, 1);
  lines = Cycle();
  ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].startsWith("E:[ID 1] Mensagem já enviada ainda sem registro no banco: "));
  EXPECT_TRUE(lines[0].contains(QLatin1String(c.error)));
  EXPECT_EQ(inject.Sent().size(), 1u);
  ASSERT_TRUE(db->Row(1));
  EXPECT_EQ(db->Row(1)->Status, 0);

  Accept();
  EXPECT_EQ(Cycle(), QStringList{"I:[ID 1] Envio anterior registrado no banco (sem reenvio)."});
  // Clean mode 1, in force at the send, was kept in the journal entry, so the row is deleted
  // although the mode is now 0. Otherwise the row is marked sent with one attempt.
  if (c.cleanMode == 1) {
    EXPECT_FALSE(db->Row(1));
  } else {
    ASSERT_TRUE(db->Row(1));
    EXPECT_EQ(db->Row(1)->Status, 1);
    EXPECT_EQ(db->Row(1)->Tentativas, 1);
  }
  EXPECT_FALSE(QFile::exists(journal));
  EXPECT_TRUE(Cycle().isEmpty());
  EXPECT_EQ(inject.Sent().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Journal, RecordFails,
    ::testing::Values(
        TRecordFails{"status_refused", 0, "BEFORE UPDATE OF STATUS", "disco cheio", nullptr},
        // The next entry must still be read back after the torn line, or the message it
        // stands for goes out again.
        TRecordFails{"after_a_torn_line", 0, "BEFORE UPDATE OF STATUS", "disco cheio",
                     "1\tSQLITE%7C%7C0%7C"},
        TRecordFails{"delete_refused", 1, "BEFORE DELETE", "tabela travada", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A send recorded late from the journal keeps the time it went out, not the time of the
// recording hours later.
TEST_F(QueueTest, SendRecordedLateFromTheJournalKeepsTheTimeOfTheSend) {
  const QDateTime sentAt(QDate(2026, 3, 10), QTime(9, 15, 0));
  // Converts a QDateTime to the system_clock point that FixedNow takes, through milliseconds since
  // the epoch.
  const auto at = [](const QDateTime& t) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
  };
  waiter->FixedNow = at(sentAt);
  Configure(0, 3);
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"));
  Refuse(QStringLiteral("BEFORE UPDATE OF STATUS"), QStringLiteral("disco cheio"));
  ASSERT_EQ(Cycle().size(), 4);
  Accept();
  // The record happens 3 h 20 min later, but HORA_PROCESSADO must still read 09:15:00 and
  // DATA_PROCESSADO the day of the send.
  waiter->FixedNow = at(sentAt.addSecs(3 * 3600 + 20 * 60));
  EXPECT_EQ(Cycle(), QStringList{"I:[ID 1] Envio anterior registrado no banco (sem reenvio)."});
  EXPECT_EQ(db->Scalar(QStringLiteral("SELECT STATUS FROM INTEGRACAO WHERE ID = 1")).toInt(), 1);
  EXPECT_TRUE(db->Scalar(QStringLiteral("SELECT HORA_PROCESSADO FROM INTEGRACAO WHERE ID = 1"))
                  .toString()
                  .startsWith(QLatin1String("09:15:00")))
      << db->Scalar(QStringLiteral("SELECT HORA_PROCESSADO FROM INTEGRACAO WHERE ID = 1"))
             .toString()
             .toStdString();
  EXPECT_TRUE(db->Scalar(QStringLiteral("SELECT DATA_PROCESSADO FROM INTEGRACAO WHERE ID = 1"))
                  .toString()
                  .startsWith(QLatin1String("2026-03-10")));
}

TEST_F(QueueTest, JournalEntriesOfAnotherDatabaseAreLeftAlone) {
  TSendJournal j(folder + QStringLiteral("enviadas-pendentes.journal"));
  // This entry's source key does not match the open connection. The cycle sends and records its
  // own row and leaves the foreign entry in the journal.
  j.Add({QStringLiteral("PG|outro|5432|vendas"), 1, TSendJournal::joDeletar});
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"));
  Cycle();
  EXPECT_EQ(inject.Sent().size(), 1u);
  EXPECT_EQ(db->Row(1)->Status, 1);
  ASSERT_EQ(j.Entries().size(), 1u);
  EXPECT_EQ(j.Entries()[0].Source, "PG|outro|5432|vendas");
}

TEST_F(QueueTest, WithoutJournalAFailedStatusUpdateCountsAsASendError) {
  waiter = std::make_shared<TScriptedWaiter>();  // the first queue stopped the old one
  // Without the journal, a refused STATUS = 1 counts as a send error: five lines, the fourth the
  // error and the fifth the maximum line. The trigger rejects only STATUS = 1, so the error mark
  // (status 2) goes through.
  MakeQueue(waiter, false);
  Configure(0, 1);
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"));
  Refuse(QStringLiteral("BEFORE UPDATE OF STATUS"), QStringLiteral("falhou"),
         QStringLiteral("NEW.STATUS = 1"));
  const QStringList lines = Cycle();
  ASSERT_EQ(lines.size(), 5) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[3].startsWith("E:[ID 1] Erro ao enviar: "));
  EXPECT_EQ(lines[4], "E:[ID 1] Máximo de tentativas atingido. Marcado como erro.");
}

// ---- the drop folder ----

// A Config.ini that names only the database: "55" goes in front, every send waits 3 to
// 10 s, a sent row is kept as history and a refused one is marked as an error at its
// third attempt.
TEST_F(QueueTest, WithoutAConfigSectionTheDispatcherUsesItsDefaults) {
  // The new Config.ini names only the database. InvalidateCache makes the configuration read it on
  // the next cycle.
  TConfigIni().Banco(QStringLiteral("SQLITE"), dbPath).WriteIn(folder);
  cfg->InvalidateCache();
  inject.Recusar = {QStringLiteral("5511900000009@c.us")};
  const int sent = db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"));
  const int refused = db->Insert(QStringLiteral("11900000009"), QStringLiteral("b"));
  // The refused row's attempts go 1, 2, 3 and it becomes status 2 at the third, so the default
  // maximum is 3. The other row goes out in cycle 1 with 55 in front.
  for (int cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE(cycle);
    Cycle();
    EXPECT_EQ(db->Row(refused)->Status, cycle < 3 ? 0 : 2);
    EXPECT_EQ(db->Row(refused)->Tentativas, cycle);
  }
  ASSERT_EQ(inject.Sent().size(), 1u);
  EXPECT_EQ(inject.Sent()[0].Destino, QStringLiteral("5511900000001@c.us"));
  ASSERT_TRUE(db->Row(sent));
  EXPECT_EQ(db->Row(sent)->Status, 1);
  const std::vector<long long> waits = waiter->WaitsMs();
  // Four pauses: two in cycle 1, then one each in cycles 2 and 3 for the refused row alone.
  EXPECT_EQ(waits.size(), 4u);  // one before each send
  for (long long ms : waits) {
    EXPECT_GE(ms, 3000);
    EXPECT_LE(ms, 10000);
  }
}

class IniQueueTest : public QueueTest {
 protected:
  // Every test here starts with an empty entrada folder set as the INI source, clean mode 0, a
  // maximum of 3, and the fifth argument false, which is the add55 flag that AddressCase passes.
  void SetUp() override {
    QueueTest::SetUp();
    inbox = folder + QStringLiteral("entrada");
    ASSERT_TRUE(QDir().mkpath(inbox));
    Configure(0, 3, QStringLiteral("INI"), inbox, false);
  }
  // The file is closed on return, so the cycle finds it finished.
  QString Drop(const QString& name, const QByteArray& content) {
    const QString p = inbox + QLatin1Char('/') + name;
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    return p;
  }
  // Files left in the folder, by name.
  QStringList Files() {
    return QDir(inbox).entryList({QStringLiteral("*")}, QDir::Files, QDir::Name);
  }
  QString inbox;
};

// A session lost in the pause before a send, for rows and message files alike: the batch
// stops and nothing goes out; a row counts no attempt (three short drops in a row never
// mark the row one attempt short of the maximum) and a file is not deleted.
TEST_F(IniQueueTest, SessionLostDuringThePauseStopsTheBatchAndLosesNothing) {
  struct TCase {
    const char* name;
    std::function<void()> arrange;
    std::function<void(const QStringList&)> checkCycle;
    std::function<void()> checkAfter;
  };
  const TCase cases[] = {
      {"Rows",
       [&] {
         Configure(0, 3);
         // Row 1 starts at 2 attempts with a maximum of 3, so a single counted attempt would mark
         // it as error.
         db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"), QString(), QByteArray(), 2);
         db->Insert(QStringLiteral("11900000002"), QStringLiteral("b"));
       },
       [](const QStringList& lines) {
         EXPECT_EQ(lines,
                   (QStringList{"I:2 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                                "E:WhatsApp desconectado durante processamento."}));
       },
       [&] {
         EXPECT_EQ(db->Row(1)->Status, 0);
         EXPECT_EQ(db->Row(1)->Tentativas, 2);
         EXPECT_EQ(db->Row(2)->Tentativas, 0);
       }},
      {"MessageFiles",
       [&] {
         Configure(0, 3, QStringLiteral("INI"), inbox, false);
         Drop(QStringLiteral("a.ini"), "DESTINO=1");
         Drop(QStringLiteral("b.ini"), "DESTINO=2");
       },
       [](const QStringList& lines) {
         ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
         EXPECT_EQ(lines[0], "I:2 arquivo(s) INI encontrado(s).");
         // The listing order is not fixed, so either address may be the one that failed.
         EXPECT_TRUE(lines[2] == "E:Falha ao enviar INI → 1" ||
                     lines[2] == "E:Falha ao enviar INI → 2");
         EXPECT_EQ(lines[3], "E:WhatsApp desconectado durante processamento INI.");
       },
       [&] {
         EXPECT_EQ(Files(), (QStringList{"a.ini", "b.ini"}));
       }},
  };
  // Every pause drops the session, so each cycle ends at its first pause. The loop reconnects
  // before each of the three cycles.
  waiter->OnWait = [&](auto) { wa->HandleDisconnected(); };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    for (int drop = 0; drop < 3; ++drop) {
      wa->HandleGetStatus(Server_Connected, true);
      c.checkCycle(Cycle());
    }
    c.checkAfter();
    EXPECT_TRUE(inject.Sent().empty());
  }
}

// Only names ending exactly in .ini are message files. A .ini.bak, a .txt and a directory named
// c.ini produce no line at all.
TEST_F(IniQueueTest, FolderWithoutMessageFilesLogsNothing) {
  Drop(QStringLiteral("x.ini.bak"), "DESTINO=1");
  Drop(QStringLiteral("leia.txt"), "DESTINO=1");
  ASSERT_TRUE(QDir(inbox).mkdir(QStringLiteral("c.ini")));
  EXPECT_TRUE(Cycle().isEmpty());
  EXPECT_TRUE(inject.Sent().empty());
}

TEST_F(IniQueueTest, MissingFolderIsReported) {
  // An empty path is reported as missing, with nothing after the colon.
  Configure(0, 3, QStringLiteral("INI"), QString(""));
  EXPECT_EQ(Cycle(), QStringList{"E:Pasta INI não encontrada: "});
}

// A folder the process may not list would look empty: the cycle reports it instead, and
// the message waiting there goes out once the folder can be read again.
TEST_F(IniQueueTest, UnreadableFolderIsReportedNotTakenForEmpty) {
  Drop(QStringLiteral("a.ini"), "[ENVIO]\r\nDESTINO=11999998888\r\nTEXTO=oi\r\n");
  // The inbox cannot be listed until Thaw; Freeze fills why when it cannot lock the folder.
  TFrozenFolder locked(inbox, 0);
  QString why;
  ASSERT_TRUE(locked.Freeze(why)) << why.toStdString();
  EXPECT_EQ(Cycle(), QStringList{"E:Erro no processamento da fila: Não foi possível listar a "
                                 "pasta " +
                                 inbox});
  EXPECT_TRUE(inject.Sent().empty());
  locked.Thaw();
  // The third line is the sent line, after the count and the pause.
  EXPECT_EQ(Cycle().value(2), "I:INI enviado → 11999998888 (a.ini)");
  EXPECT_EQ(inject.Sent().size(), 1u);
}

TEST_F(IniQueueTest, MessageFileIsSentAndDeleted) {
  // Lowercase keys, a formatted number and an empty ARQUIVO. The log shows DESTINO as written, the
  // send uses only its digits plus @c.us, backslash-n becomes CR LF, and the empty ARQUIVO means
  // no attachment.
  Drop(QStringLiteral("a.ini"),
       "[ENVIO]\r\ndestino=+55 (11) 99999-8888\r\ntexto=Linha1\\nLinha2\r\nARQUIVO=\r\n");
  EXPECT_EQ(Cycle(),
            (QStringList{"I:1 arquivo(s) INI encontrado(s).", "I:Aguardando 1s (anti-ban)...",
                         "I:INI enviado → +55 (11) 99999-8888 (a.ini)"}));
  const auto sent = inject.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Destino, QStringLiteral("5511999998888") + QStringLiteral("@c.us"));
  EXPECT_EQ(sent[0].Texto, "Linha1\r\nLinha2");
  EXPECT_TRUE(sent[0].File.isEmpty());
  EXPECT_TRUE(Files().isEmpty());
}

// The attachment a message file names is held to the same limit: nothing is sent and the
// file stays for the producer to see.
TEST_F(IniQueueTest, AttachmentAboveTheLimitIsNotSent) {
  // The limit is set to 1 MB. The file is 1024 * 1024 + 1 bytes, one byte over, though the message
  // rounds it to 1.0 MB.
  TConfigIni::Dispatch(QStringLiteral("INI"), inbox, 0, 3, false)
      .Set(QStringLiteral("WhatsApp"), QStringLiteral("AnexoMaxMB"), "1")
      .WriteIn(folder);
  cfg->InvalidateCache();
  const QString big = folder + QStringLiteral("grande.pdf");
  kptest::WriteBytes(big, QByteArray(1024 * 1024 + 1, 'x'));
  Drop(QStringLiteral("a.ini"),
       "[ENVIO]\r\nDESTINO=11999998888\r\nTEXTO=segue\r\nARQUIVO=" + big.toUtf8() + "\r\n");
  const QStringList lines = Cycle();
  EXPECT_TRUE(lines.contains(QStringLiteral(
      "E:Erro ao processar INI \"a.ini\": Anexo \"grande.pdf\" grande demais para o WhatsApp: "
      "1.0 MB, o limite é 1 MB ([WhatsApp] AnexoMaxMB no Config.ini).")))
      << lines.join('\n').toStdString();
  EXPECT_TRUE(inject.Sent().empty());
  EXPECT_EQ(Files(), QStringList{QStringLiteral("a.ini")});
}

TEST_F(IniQueueTest, AddressFollowsTheSameRuleAsTheModel) {
  for (const AddressCase& c : kAddressCases) {
    Configure(0, 3, QStringLiteral("INI"), inbox, c.add55);
    // The inbox is emptied by each successful send, so the same name can be dropped again in the
    // next case.
    Drop(QStringLiteral("a.ini"), QByteArray("DESTINO=") + c.destino);
    const size_t before = inject.Sent().size();
    Cycle();
    ASSERT_EQ(inject.Sent().size(), before + 1) << c.name;
    EXPECT_EQ(inject.Sent().back().Destino.toStdString(), c.address) << c.name;
  }
}

TEST_F(IniQueueTest, BothLetterCasesOfTheExtensionAreSentAndSubfoldersIgnored) {
  Drop(QStringLiteral("a.ini"), "DESTINO=1");
  Drop(QStringLiteral("B.INI"), "DESTINO=2");
  ASSERT_TRUE(QDir(inbox).mkdir(QStringLiteral("c.ini")));
  const QStringList lines = Cycle();
  EXPECT_EQ(lines.value(0), "I:2 arquivo(s) INI encontrado(s).");
  // Each of the two files gets a pause line and a sent line, plus the count line: five lines.
  EXPECT_EQ(lines.count("I:Aguardando 1s (anti-ban)..."), 2);
  EXPECT_TRUE(lines.contains("I:INI enviado → 1 (a.ini)"));
  EXPECT_TRUE(lines.contains("I:INI enviado → 2 (B.INI)"));
  EXPECT_EQ(lines.size(), 5);
  EXPECT_TRUE(Files().isEmpty());
  EXPECT_TRUE(QFileInfo(inbox + QStringLiteral("/c.ini")).isDir());
}

TEST_F(IniQueueTest, AttachmentIsSentFromItsPathWhenItExists) {
  const QString pdf = folder + QStringLiteral("boleto.pdf");
  QFile f(pdf);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("%PDF");
  f.close();
  Drop(QStringLiteral("a.ini"), ("DESTINO=1\nTEXTO=segue\nARQUIVO=" + pdf).toUtf8());
  // An ARQUIVO naming a missing file does not reject the message; it is sent without an
  // attachment.
  Drop(QStringLiteral("b.ini"), ("DESTINO=2\nARQUIVO=" + folder + "naoexiste.pdf").toUtf8());
  Cycle();
  auto sent = inject.Sent();
  ASSERT_EQ(sent.size(), 2u);
  std::sort(sent.begin(), sent.end(), [](auto& a, auto& b) { return a.Destino < b.Destino; });
  EXPECT_EQ(sent[0].File, pdf);
  EXPECT_EQ(sent[0].Texto, "segue");
  EXPECT_TRUE(sent[1].File.isEmpty());
  // The attachment is sent from its own path and left in place; only the message files are
  // deleted.
  EXPECT_TRUE(QFile::exists(pdf));
  EXPECT_TRUE(Files().isEmpty());
}

struct RejectCase {
  const char* name;
  QByteArray content;
};

class IniRejected : public IniQueueTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(IniRejected, FileWithoutUsableDestinoStaysAndIsReportedEveryCycle) {
  // The content has no usable DESTINO: the key is spoiled by a blank or indentation, the value has
  // no digits, or the key is absent. The file is neither sent nor deleted, and the same two lines
  // come back every cycle.
  Drop(QStringLiteral("r.ini"), GetParam().content);
  const QStringList expected{"I:1 arquivo(s) INI encontrado(s).",
                             "E:Arquivo INI sem DESTINO válido: r.ini"};
  EXPECT_EQ(Cycle(), expected);
  EXPECT_EQ(Cycle(), expected);
  EXPECT_TRUE(waiter->WaitsMs().empty());  // no pause for a rejected file
  EXPECT_EQ(Files(), QStringList{"r.ini"});
}

INSTANTIATE_TEST_SUITE_P(
    Files, IniRejected,
    ::testing::Values(RejectCase{"blank_before_equals", "DESTINO =5511999998888\nTEXTO=x"},
                      RejectCase{"indented", "  DESTINO=5511999998888"},
                      RejectCase{"no_digits", "DESTINO=abc"}, RejectCase{"missing", "TEXTO=x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IniQueueTest, FileStillBeingWrittenIsLeftForTheNextCycle) {
  const QString p = inbox + QStringLiteral("/w.ini");
  QFile producer(p);
  ASSERT_TRUE(producer.open(QIODevice::WriteOnly));
  // The writer stays open and the bytes are flushed, so the refusal comes from the open handle.
  // The message is logged as information and the file is sent whole once it is closed.
  producer.write("DESTINO=1\r\n");
  producer.flush();
  // Not an error: the producer is only not done yet.
  EXPECT_EQ(Cycle(), (QStringList{"I:1 arquivo(s) INI encontrado(s).",
                                  "I:Arquivo INI \"w.ini\": o arquivo ainda está sendo gravado "
                                  "por outro programa; fica para o próximo ciclo."}));
  producer.write("TEXTO=pronto\r\n");
  producer.close();
  Cycle();
  ASSERT_EQ(inject.Sent().size(), 1u);
  EXPECT_EQ(inject.Sent()[0].Texto, "pronto");
}

// A producer that opens, appends and closes its file several times: each piece leaves a
// file that looks whole. It is read only once it has been left alone for two seconds.
TEST_F(IniQueueTest, FileChangedLessThanTwoSecondsAgoWaits) {
  using namespace std::chrono_literals;
  const QString p = inbox + QStringLiteral("/passos.ini");
  const char* const pieces[] = {"[ENVIO]\r\nDESTINO=11900000001\r\n", "TEXTO=parte 1",
                                ", parte 2\r\n"};
  const QStringList waits{"I:1 arquivo(s) INI encontrado(s).",
                          "I:Arquivo INI \"passos.ini\" alterado há menos de 2 segundos; fica "
                          "para o próximo ciclo."};
  // The time of the last append, read from the file, as a system_clock point.
  std::chrono::system_clock::time_point modified;
  for (const char* piece : pieces) {
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(piece);
    f.close();
    modified = std::chrono::system_clock::from_time_t(0) +
               std::chrono::milliseconds(QFileInfo(p).lastModified().toMSecsSinceEpoch());
    // At the change, 1.9 s after it, and 1.9 s before it the file must wait: a clock behind the
    // file's time does not make the file old enough.
    for (auto after : {0ms, 1900ms, -1900ms}) {
      waiter->FixedNow = modified + after;
      EXPECT_EQ(Cycle(), waits);
    }
  }
  EXPECT_TRUE(inject.Sent().empty());
  // 2.1 s after the last append the file qualifies, and the three pieces go out as one text.
  waiter->FixedNow = modified + 2100ms;
  Cycle();
  ASSERT_EQ(inject.Sent().size(), 1u);
  EXPECT_EQ(inject.Sent()[0].Texto, "parte 1, parte 2");
  EXPECT_TRUE(Files().isEmpty());
}

struct ReplaceCase {
  const char* name;
  bool inPlace;  // rewritten through the same inode, or written aside and renamed over
};

class IniReplaced : public IniQueueTest, public ::testing::WithParamInterface<ReplaceCase> {};

// The producer writes a new message under the same name while the old one is in its pause:
// the old message goes, the new file stays and goes with the next cycle.
TEST_P(IniReplaced, FileReplacedDuringThePauseIsNotDeleted) {
  const QString p = Drop(QStringLiteral("cliente.ini"), "DESTINO=11900000001\nTEXTO=primeira");
  // Runs during the pause before the send and rewrites the file once, then clears itself so the
  // next cycle's pause does nothing.
  waiter->OnWait = [&](std::chrono::milliseconds) {
    const QString target = GetParam().inPlace ? p : p + QStringLiteral(".tmp");
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("DESTINO=11900000001\nTEXTO=segunda");
    f.close();
    if (!GetParam().inPlace) {
      // Renaming a new file over the old one replaces the file under the same name instead of
      // rewriting its content.
      ASSERT_EQ(
          std::rename(QFile::encodeName(target).constData(), QFile::encodeName(p).constData()), 0);
    }
    waiter->OnWait = nullptr;
  };
  EXPECT_EQ(Cycle(),
            (QStringList{"I:1 arquivo(s) INI encontrado(s).", "I:Aguardando 1s (anti-ban)...",
                         "I:INI enviado → 11900000001 (cliente.ini)",
                         "I:Arquivo INI \"cliente.ini\" foi substituído durante o envio; "
                         "a nova mensagem fica para o próximo ciclo."}));
  EXPECT_EQ(Files(), QStringList{"cliente.ini"});
  EXPECT_EQ(Cycle().value(2), "I:INI enviado → 11900000001 (cliente.ini)");
  const auto sent = inject.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Texto, "primeira");
  EXPECT_EQ(sent[1].Texto, "segunda");
  EXPECT_TRUE(Files().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Producers, IniReplaced,
                         ::testing::Values(ReplaceCase{"renamed_over", false},
                                           ReplaceCase{"rewritten_in_place", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IniQueueTest, SendThatRaisesKeepsTheFile) {
  // The injector refuses this address, so the send raises. The error is reported with the file
  // name and the file stays.
  inject.Recusar = {QStringLiteral("9") + QStringLiteral("@c.us")};
  Drop(QStringLiteral("a.ini"), "DESTINO=9");
  EXPECT_EQ(Cycle(),
            (QStringList{"I:1 arquivo(s) INI encontrado(s).", "I:Aguardando 1s (anti-ban)...",
                         "E:Erro ao processar INI \"a.ini\": Número recusado: 9@c.us"}));
  EXPECT_EQ(Files(), QStringList{"a.ini"});
}

// WhatsApp could not take a message: its file stays. One file's trouble holds no other back;
// two in a row are WhatsApp's, and the batch stops.
TEST_F(IniQueueTest, WhatsAppWithoutAnswerKeepsTheFileAndStopsOnlyWhenTheNextMeetsItToo) {
  struct TCase {
    const char* Name;
    std::set<QString> Unavailable;
    QStringList Left;
    bool Stopped;
  };
  const TCase cases[] = {
      {"both", {QStringLiteral("1@c.us"), QStringLiteral("2@c.us")}, {"a.ini", "b.ini"}, true},
      {"one", {QStringLiteral("1@c.us")}, {"a.ini"}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Sends to these addresses come back as unavailable. With both files affected, the second
    // failure in a row stops the batch. With only a.ini affected, b.ini still goes out and is
    // deleted.
    inject.Indisponivel = c.Unavailable;
    Drop(QStringLiteral("a.ini"), "DESTINO=1");
    Drop(QStringLiteral("b.ini"), "DESTINO=2");
    const QStringList lines = Cycle();
    EXPECT_EQ(size_t(lines.filter(QStringLiteral("E:Erro ao processar INI \"")).size()),
              c.Unavailable.size())
        << lines.join('\n').toStdString();
    EXPECT_EQ(lines.contains("E:WhatsApp indisponível: envio interrompido até o próximo ciclo."),
              c.Stopped)
        << lines.join('\n').toStdString();
    EXPECT_EQ(Files(), c.Left);
    // Leftover files are removed so the next case starts with an empty inbox.
    for (const QString& f : Files()) QFile::remove(inbox + QLatin1Char('/') + f);
  }
}

}  // namespace

namespace {

TEST_F(QueueTest, CountersFollowSendsFailuresErrorRowsAndTheDataSource) {
  inject.Recusar = {QStringLiteral("5511900000009@c.us")};
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"));
  // This row starts at 2 attempts and is refused again, so it reaches 3, is marked as error and is
  // reported through OnMarkedError. The next row with the same number is refused below the maximum
  // and stays pending.
  const int last = db->Insert(QStringLiteral("11900000009"), QStringLiteral("b"), {}, {}, 2);
  db->Insert(QStringLiteral("11900000009"), QStringLiteral("c"));
  db->Insert(QStringLiteral("11900000002"), QStringLiteral("d"));
  std::vector<std::pair<int, QString>> marked;
  queue->Stats().OnMarkedError = [&](int ID, const QString& Destino) {
    marked.emplace_back(ID, Destino);
  };

  Cycle();
  TDispatchStats::TSnapshot s = queue->Stats().Snapshot();
  // Two sent rows, two refusals, one error mark and one cycle; the refused row still under its
  // maximum is the only one pending.
  EXPECT_EQ(s.Enviadas, 2u);
  EXPECT_EQ(s.Falhas, 2u);
  EXPECT_EQ(s.MarcadasErro, 1u);
  EXPECT_EQ(s.Ciclos, 1u);
  EXPECT_EQ(s.Pendentes, 1);  // the refused row below its maximum
  EXPECT_TRUE(s.FonteConhecida && s.FonteOk);
  EXPECT_TRUE(s.UltimoEnvio.isValid());
  EXPECT_EQ(marked, (std::vector<std::pair<int, QString>>{{last, QStringLiteral("11900000009")}}));
  // A cycle that has just completed leaves no stall.
  EXPECT_EQ(queue->Stats().StalledMs(), 0);

  // A broken table leaves the send count unchanged, marks the source as failing with an error text
  // that names the table, and still counts the cycle.
  db->Exec(QStringLiteral("ALTER TABLE INTEGRACAO RENAME TO INTEGRACAO_OLD"));
  Cycle();
  s = queue->Stats().Snapshot();
  EXPECT_FALSE(s.FonteOk);
  EXPECT_TRUE(s.FonteErro.contains(QStringLiteral("INTEGRACAO"))) << s.FonteErro.toStdString();
  EXPECT_EQ(s.Ciclos, 2u);
  EXPECT_EQ(s.Enviadas, 2u);
}

}  // namespace
