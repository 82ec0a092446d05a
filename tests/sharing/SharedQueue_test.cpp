// The dispatch of an instance among several, over SQLite with a messaging component double:
// a row it cannot send goes back to every instance, rows left handed over by an earlier run
// are settled from the journal or go to the operator, and the daily limit.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>

#include "data/Repository.Config.h"
#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "data/Repository.Migration.h"
#include "dispatch/QueueFixture.h"
#include "dispatch/SendJournal.h"
#include "dispatch/Service.FileAttachment.h"
#include "dispatch/Service.MessageQueue.h"
#include "whatsapp/Service.WhatsApp.h"

using namespace kptest;

namespace {

// The queue fixture of one instance (loja1) among several: the table migrated for sharing.
class SharedQueue : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    if (HasFatalFailure()) return;
    Configure(QString());
    TMigrationRunner(conn, true).RunAll();
  }

  QString JournalPath() const { return folder + QStringLiteral("enviadas-pendentes.journal"); }
  using QueueTest::Configure;
  // [Instancia] for loja1, with Extra lines.
  void Configure(const QString& Extra) {
    TConfigIni::Dispatch(QStringLiteral("SQLITE"), dbPath, 0, 3, false)
        .Raw(QStringLiteral("[Instancia]\r\nNome=loja1\r\n") + Extra)
        .WriteIn(folder);
    if (cfg) cfg->InvalidateCache();
  }
  QVariant Column(int ID, const char* Name) {
    return db->Scalar(QStringLiteral("SELECT %1 FROM INTEGRACAO WHERE ID = %2")
                          .arg(QString::fromLatin1(Name))
                          .arg(ID));
  }
  // A row held by Instancia in Estado, since long ago.
  void Hold(int ID, const char* Instancia, int Estado, int Tentativas) {
    db->Exec(QStringLiteral("UPDATE INTEGRACAO SET INSTANCIA = '%1', INSTANCIA_ESTADO = %2, "
                            "INSTANCIA_DESDE = 0, TENTATIVAS = %3 WHERE ID = %4")
                 .arg(QString::fromLatin1(Instancia))
                 .arg(Estado)
                 .arg(Tentativas)
                 .arg(ID));
  }
};

// Whatever stops the send of a claimed row, the row is free for every instance afterwards,
// with the attempt counted only when WhatsApp was really asked.
struct TGiveBack {
  const char* Name;
  int Tentativas;  // afterwards
};
class GivenBack : public SharedQueue, public ::testing::WithParamInterface<TGiveBack> {};

