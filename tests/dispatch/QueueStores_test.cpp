// The queue's row cases, one body over two stores: SQLite here (test_message_queue) and,
// built with KP_QUEUE_SERVER, a test server server (test_message_queue_pg).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "dispatch/QueueFixture.h"

using namespace kptest;

namespace {

class QueueOnStore : public QueueTest {
 protected:
#ifdef KP_QUEUE_SERVER
  // Built with KP_QUEUE_SERVER, the fixture's table is opened on that test server instead, so
  // every case below runs unchanged against either store.
  void OpenTable() override { db = ServerIntegracao(QStringLiteral(KP_QUEUE_SERVER), bank); }
#endif
};

// One clean mode and whether a sent row must be gone afterwards. Among the instantiated modes only
// 1 deletes; 0 and 2 keep the row marked as sent.
struct ModeCase {
  int cleanMode;
  bool deleted;
};

class CleanModes : public QueueOnStore, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CleanModes, ThreeRowsAreSentInIdOrderAndRecordedByMode) {
  // The second argument, 3, is the retry maximum, as the retry-limit cases below read it.
  Configure(GetParam().cleanMode, 3, QString(), QString(), false);
  for (const char* d : {"+55 (11) 90000-0001", "11900000002", "11900000003"})
    db->Insert(QString::fromUtf8(d), QStringLiteral("oi"));
  // Rows go out in ID order, each after its own 1 s pause. The first line counts the pending rows
  // that were read.
  EXPECT_EQ(
      Cycle(),
      (QStringList{"I:3 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                   "I:[ID 1] Mensagem enviada → +55 (11) 90000-0001",
                   "I:Aguardando 1s (anti-ban)...", "I:[ID 2] Mensagem enviada → 11900000002",
                   "I:Aguardando 1s (anti-ban)...", "I:[ID 3] Mensagem enviada → 11900000003"}));
  const auto sent = inject.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Destino, QStringLiteral("5511900000001") + QStringLiteral("@c.us"));
  EXPECT_EQ(waiter->WaitsMs(), (std::vector<long long>{1000, 1000, 1000}));
  for (int id = 1; id <= 3; ++id) {
    const auto row = db->Row(id);
    if (GetParam().deleted) {
      EXPECT_FALSE(row.has_value());
    } else {
      ASSERT_TRUE(row.has_value());
      // A kept row shows status 1, one attempt, and both processing date and time filled in.
      EXPECT_EQ(row->Status, 1);
      EXPECT_EQ(row->Tentativas, 1);
      EXPECT_TRUE(row->HasDate && row->HasTime);
    }
  }
  // A finished cycle leaves no journal of pending sends in the folder.
  EXPECT_FALSE(QFile::exists(folder + QStringLiteral("enviadas-pendentes.journal")));
  EXPECT_TRUE(Cycle().isEmpty());  // nothing is sent twice
}

INSTANTIATE_TEST_SUITE_P(Modes, CleanModes,
                         ::testing::Values(ModeCase{0, false}, ModeCase{1, true},
                                           ModeCase{2, false}));

// An unknown mode is reported as the cycle's first line, but the row is still sent and kept, as
// mode 0 keeps it. The next cycle has nothing pending and logs nothing.
TEST_F(QueueOnStore, UnknownCleanModeIsReportedAndKeepsHistory) {
  Configure(7, 3);
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("oi"));
  const QStringList lines = Cycle();
  // The four lines are the error, the count, the pause and the sent line.
  ASSERT_EQ(lines.size(), 4);
  EXPECT_TRUE(lines[0].startsWith("E:CleanMode 7 desconhecido")) << lines[0].toStdString();
  EXPECT_EQ(lines[3], "I:[ID 1] Mensagem enviada → 11900000001");
  EXPECT_EQ(db->Row(1)->Status, 1);
  EXPECT_TRUE(Cycle().isEmpty());
  EXPECT_EQ(inject.Sent().size(), 1u);
}

