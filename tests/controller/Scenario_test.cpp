// The whole path through the controller with the sandbox account: rows of INTEGRACAO in
// SQLite or PostgreSQL (KP_TEST_PG), or message files in a folder, up to the sandbox's
// record of what went out, with the console lines compared in order.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <memory>

#include "controller/SandboxControllerFixture.h"
#include "whatsapp/engine/SandboxInject.h"

using namespace kptest;

namespace {

// The address the sandbox is set to refuse. The rows below store it as "11900000009", and the 55
// that add55 prepends turns that into this value.
const QString kRecusado = QStringLiteral("5511900000009");

// Every scenario uses the sandbox with add55 on and kRecusado refused. Login is complete once the
// console shows the account number 5511900000000.
class ScenarioBase : public TSandboxControllerFixture {
 protected:
  void WriteConfig(const TBankConfig& bank, int cleanMode = 0, int maxRetries = 3) {
    TSandboxControllerFixture::WriteConfig(bank, cleanMode, maxRetries, true, kRecusado);
  }
  void StartConnected() {
    TSandboxControllerFixture::StartConnected(QStringLiteral("I:WhatsApp autenticado: 5511900000000"));
  }
  // Null unless the engine is the sandbox. StartConnected asserts the engine name, so after it
  // this cast holds.
  TSandboxInject* Sandbox() { return dynamic_cast<TSandboxInject*>(inject.get()); }
};

// ---- rows of INTEGRACAO ----

struct TBackend {
  const char* name;
};

class TableScenario : public ScenarioBase, public ::testing::WithParamInterface<TBackend> {
 protected:
  void SetUp() override {
    ScenarioBase::SetUp();
    // The PG run keeps a function that raises 'disco cheio'. BlockStatusUpdates attaches it as a
    // trigger. CREATE OR REPLACE lets later runs reuse it on the same server.
    if (std::string(GetParam().name) == "PG") {
      db = ServerIntegracao(QStringLiteral("PG"), bank);
      if (!db) return;
      db->Exec(QStringLiteral(
          "CREATE OR REPLACE FUNCTION kp_bloqueia() RETURNS trigger AS $$ BEGIN "
          "RAISE EXCEPTION 'disco cheio'; END $$ LANGUAGE plpgsql"));
    } else {
      // The SQLite run gets its own database file in the test's temporary folder.
      bank = SqliteBank(folder + QStringLiteral("integ.db"));
      db = SqliteIntegracao(bank.Database);
    }
  }
  // The base resets the component and the controller first, so no cycle can still be using the
  // test database when it closes.
  void TearDown() override {
    ScenarioBase::TearDown();
    db.reset();
  }
  // Makes every UPDATE of STATUS fail with 'disco cheio' while sends still go out. PostgreSQL's
  // DROP TRIGGER needs the table name; SQLite's does not take one.
  void BlockStatusUpdates(bool block) {
    const bool pg = bank.DriverID == "PG";
    if (!block)
      db->Exec(QStringLiteral("DROP TRIGGER sem_status") + (pg ? " ON INTEGRACAO" : ""));
    else if (pg)
      db->Exec(QStringLiteral("CREATE TRIGGER sem_status BEFORE UPDATE OF STATUS ON INTEGRACAO "
                              "FOR EACH ROW EXECUTE FUNCTION kp_bloqueia()"));
    else
      db->Exec(QStringLiteral("CREATE TRIGGER sem_status BEFORE UPDATE OF STATUS ON INTEGRACAO "
                              "BEGIN SELECT RAISE(ABORT, 'disco cheio'); END"));
  }

  TBankConfig bank;
  std::unique_ptr<TTestDb> db;
};

TEST_P(TableScenario, TextRowsGoOutAndAreMarkedSent) {
  WriteConfig(bank);
  StartConnected();
  const int a = db->Insert(QStringLiteral("(11) 98888-0001"), QStringLiteral("Olá, Ana!\r\nAté."));
  const int b = db->Insert(QStringLiteral("11988880002"), QStringLiteral("Oi"));
  EXPECT_EQ(Cycle(), (QStringList{"I:2 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                                  QStringLiteral("I:[ID %1] Mensagem enviada → (11) 98888-0001").arg(a),
                                  "I:Aguardando 1s (anti-ban)...",
                                  QStringLiteral("I:[ID %1] Mensagem enviada → 11988880002").arg(b)}));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["destino"].toString(), Address("5511988880001"));
  EXPECT_EQ(sent[0]["texto"].toString(), QString::fromUtf8("Olá, Ana!\r\nAté."));
  EXPECT_EQ(sent[1]["destino"].toString(), Address("5511988880002"));
  for (int id : {a, b}) {
    EXPECT_EQ(db->Row(id)->Status, 1);
    EXPECT_EQ(db->Row(id)->Tentativas, 1);
    EXPECT_TRUE(db->Row(id)->HasDate);
  }
  EXPECT_TRUE(Cycle().isEmpty());
  EXPECT_EQ(Sent().size(), 2u);
}