TEST_P(GivenBack, TheRowIsFreeForEveryInstance) {
  const QString name = QString::fromLatin1(GetParam().Name);
  const int id = db->Insert(QStringLiteral("11999990000"), QStringLiteral("x"));
  const QString address = QStringLiteral("11999990000@c.us");
  if (name == QLatin1String("refused")) inject.Recusar.insert(address);
  if (name == QLatin1String("unavailable")) inject.Indisponivel.insert(address);
  if (name == QLatin1String("session_lost_in_pause"))
    waiter->OnWait = [&](auto) { wa->HandleDisconnected(); };
  if (name == QLatin1String("shutdown_in_pause")) waiter->OnWait = [&](auto) { waiter->Stop(); };
  Cycle();
  EXPECT_TRUE(inject.Sent().empty());
  EXPECT_EQ(Column(id, "STATUS").toInt(), 0);
  EXPECT_EQ(Column(id, "TENTATIVAS").toInt(), GetParam().Tentativas);
  EXPECT_TRUE(Column(id, "INSTANCIA").isNull()) << Column(id, "INSTANCIA").toString().toStdString();
  EXPECT_EQ(Column(id, "INSTANCIA_ESTADO").toInt(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sharing, GivenBack,
                         ::testing::Values(TGiveBack{"refused", 1}, TGiveBack{"unavailable", 0},
                                           TGiveBack{"session_lost_in_pause", 0},
                                           TGiveBack{"shutdown_in_pause", 0}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Attempts another instance made while this one held the row still count: the last one
// marks the row as error although the batch read it with fewer.
TEST_F(SharedQueue, AttemptsOfOtherInstancesCountTowardsTheLimit) {
  const int id = db->Insert(QStringLiteral("11999990000"), QStringLiteral("x"), QString(), {}, 1);
  inject.Recusar.insert(QStringLiteral("11999990000@c.us"));
  waiter->OnWait = [&](auto) {
    db->Exec(QStringLiteral("UPDATE INTEGRACAO SET TENTATIVAS = 2 WHERE ID = %1").arg(id));
  };
  const QStringList lines = Cycle();
  EXPECT_TRUE(lines.contains(
      QStringLiteral("E:[ID %1] Máximo de tentativas atingido. Marcado como erro.").arg(id)))
      << lines.join('\n').toStdString();
  EXPECT_EQ(Column(id, "STATUS").toInt(), 2);
  EXPECT_EQ(Column(id, "TENTATIVAS").toInt(), 3);
}

// After a restart: a row this instance handed over and journaled is recorded without a
// second send; one it handed over without a journal line goes again, as after the crash of a
// single instance; another instance's row past IncertoSegundos goes to the operator.
TEST_F(SharedQueue, RowsHandedOverBeforeARestartAreSettledNeverSentBlindly) {
  Configure(QStringLiteral("IncertoSegundos=60\r\n"));
  for (int i = 1; i <= 4; ++i)
    db->Insert(QStringLiteral("1199999000%1").arg(i), QStringLiteral("m%1").arg(i));
  Hold(1, "loja1", 2, 1);
  Hold(2, "loja1", 2, 1);
  Hold(3, "loja2", 2, 1);
  TSendJournal(JournalPath())
      .Add({TMessageQueueService::SourceIdentityOf(cfg->LoadBankConfig()), 1,
            TSendJournal::joMarcarProcessado});

  const QStringList lines = Cycle();
  EXPECT_TRUE(
      lines.contains(QStringLiteral("I:[ID 1] Envio anterior registrado no banco (sem "
                                    "reenvio).")))
      << lines.join('\n').toStdString();
  EXPECT_TRUE(
      lines.contains(QStringLiteral("E:[ID 2] Envio interrompido antes da confirmação do "
                                    "WhatsApp; a mensagem volta para a fila.")));
  EXPECT_TRUE(lines.contains(QStringLiteral(
      "E:[ID 3] A instância \"loja2\" parou durante o envio e não voltou em 60 s: não se sabe se "
      "a mensagem saiu. Marcada com STATUS 3 para o operador verificar; não será reenviada.")));
  QStringList sent;
  for (const auto& s : inject.Sent()) sent << s.Texto;
  EXPECT_EQ(sent, (QStringList{"m2", "m4"}));
  EXPECT_EQ(Column(1, "STATUS").toInt(), 1);
  EXPECT_EQ(Column(2, "STATUS").toInt(), 1);
  EXPECT_EQ(Column(2, "TENTATIVAS").toInt(), 2);
  EXPECT_EQ(Column(3, "STATUS").toInt(), 3);
  EXPECT_EQ(Column(4, "INSTANCIA").toString(), QStringLiteral("loja1"));
  EXPECT_FALSE(QFile::exists(JournalPath()));
}

// Past its daily limit the instance sends nothing more that day and says so once, also
// after a restart; a count left from another day does not hold it back.
TEST_F(SharedQueue, DailyLimitStopsTheInstanceAndSaysSoOnce) {
  Configure(QStringLiteral("LimiteDiario=2\r\n"));
  for (int i = 1; i <= 5; ++i)
    db->Insert(QStringLiteral("1199999000%1").arg(i), QStringLiteral("m%1").arg(i));
  const QString limitLine = QStringLiteral(
      "I:Limite diário de 2 mensagem(ns) atingido pela instância \"loja1\"; as próximas "
      "mensagens ficam para as outras instâncias até amanhã.");
  EXPECT_EQ(Cycle().count(limitLine), 1);
  EXPECT_EQ(inject.Sent().size(), 2u);
  EXPECT_FALSE(Cycle().contains(limitLine));
  // A restart (a stopped queue stops its waiter: the new one gets its own).
  MakeQueue(std::make_shared<TScriptedWaiter>());
  EXPECT_EQ(Cycle().count(limitLine), 1);
  EXPECT_EQ(inject.Sent().size(), 2u);
  EXPECT_EQ(Column(3, "INSTANCIA_ESTADO").toInt(), 0);  // left for the others, unclaimed

  QFile count(folder + QStringLiteral("envios-do-dia.txt"));
  ASSERT_TRUE(count.open(QIODevice::WriteOnly));
  count.write(QDate::currentDate().addDays(-1).toString(Qt::ISODate).toLatin1() + " 2\n");
  count.close();
  MakeQueue(std::make_shared<TScriptedWaiter>());
  Cycle();
  EXPECT_EQ(inject.Sent().size(), 4u);
}

}  // namespace