TEST_F(QueueOnStore, FailingSendIsTriedUntilTheMaximumThenMarkedAsError) {
  inject.Recusar = {QStringLiteral("5511900000009@c.us")};
  db->Insert(QStringLiteral("11900000009"), QStringLiteral("x"));
  // This is the same number, inserted at 2 attempts, so one more failure reaches the maximum of 3
  // within the first cycle.
  const int late = db->Insert(QStringLiteral("11900000009"), QStringLiteral("y"), {}, {}, 2);
  const QString err = "E:[ID %1] Erro ao enviar: Número recusado: 5511900000009@c.us";
  const QString max = "E:[ID %1] Máximo de tentativas atingido. Marcado como erro.";
  // Row 1 goes from 0 to 1 attempt and stays pending at status 0. The later row goes from 2 to 3
  // attempts and is marked status 2 in the same cycle, so its error line is followed by the
  // maximum line.
  EXPECT_EQ(Cycle(), (QStringList{"I:2 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                                  err.arg(1), "I:Aguardando 1s (anti-ban)...", err.arg(late),
                                  max.arg(late)}));
  EXPECT_EQ(db->Row(late)->Status, 2);
  EXPECT_EQ(db->Row(late)->Tentativas, 3);
  // Only row 1 is read again and goes from 1 to 2 attempts, still pending. The third cycle takes
  // it to 3 and marks it as an error.
  EXPECT_EQ(Cycle(), (QStringList{"I:1 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                                  err.arg(1)}));
  EXPECT_EQ(db->Row(1)->Status, 0);
  EXPECT_EQ(Cycle(), (QStringList{"I:1 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                                  err.arg(1), max.arg(1)}));
  EXPECT_EQ(db->Row(1)->Status, 2);
  EXPECT_EQ(db->Row(1)->Tentativas, 3);
  EXPECT_TRUE(Cycle().isEmpty());
}

// WhatsApp could not take a row (its lookup failed or hung): the next row tells whose trouble
// it is. Answered for the next row (sent or refused), it was the row's own and counts, up to
// its error state; met by the next row too, it is WhatsApp's: the batch stops and both
// attempts are given back, even on a row's last one. With no row after it, the row waits.
struct TJudgedCase {
  // Used as the test name suffix and printed by PrintTo.
  const char* Name;
  const char* Second;  // the next row's number: "" none, else 11900000001 (sent),
                       // 11900000008 (no answer either) or 11900000007 (refused)
  int FirstStatus, FirstTentativas;  // the first row (on its last attempt) afterwards
  bool Stopped;                      // the batch stopped: a third row was not tried
};
// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const TJudgedCase& c, std::ostream* os) { *os << c.Name; }

class JudgedByTheNextRow : public QueueOnStore,
                          public ::testing::WithParamInterface<TJudgedCase> {};

TEST_P(JudgedByTheNextRow, TemporaryFailure) {
  const TJudgedCase& c = GetParam();
  // Numbers ending in 9 and 8 throw the unavailable error and 7 the definite refusal, so the
  // second row's number picks the verdict.
  inject.Indisponivel = {QStringLiteral("5511900000009@c.us"),
                         QStringLiteral("5511900000008@c.us")};
  inject.Recusar = {QStringLiteral("5511900000007@c.us")};
  // Inserted at 2 attempts, so a counted failure puts this row at 3 and into status 2.
  const int first = db->Insert(QStringLiteral("11900000009"), QStringLiteral("x"), {}, {}, 2);
  // With Second empty neither further row is inserted, and 0 stands for no row, which skips the
  // third-row checks below.
  const int second = *c.Second ? db->Insert(QString::fromLatin1(c.Second), QStringLiteral("y")) : 0;
  const int third = *c.Second ? db->Insert(QStringLiteral("11900000002"), QStringLiteral("z")) : 0;

  const QStringList lines = Cycle();
  // value() yields an empty string past the end, so a short log fails the comparison instead of
  // indexing out of range.
  EXPECT_EQ(lines.value(2), QStringLiteral("E:[ID %1] Sem resposta para 5511900000009@c.us").arg(first));
  // The verdict line appears exactly in the cases where the failure is counted against the first
  // row.
  EXPECT_EQ(lines.contains(QStringLiteral("E:[ID %1] A falha é só desta mensagem: o WhatsApp "
                                          "atendeu a seguinte. Tentativa contada.")
                               .arg(first)),
            c.FirstStatus == 2)
      << lines.join('\n').toStdString();
  EXPECT_EQ(lines.contains("E:WhatsApp indisponível: envio interrompido até o próximo ciclo."),
            c.Stopped)
      << lines.join('\n').toStdString();
  EXPECT_EQ(db->Row(first)->Status, c.FirstStatus);
  EXPECT_EQ(db->Row(first)->Tentativas, c.FirstTentativas);
  if (third) {
    // When the batch stops, the third row is never tried and keeps 0 attempts; otherwise it is
    // sent once.
    EXPECT_EQ(db->Row(third)->Status, c.Stopped ? 0 : 1);
    EXPECT_EQ(db->Row(third)->Tentativas, c.Stopped ? 0 : 1);
  }
  if (c.Stopped) {
    // WhatsApp's trouble costs no row an attempt; once it answers, everything goes out.
    EXPECT_EQ(db->Row(second)->Tentativas, 0);
    // With WhatsApp answering again, one cycle sends all three rows, including the first, whose
    // last attempt was given back.
    inject.Indisponivel.clear();
    Cycle();
    EXPECT_EQ(db->Row(first)->Status, 1);
    EXPECT_EQ(db->Row(second)->Status, 1);
    EXPECT_EQ(db->Row(third)->Status, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, JudgedByTheNextRow,
    ::testing::Values(TJudgedCase{"next_sent", "11900000001", 2, 3, false},
                      TJudgedCase{"next_refused", "11900000007", 2, 3, false},
                      TJudgedCase{"next_without_answer_too", "11900000008", 0, 2, true},
                      TJudgedCase{"no_next_row", "", 0, 2, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// A maximum of zero or below reads no rows at all: there is no count line and no send.
TEST_F(QueueOnStore, NoRowIsReadWithMaxRetriesZeroOrBelow) {
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("x"));
  for (int max : {0, -1}) {
    Configure(0, max);
    EXPECT_TRUE(Cycle().isEmpty());
  }
  EXPECT_TRUE(inject.Sent().empty());
}

TEST_F(QueueOnStore, AttachmentIsStagedForTheSendAndRemovedAfterTheWait) {
  const QByteArray pdf("%PDF-1.4 boleto");
  // The stored name carries a backslash folder, yet the file is staged as Anexos/boleto.pdf.
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("segue"),
             QStringLiteral("docs\\boleto.pdf"), pdf);
  const QString staged = folder + QStringLiteral("Anexos/boleto.pdf");
  bool presentDuringWait = false;
  // The hook runs inside each pause. The 3000 ms one follows the attachment send, so this records
  // whether the staged file still exists during it.
  waiter->OnWait = [&](std::chrono::milliseconds d) {
    if (d.count() == 3000) presentDuringWait = QFile::exists(staged);
  };
  EXPECT_EQ(Cycle(), (QStringList{"I:1 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                                  "I:[ID 1] Mensagem enviada → 11900000001"}));
  const auto sent = inject.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].File, staged);
  EXPECT_TRUE(sent[0].FileExisted);
  EXPECT_EQ(sent[0].FileBytes, pdf);
  EXPECT_EQ(sent[0].Texto, "segue");
  // A text send has only the 1000 ms pause; the file adds the 3000 ms pause, after which the
  // staged file is gone.
  EXPECT_EQ(waiter->WaitsMs(), (std::vector<long long>{1000, 3000}));
  EXPECT_TRUE(presentDuringWait);
  EXPECT_FALSE(QFile::exists(staged));
}

TEST_F(QueueOnStore, FailedAttachmentSendStillRemovesTheStagedFile) {
  inject.Recusar = {QStringLiteral("5511900000009@c.us")};
  db->Insert(QStringLiteral("11900000009"), QStringLiteral("a"), QStringLiteral("a.pdf"),
             QByteArray("1"));
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("b"), QStringLiteral("b.pdf"),
             QByteArray("2"));
  const QStringList lines = Cycle();
  // The five lines are the count, a pause, the refusal, a pause and the sent line.
  ASSERT_EQ(lines.size(), 5) << lines.join('\n').toStdString();
  EXPECT_EQ(lines[2], "E:[ID 1] Erro ao enviar: Número recusado: 5511900000009@c.us");
  EXPECT_EQ(lines[4], "I:[ID 2] Mensagem enviada → 11900000001");
  // The refused row still gets the 3000 ms pause after its attachment attempt, and its staged file
  // is removed just like the sent one.
  EXPECT_EQ(waiter->WaitsMs(), (std::vector<long long>{1000, 3000, 1000, 3000}));
  EXPECT_TRUE(QDir(folder + QStringLiteral("Anexos")).isEmpty());
}

// Too large for WhatsApp: the row's own error before anything is staged or sent; the next
// row, at the limit, goes.
TEST_F(QueueOnStore, AttachmentAboveTheLimitFailsBeforeAnythingIsSent) {
  // Rewrites Config.ini with the dispatch keys plus AnexoMaxMB=2. InvalidateCache is called after
  // the rewrite and before the cycle.
  TConfigIni::Dispatch(bank.DriverID, bank.Database, 0, 3, true)
      .Banco(bank)
      .Set(QStringLiteral("WhatsApp"), QStringLiteral("AnexoMaxMB"), "2")
      .WriteIn(folder);
  cfg->InvalidateCache();
  // 3 * 1024 * 1024 bytes is reported as 3.0 MB against the 2 MB limit. The next row's 2 * 1024 *
  // 1024 bytes sits exactly at the limit and is sent, so the limit is inclusive.
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("grande"), QStringLiteral("grande.pdf"),
             QByteArray(3 * 1024 * 1024, 'x'));
  db->Insert(QStringLiteral("11900000002"), QStringLiteral("no limite"),
             QStringLiteral("limite.pdf"), QByteArray(2 * 1024 * 1024, 'y'));
  const QStringList lines = Cycle();
  EXPECT_TRUE(lines.contains(QStringLiteral(
      "E:[ID 1] Erro ao enviar: Anexo \"grande.pdf\" grande demais para o WhatsApp: 3.0 MB, o "
      "limite é 2 MB ([WhatsApp] AnexoMaxMB no Config.ini).")))
      << lines.join('\n').toStdString();
  const auto sent = inject.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].File, folder + QStringLiteral("Anexos/limite.pdf"));
  ASSERT_TRUE(db->Row(1));
  // The oversized row counts one attempt and stays pending at status 0.
  EXPECT_EQ(db->Row(1)->Status, 0);
  EXPECT_EQ(db->Row(1)->Tentativas, 1);
  EXPECT_TRUE(QDir(folder + QStringLiteral("Anexos")).isEmpty());
}

TEST_F(QueueOnStore, NameWithoutBytesOrBytesWithoutNameGoAsText) {
  // A default QByteArray is null and so is stored as NULL; QString() likewise gives a NULL name.
  // Both rows go as plain text, with only their 1000 ms pauses.
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"), QStringLiteral("a.pdf"),
             QByteArray());
  db->Insert(QStringLiteral("11900000002"), QStringLiteral("b"), QString(), QByteArray("xx"));
  Cycle();
  const auto sent = inject.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].File.isEmpty());
  EXPECT_TRUE(sent[1].File.isEmpty());
  EXPECT_EQ(waiter->WaitsMs(), (std::vector<long long>{1000, 1000}));
}

}  // namespace