// Clean mode 1 deletes the row once it is sent. The attachment is named after the last part of the
// Windows path, "boleto 123.pdf". It holds 9 header bytes plus 2000 pattern bytes, so the sandbox
// must report 2009 bytes and the matching hash.
TEST_P(TableScenario, AttachmentIsStagedForTheSendAndRemovedAfterwards) {
  WriteConfig(bank, 1);
  StartConnected();
  QByteArray pdf("%PDF-1.4\n");
  for (int i = 0; i < 2000; ++i) pdf.append(char(i % 251));
  const int id = db->Insert(QStringLiteral("11988880001"), QStringLiteral("Seu boleto"),
                            QStringLiteral("C:\\Boletos\\boleto 123.pdf"), pdf);
  EXPECT_EQ(Cycle(), (QStringList{"I:1 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                                  QStringLiteral("I:[ID %1] Mensagem enviada → 11988880001").arg(id)}));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The sandbox read the staged file while the send ran.
  EXPECT_EQ(sent[0]["arquivo"].toString(), "boleto 123.pdf");
  EXPECT_EQ(sent[0]["bytes"].toInt(), pdf.size());
  EXPECT_EQ(sent[0]["sha256"].toString(),
            QString::fromLatin1(QCryptographicHash::hash(pdf, QCryptographicHash::Sha256).toHex()));
  EXPECT_EQ(sent[0]["texto"].toString(), "Seu boleto");
  // The scripted waiter records two pauses: the 1000 ms the console announces and a 3000 ms one
  // that does not appear in the log.
  EXPECT_EQ(waiter->WaitsMs(), (std::vector<long long>{1000, 3000}));
  EXPECT_TRUE(QDir(folder + QStringLiteral("Anexos")).isEmpty());
  EXPECT_FALSE(db->Row(id).has_value());  // cmApagarImediato
}

// maxRetries is 3. Each cycle makes one attempt and logs the same three lines. The third cycle
// also marks the row as error (STATUS 2, three attempts), and after that the row is no longer
// pending.
TEST_P(TableScenario, RefusedSendIsRetriedUntilTheMaximum) {
  WriteConfig(bank);
  StartConnected();
  const int id = db->Insert(QStringLiteral("11900000009"), QStringLiteral("x"));
  const QStringList attempt{
      "I:1 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
      QStringLiteral("E:[ID %1] Erro ao enviar: Número recusado pelo sandbox: %2")
          .arg(id)
          .arg(Address(kRecusado))};
  EXPECT_EQ(Cycle(), attempt);
  EXPECT_EQ(Cycle(), attempt);
  EXPECT_EQ(Cycle(), attempt + QStringList{QStringLiteral(
                         "E:[ID %1] Máximo de tentativas atingido. Marcado como erro.")
                                              .arg(id)});
  EXPECT_EQ(db->Row(id)->Status, 2);
  EXPECT_EQ(db->Row(id)->Tentativas, 3);
  EXPECT_TRUE(Cycle().isEmpty());
  EXPECT_TRUE(Sent().empty());
}

TEST_P(TableScenario, SessionLostDuringThePause) {
  WriteConfig(bank);
  StartConnected();
  const int a = db->Insert(QStringLiteral("11988880001"), QStringLiteral("a"));
  const int b = db->Insert(QStringLiteral("11988880002"), QStringLiteral("b"));
  // Fires at the anti-ban pause, before the first send. It drops the session and waits until the
  // controller has seen the drop, so the cycle finds itself disconnected.
  waiter->OnWait = [&](std::chrono::milliseconds) {
    Sandbox()->SimulateConnectionDrop();
    WaitUntil([&] { return !c->IsWhatsAppAuthenticated(); });
  };
  // No attempt is counted for a row whose session was lost before its send.
  EXPECT_EQ(Cycle(), (QStringList{"I:2 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                                  "E:WhatsApp desconectado.",
                                  "E:WhatsApp desconectado durante processamento."}));
  EXPECT_EQ(db->Row(a)->Status, 0);
  EXPECT_EQ(db->Row(a)->Tentativas, 0);
  EXPECT_EQ(db->Row(b)->Tentativas, 0);
  EXPECT_TRUE(Sent().empty());
}

// When a send succeeds but its status update fails, it is kept in enviadas-pendentes.journal.
// Later cycles report it without resending. Once updates work again, the journal entry becomes the
// database record and the journal file is removed.
TEST_P(TableScenario, SentRowWhoseUpdateFailsIsRecordedLaterAndNeverResent) {
  WriteConfig(bank);
  StartConnected();
  const int id = db->Insert(QStringLiteral("11988880001"), QStringLiteral("uma vez só"));
  BlockStatusUpdates(true);
  QStringList lines = Cycle();
  ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
  EXPECT_EQ(lines[2], QStringLiteral("I:[ID %1] Mensagem enviada → 11988880001").arg(id));
  EXPECT_TRUE(lines[3].startsWith(
      QStringLiteral("E:[ID %1] Mensagem enviada, mas o registro no banco falhou: ").arg(id)));
  EXPECT_TRUE(lines[3].contains("disco cheio"));

  // With updates still blocked, the second cycle logs only the unrecorded send: no pending count
  // and no new send.
  lines = Cycle();
  ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].startsWith(
      QStringLiteral("E:[ID %1] Mensagem já enviada ainda sem registro no banco: ").arg(id)));

  BlockStatusUpdates(false);
  EXPECT_EQ(Cycle(), QStringList{QStringLiteral(
                         "I:[ID %1] Envio anterior registrado no banco (sem reenvio).")
                                     .arg(id)});
  EXPECT_EQ(db->Row(id)->Status, 1);
  EXPECT_TRUE(Cycle().isEmpty());
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_FALSE(QFile::exists(folder + QStringLiteral("enviadas-pendentes.journal")));
}

#ifdef KP_SCENARIO_PG
// A PG build runs only the table scenarios against the server. Otherwise they run on SQLite, and
// the message-folder test is built too.
INSTANTIATE_TEST_SUITE_P(Server, TableScenario, ::testing::Values(TBackend{"PG"}),
                         [](const auto& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(File, TableScenario, ::testing::Values(TBackend{"SQLITE"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- message files in a folder ----

TEST_F(ScenarioBase, MixedMessageFiles) {
  const QString inbox = folder + QStringLiteral("entrada");
  ASSERT_TRUE(QDir().mkpath(inbox));
  // With the INI driver, Database is the folder scanned for message files.
  TBankConfig bank = TBankConfig::DefaultForDriver(QStringLiteral("INI"));
  bank.Database = inbox;
  WriteConfig(bank);
  StartConnected();
  auto drop = [&](const char* name, const QByteArray& content) {
    QFile f(inbox + QLatin1Char('/') + QLatin1String(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
  };
  // Upper-case .INI still counts, so four files are found. ignorado.txt is skipped for its
  // extension. "DESTINO =" (space before '=') gives no valid destination. recusado.ini has no
  // section and bare LF endings, yet it is still read and reaches the refused send.
  drop("EXEMPLO_TESTE.INI",
       "[ENVIO]\r\nDESTINO=5511999998888\r\nTEXTO=Mensagem de Teste Gerada pelo Parvolta\r\n"
       "ARQUIVO=\r\n");
  drop("sem_destino.ini", "[ENVIO]\r\nDESTINO =5511999998888\r\nTEXTO=x\r\n");
  drop("recusado.ini", "DESTINO=11900000009\nTEXTO=y\n");
  drop("ignorado.txt", "DESTINO=11900000001\n");
  // Left open for writing during the cycle, so the file counts as still being written and is left
  // for the next cycle.
  QFile producer(inbox + QStringLiteral("/gravando.ini"));
  ASSERT_TRUE(producer.open(QIODevice::WriteOnly));
  producer.write("DESTINO=11900000002\r\n");
  producer.flush();

  const QStringList lines = Cycle();
  EXPECT_EQ(lines.value(0), "I:4 arquivo(s) INI encontrado(s).");
  // Only the count line has a fixed place, so the other lines are compared sorted. The two pauses
  // belong to the two files that reached a send.
  QStringList rest = lines.mid(1);
  rest.sort();
  QStringList expected{
      "E:Arquivo INI sem DESTINO válido: sem_destino.ini",
      "I:Arquivo INI \"gravando.ini\": o arquivo ainda está sendo gravado por outro programa; "
      "fica para o próximo ciclo.",
      QStringLiteral("E:Erro ao processar INI \"recusado.ini\": Número recusado pelo sandbox: ") +
          Address(kRecusado),
      "I:Aguardando 1s (anti-ban)...", "I:Aguardando 1s (anti-ban)...",
      "I:INI enviado → 5511999998888 (EXEMPLO_TESTE.INI)"};
  expected.sort();
  EXPECT_EQ(rest, expected);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The sample already carries the country code: no second 55.
  EXPECT_EQ(sent[0]["destino"].toString(), Address("5511999998888"));
  EXPECT_EQ(sent[0]["texto"].toString(), "Mensagem de Teste Gerada pelo Parvolta");
  // Only the sent file is removed. The refused file, the file without DESTINO, the file still
  // being written and the non-INI file all stay.
  QStringList left = QDir(inbox).entryList(QDir::Files, QDir::Name);
  EXPECT_EQ(left, (QStringList{"gravando.ini", "ignorado.txt", "recusado.ini", "sem_destino.ini"}));
}
#endif

}  // namespace
