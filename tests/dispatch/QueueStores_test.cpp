// The queue's row cases, one body over two stores: SQLite here (test_message_queue) and,
// built with KP_QUEUE_PG, the PostgreSQL test server (test_message_queue_pg).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "dispatch/QueueFixture.h"

using namespace kptest;

namespace {

class QueueOnStore : public QueueTest {
 protected:
#ifdef KP_QUEUE_PG
  void OpenTable() override { db = ServerIntegracao(QStringLiteral("PG"), bank); }
#endif
};

struct ModeCase {
  int cleanMode;
  bool deleted;
};

class CleanModes : public QueueOnStore, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CleanModes, ThreeRowsAreSentInIdOrderAndRecordedByMode) {
  Configure(GetParam().cleanMode, 3, QString(), QString(), false);
  for (const char* d : {"+55 (11) 90000-0001", "11900000002", "11900000003"})
    db->Insert(QString::fromUtf8(d), QStringLiteral("oi"));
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
      EXPECT_EQ(row->Status, 1);
      EXPECT_EQ(row->Tentativas, 1);
      EXPECT_TRUE(row->HasDate && row->HasTime);
    }
  }
  EXPECT_FALSE(QFile::exists(folder + QStringLiteral("enviadas-pendentes.journal")));
  EXPECT_TRUE(Cycle().isEmpty());  // nothing is sent twice
}

INSTANTIATE_TEST_SUITE_P(Modes, CleanModes,
                         ::testing::Values(ModeCase{0, false}, ModeCase{1, true},
                                           ModeCase{2, false}));

TEST_F(QueueOnStore, UnknownCleanModeIsReportedAndKeepsHistory) {
  Configure(7, 3);
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("oi"));
  const QStringList lines = Cycle();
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
  const int late = db->Insert(QStringLiteral("11900000009"), QStringLiteral("y"), {}, {}, 2);
  const QString err = "E:[ID %1] Erro ao enviar: Número recusado: 5511900000009@c.us";
  const QString max = "E:[ID %1] Máximo de tentativas atingido. Marcado como erro.";
  EXPECT_EQ(Cycle(), (QStringList{"I:2 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                                  err.arg(1), "I:Aguardando 1s (anti-ban)...", err.arg(late),
                                  max.arg(late)}));
  EXPECT_EQ(db->Row(late)->Status, 2);
  EXPECT_EQ(db->Row(late)->Tentativas, 3);
  EXPECT_EQ(Cycle(), (QStringList{"I:1 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                                  err.arg(1)}));
  EXPECT_EQ(db->Row(1)->Status, 0);
  EXPECT_EQ(Cycle(), (QStringList{"I:1 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                                  err.arg(1), max.arg(1)}));
  EXPECT_EQ(db->Row(1)->Status, 2);
  EXPECT_EQ(db->Row(1)->Tentativas, 3);
  EXPECT_TRUE(Cycle().isEmpty());
}

// WhatsApp could not answer for the number: not the row's fault. The batch stops, the attempt
// is given back (even on the row's last one) and the row goes again later.
TEST_F(QueueOnStore, WhatsAppWithoutAnswerStopsTheBatchAndGivesTheAttemptBack) {
  inject.Indisponivel = {QStringLiteral("5511900000009@c.us")};
  const int last = db->Insert(QStringLiteral("11900000009"), QStringLiteral("x"), {}, {}, 2);
  const int next = db->Insert(QStringLiteral("11900000001"), QStringLiteral("y"));
  EXPECT_EQ(Cycle(),
            (QStringList{"I:2 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                         QStringLiteral("E:[ID %1] Sem resposta para 5511900000009@c.us").arg(last),
                         "E:WhatsApp indisponível: envio interrompido até o próximo ciclo."}));
  EXPECT_EQ(db->Row(last)->Status, 0);
  EXPECT_EQ(db->Row(last)->Tentativas, 2);
  EXPECT_EQ(db->Row(next)->Tentativas, 0);
  EXPECT_TRUE(inject.Sent().empty());

  inject.Indisponivel.clear();
  Cycle();
  EXPECT_EQ(db->Row(last)->Status, 1);
  EXPECT_EQ(db->Row(next)->Status, 1);
}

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
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("segue"),
             QStringLiteral("docs\\boleto.pdf"), pdf);
  const QString staged = folder + QStringLiteral("Anexos/boleto.pdf");
  bool presentDuringWait = false;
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
  ASSERT_EQ(lines.size(), 5) << lines.join('\n').toStdString();
  EXPECT_EQ(lines[2], "E:[ID 1] Erro ao enviar: Número recusado: 5511900000009@c.us");
  EXPECT_EQ(lines[4], "I:[ID 2] Mensagem enviada → 11900000001");
  EXPECT_EQ(waiter->WaitsMs(), (std::vector<long long>{1000, 3000, 1000, 3000}));
  EXPECT_TRUE(QDir(folder + QStringLiteral("Anexos")).isEmpty());
}

TEST_F(QueueOnStore, NameWithoutBytesOrBytesWithoutNameGoAsText) {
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
