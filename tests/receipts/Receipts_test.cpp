// Receipts and replies on every SQL engine present (SQLite always; the servers of
// scripts/start-test-databases when their variables are set), through the real controller
// and the sandbox account: the row learns its WhatsApp id, its delivery state and times; a
// receipt that comes while the server is down waits in a file, over a restart too.

#include <QDir>
#include <QSqlQuery>
#include <QSqlRecord>

#include "controller/SandboxControllerFixture.h"
#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "data/Repository.Migration.h"
#include "dispatch/Service.Receipts.h"

using namespace kptest;

namespace {

// Columns another migration (or a person) may have added before ours runs.
const char* kForeignColumns = ", INSTANCIA VARCHAR(40), ID_WHATSAPP VARCHAR(128)";

struct TRowReceipt {
  QString Id;
  QVariant Estado;
  QVariant Entrega;
  QVariant Leitura;
};

class Receipts : public TSandboxControllerFixture,
                 public ::testing::WithParamInterface<TServerStore> {
 protected:
  void SetUp() override {
    TSandboxControllerFixture::SetUp();
    engine = GetParam();
    const auto address = RequireStore(engine, folder);
    if (!address) return;  // skipped, or a fatal failure under CI
    bank = *address;
    OpenTestDb();
    for (const char* t : {"INTEGRACAO", "INTEGRACAO_RESPOSTAS", "PARVOLTA_MIGRATIONS"})
      db->TryExec(QStringLiteral("DROP TABLE %1").arg(QLatin1String(t)));  // may not be there
  }
  void TearDown() override {
    if (stopped) ServerCtl(engine, "start");
    TSandboxControllerFixture::TearDown();
    db.reset();
  }
  void OpenTestDb() {
    db.reset();
    db = OpenStore(engine, bank);
  }
  void CreateTable(const char* extra = "") {
    db->Exec(IntegracaoDdl(QLatin1String(engine.driver), QLatin1String(extra)));
  }
  // Config.ini for the sandbox; entregueMs / lidaMs: its receipt delays (negative: never).
  void Configure(int entregueMs, int lidaMs, const QString& extra = QString()) {
    WriteConfig(bank);
    QFile f(folder + QStringLiteral("Config.ini"));
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(QStringLiteral("SandboxEntregueMs=%1\r\nSandboxLidaMs=%2\r\n%3")
                .arg(entregueMs)
                .arg(lidaMs)
                .arg(extra)
                .toUtf8());
  }
  TRowReceipt Receipt(int id) {
    QSqlQuery q(db->Db());
    q.prepare(
        QStringLiteral("SELECT ID_WHATSAPP, STATUS_ENTREGA, DATA_ENTREGA, DATA_LEITURA FROM "
                       "INTEGRACAO WHERE ID = :id"));
    q.bindValue(QStringLiteral(":id"), id);
    if (!q.exec() || !q.next()) {
      ADD_FAILURE() << "row " << id << ": " << q.lastError().text().toStdString();
      return {};
    }
    return {q.value(0).toString(), q.value(1), q.value(2), q.value(3)};
  }
  int Estado(int id) {
    const QVariant v = Receipt(id).Estado;
    return v.isNull() ? -99 : v.toInt();
  }
  QString SentId(size_t i) {
    const auto sent = Sent();
    return i < sent.size() ? sent[i].value(QStringLiteral("id")).toString() : QString();
  }
  int Count(const QString& sql) {
    QSqlQuery q(db->Db());
    if (!q.exec(sql) || !q.next()) {
      ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
      return -1;
    }
    return q.value(0).toInt();
  }
  // Logged in, with receipts and incoming messages wired to the controller as the window
  // and the service wire them.
  void Start() {
    StartConnected();
    TMainController* ctl = c.get();
    inject->OnAck = [ctl](const QString& Id, int Ack) { ctl->HandleInjectAck(Id, Ack); };
    inject->OnIncoming = [ctl](const TIncomingMessage& M) { ctl->HandleInjectIncoming(M); };
  }
  // One dispatch cycle that sends the single pending row; the id WhatsApp gave it.
  QString SendPending() {
    Cycle();
    EXPECT_EQ(Sent().size(), 1u);
    return SentId(0);
  }
  // The controller and the component go away as at the end of the program.
  void Restart() {
    inject.reset();
    c.reset();
  }

  TServerStore engine{};
  TBankConfig bank;
  std::unique_ptr<TTestDb> db;
  bool stopped = false;
};

// Our migration on a table that already holds columns of others (one of them ours): it adds
// only what is missing, records its version once, and the producer's own INSERT of the
// original columns goes on working and is sent.
TEST_P(Receipts, MigrationRunsOnceBesideOtherColumnsAndTheProducerKeepsWorking) {
  CreateTable(kForeignColumns);
  Configure(-1, -1);
  Start();
  QString error;
  ASSERT_TRUE(c->TryConnectDB(error)) << error.toStdString();  // a second run: nothing to do
  EXPECT_EQ(Count(QStringLiteral("SELECT COUNT(*) FROM PARVOLTA_MIGRATIONS WHERE VERSION = 2")), 1);
  EXPECT_EQ(Count(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO_RESPOSTAS")), 0);
  QSqlQuery cols(db->Db());
  ASSERT_TRUE(cols.exec(QStringLiteral("SELECT * FROM INTEGRACAO WHERE 1 = 0")));
  for (const char* col :
       {"INSTANCIA", "ID_WHATSAPP", "STATUS_ENTREGA", "DATA_ENTREGA", "DATA_LEITURA"})
    EXPECT_GE(cols.record().indexOf(QLatin1String(col)), 0) << col;

  const int id = db->Insert(QStringLiteral("11988887777"), QStringLiteral("boleto"));
  Cycle();
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(db->Row(id)->Status, 1);
  EXPECT_EQ(Receipt(id).Id, SentId(0));
  // The sandbox's server ack comes at once, possibly before the row is marked.
  EXPECT_TRUE(WaitUntil([&] { return Estado(id) == eeEnviada; }, 30)) << Estado(id);
}

// Delivered, then read, as the sandbox reports them: the row shows each in turn with its time.
TEST_P(Receipts, DeliveredThenReadReachTheRow) {
  CreateTable();
  Configure(200, 1500);
  Start();
  const int id = db->Insert(QStringLiteral("11988887777"), QStringLiteral("boleto"));
  Cycle();
  ASSERT_TRUE(WaitUntil([&] { return Estado(id) == eeLida; }, 30)) << Estado(id);
  const TRowReceipt r = Receipt(id);
  EXPECT_EQ(r.Id, SentId(0));
  ASSERT_FALSE(r.Entrega.isNull());
  ASSERT_FALSE(r.Leitura.isNull());
  EXPECT_LT(r.Entrega.toDateTime(), r.Leitura.toDateTime());
}

// A receipt for a message sent before a restart still finds its row; an error after the hand
// -over is told on the console, and a later positive receipt wins over it.
TEST_P(Receipts, LateReceiptAfterRestartAndFailureAfterHandOver) {
  CreateTable();
  Configure(-1, -1);
  Start();
  const int id = db->Insert(QStringLiteral("11988887777"), QStringLiteral("boleto"));
  const QString msgId = SendPending();
  ASSERT_FALSE(msgId.isEmpty());
  // WhatsApp's ack -4 (content too big): every negative ack is the error state, and the
  // console says which it was.
  c->HandleInjectAck(msgId, -4);
  c->Receipts().WaitIdle();
  EXPECT_EQ(Estado(id), eeErro);
  EXPECT_TRUE(log.Lines().contains(
      QStringLiteral("E:[ID %1] O WhatsApp não conseguiu entregar a mensagem → 11988887777 "
                     "(ACK -4: conteúdo grande demais)")
          .arg(id)))
      << log.Lines().join(QLatin1Char('\n')).toStdString();

  Restart();
  Start();
  c->HandleInjectAck(msgId, eeEntregue);
  c->HandleInjectAck(msgId, eeEnviada);  // late and out of order: ignored
  c->Receipts().WaitIdle();
  EXPECT_EQ(Estado(id), eeEntregue);
  EXPECT_FALSE(Receipt(id).Entrega.isNull());
  EXPECT_TRUE(Receipt(id).Leitura.isNull());
}

// A row its producer sets back to be sent again starts its receipt afresh under the new id;
// the same send recorded a second time (a journal replay) keeps what its receipts wrote.
TEST_P(Receipts, ANewSendStartsItsReceiptAfresh) {
  CreateTable();
  Configure(-1, -1);
  Start();
  const int id = db->Insert(QStringLiteral("11988887777"), QStringLiteral("boleto"));
  const QString first = SendPending();
  c->HandleInjectAck(first, eeLida);
  c->Receipts().WaitIdle();
  ASSERT_EQ(Estado(id), eeLida);

  TDatabaseConnection conn;
  conn.Connect(bank);
  TIntegracaoRepository repo(conn);
  repo.MarcarProcessado(id, first);
  EXPECT_EQ(Estado(id), eeLida);
  EXPECT_FALSE(Receipt(id).Leitura.isNull());

  db->Exec(
      QStringLiteral("UPDATE INTEGRACAO SET STATUS = 0, TENTATIVAS = 0 WHERE ID = %1").arg(id));
  Cycle();
  ASSERT_EQ(Sent().size(), 2u);
  const TRowReceipt again = Receipt(id);
  EXPECT_EQ(again.Id, SentId(1));
  EXPECT_NE(again.Id, first);
  // The sandbox's server ack of the new send may have landed already (the mark brings it).
  EXPECT_LE(again.Estado.toInt(), eeEnviada);
  EXPECT_GE(again.Estado.toInt(), eeAguardando);
  EXPECT_TRUE(again.Entrega.isNull());
  EXPECT_TRUE(again.Leitura.isNull());
}

// The server is down when the receipt comes and while the program restarts: the receipt
// waits in its file and reaches the row once the server answers.
// The server-down cases: SQLite has no server to stop.
class ReceiptsServerDown : public Receipts {};

TEST_P(ReceiptsServerDown, ReceiptWhileServerIsDownIsWrittenWhenItReturns) {
  if (!RequireServer(engine, true)) return;  // skipped, or a fatal failure under CI
  CreateTable();
  Configure(-1, -1);
  Start();
  const int id = db->Insert(QStringLiteral("11988887777"), QStringLiteral("boleto"));
  const QString msgId = SendPending();
  ASSERT_FALSE(msgId.isEmpty());
  ASSERT_TRUE(WaitUntil([&] { return Estado(id) == eeEnviada; }, 30));
  db.reset();

  ASSERT_EQ(ServerCtl(engine, "stop"), 0);
  stopped = true;
  c->HandleInjectAck(msgId, eeLida);
  c->Receipts().WaitIdle();
  EXPECT_EQ(c->Receipts().Pending(), 1u);
  Restart();
  const QString journal = folder + QStringLiteral("recibos-pendentes.journal");
  ASSERT_TRUE(QFile::exists(journal));
  // It may hold customers' replies: the program's user only.
  EXPECT_EQ(QFile::permissions(journal) &
                (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
            QFileDevice::Permissions());

  ASSERT_EQ(ServerCtl(engine, "start"), 0);
  stopped = false;
  OpenTestDb();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Estado(id) == eeLida; }, 60)) << Estado(id);
  EXPECT_FALSE(Receipt(id).Entrega.isNull());  // reading implies delivery
  ASSERT_TRUE(WaitUntil([&] { return c->Receipts().Pending() == 0; }));
  EXPECT_FALSE(QFile::exists(folder + QStringLiteral("recibos-pendentes.journal")));
}

// The server goes away between the hand-over and the row's mark: the send journal keeps the
// WhatsApp id with the entry, and the mark made when the server is back carries it.
TEST_P(ReceiptsServerDown, WhatsAppIdKeptByTheSendJournalWhileTheServerIsDown) {
  if (!RequireServer(engine, true)) return;  // skipped, or a fatal failure under CI
  CreateTable();
  Configure(-1, -1);
  Start();
  // With an attachment the batch waits before removing the staged file, after the hand-over
  // and before the mark: the server stops there.
  const int id = db->Insert(QStringLiteral("11988887777"), QStringLiteral("boleto"),
                            QStringLiteral("boleto.pdf"), QByteArray("%PDF-1.4"));
  db.reset();
  waiter->OnWait = [this](std::chrono::milliseconds d) {
    if (d == std::chrono::milliseconds(3000) && !stopped) {
      stopped = ServerCtl(engine, "stop") == 0;
    }
  };
  Cycle();
  waiter->OnWait = nullptr;
  ASSERT_TRUE(stopped);
  ASSERT_EQ(Sent().size(), 1u);
  ASSERT_EQ(ServerCtl(engine, "start"), 0);
  stopped = false;
  OpenTestDb();
  EXPECT_EQ(db->Row(id)->Status, 0);

  Cycle();
  EXPECT_EQ(Sent().size(), 1u);  // recorded, not sent again
  EXPECT_EQ(db->Row(id)->Status, 1);
  EXPECT_EQ(Receipt(id).Id, SentId(0));
  // The server's ack that came while it was down reaches the row as well.
  EXPECT_TRUE(WaitUntil([&] { return Estado(id) == eeEnviada; }, 60)) << Estado(id);
}

// A customer answers one of our messages (quoting it) with a file: the reply is stored with
// the row it answers, and the console says so once.
TEST_P(Receipts, ReplyIsStoredWithTheRowItAnswers) {
  CreateTable();
  Configure(-1, -1, QStringLiteral("[Respostas]\r\nGuardar=1\r\nMidiaMaxKB=64\r\n"));
  Start();
  const int id = db->Insert(QStringLiteral("11988887777"), QStringLiteral("boleto"));
  const QString msgId = SendPending();
  ASSERT_FALSE(msgId.isEmpty());

  QFile media(folder + QStringLiteral("comprovante.pdf"));
  ASSERT_TRUE(media.open(QIODevice::WriteOnly));
  media.write(QByteArray(3000, '\x25'));
  media.close();
  const QString dir = folder + QStringLiteral("sandbox/recebidas/");
  ASSERT_TRUE(QDir().mkpath(dir));
  QFile drop(dir + QStringLiteral("r1.tmp"));
  ASSERT_TRUE(drop.open(QIODevice::WriteOnly));
  drop.write(QJsonDocument(QJsonObject{{QStringLiteral("de"), QStringLiteral("5511988887777")},
                                       {QStringLiteral("texto"), QStringLiteral("já paguei")},
                                       {QStringLiteral("citada"), msgId},
                                       {QStringLiteral("arquivo"), media.fileName()}})
                 .toJson());
  drop.close();
  ASSERT_TRUE(QFile::rename(drop.fileName(), dir + QStringLiteral("r1.json")));

  ASSERT_TRUE(WaitUntil(
      [&] { return Count(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO_RESPOSTAS")) == 1; }));
  QSqlQuery q(db->Db());
  ASSERT_TRUE(
      q.exec(QStringLiteral("SELECT REMETENTE, TEXTO, ID_INTEGRACAO, ARQUIVO, "
                            "NOME_ARQUIVO, STATUS, DATA_HORA FROM INTEGRACAO_RESPOSTAS")));
  ASSERT_TRUE(q.next());
  EXPECT_EQ(q.value(0).toString(), QStringLiteral("5511988887777"));
  EXPECT_EQ(q.value(1).toString(), QStringLiteral("já paguei"));
  EXPECT_EQ(q.value(2).toInt(), id);
  EXPECT_EQ(q.value(3).toByteArray(), QByteArray(3000, '\x25'));
  EXPECT_EQ(q.value(4).toString(), QStringLiteral("comprovante.pdf"));
  EXPECT_EQ(q.value(5).toInt(), 0);
  EXPECT_FALSE(q.value(6).isNull());
  ASSERT_TRUE(WaitUntil([&] {
    return log.Lines().contains(
        QStringLiteral(
            "I:Resposta recebida de 5511988887777 ao [ID %1] guardada em INTEGRACAO_RESPOSTAS.")
            .arg(id));
  })) << log.Lines().join(QLatin1Char('\n')).toStdString();
}

// A reply the database refuses as it is: what the column cannot hold is replaced, what is
// too big is set aside after its tries; either way the plain reply and the two receipts that
// come behind it reach the table. MariaDB's tables are latin1, as on older servers.
struct TRefusedReply {
  const char* name;
  std::string_view text;
  bool longFileName;  // 300 characters, with its media
  // What each engine keeps of the text; nullopt: the reply is set aside.
  std::optional<std::string_view> sqlite, pg, mysql;
};

const TRefusedReply kRefusedReplies[] = {
    {"Emoji", "j\u00e1 paguei \U0001F44D", false, "j\u00e1 paguei \U0001F44D",
     "j\u00e1 paguei \U0001F44D", "j\u00e1 paguei ?"},
    {"Nul", std::string_view("a\0b", 3), false, std::string_view("a\0b", 3), "a?b",
     std::string_view("a\0b", 3)},
    {"FileName300", "comprovante", true, "comprovante", std::nullopt, std::nullopt},
};

class ReceiptVerdicts : public Receipts {};

TEST_P(ReceiptVerdicts, ARefusedReplyNeverHoldsUpThoseBehindIt) {
  CreateTable();
  Configure(-1, -1, QStringLiteral("[Respostas]\r\nGuardar=1\r\n"));
  Start();
  if (engine.driver == std::string_view("MYSQL")) {
    db->Exec(QStringLiteral("ALTER TABLE INTEGRACAO_RESPOSTAS CONVERT TO CHARACTER SET latin1"));
    db->Exec(QStringLiteral("ALTER TABLE INTEGRACAO CONVERT TO CHARACTER SET latin1"));
  }
  const QString deadLetter = c->Receipts().DeadLetterPath();
  const QString longName = QString(296, QLatin1Char('x')) + QStringLiteral(".pdf");
  size_t sends = 0;
  for (const TRefusedReply& row : kRefusedReplies) {
    SCOPED_TRACE(row.name);
    const QString tag = QString::fromLatin1(row.name).toUpper();
    const std::optional<std::string_view> kept = engine.driver == std::string_view("PG") ? row.pg
                                                 : engine.driver == std::string_view("MYSQL")
                                                     ? row.mysql
                                                     : row.sqlite;
    const int id = db->Insert(QStringLiteral("11988887777"), QStringLiteral("boleto"));
    Cycle();
    ASSERT_EQ(Sent().size(), ++sends);
    const QString msgId = SentId(sends - 1);

    TIncomingMessage bad;
    bad.From = QStringLiteral("5511988887777");
    bad.Text = QString::fromUtf8(row.text.data(), qsizetype(row.text.size()));
    bad.MsgId = QStringLiteral("BAD-") + tag;
    bad.Timestamp = QDateTime::currentSecsSinceEpoch();
    if (row.longFileName) {
      bad.FileName = longName;
      bad.Media = QByteArray(100, '%');
    }
    TIncomingMessage plain = bad;
    plain.Text = QStringLiteral("ok ") + tag;
    plain.FileName.clear();
    plain.Media.clear();
    plain.MsgId = QStringLiteral("PLAIN-") + tag;
    c->HandleInjectIncoming(bad);
    c->HandleInjectIncoming(plain);
    c->HandleInjectAck(msgId, eeEntregue);
    c->HandleInjectAck(msgId, eeLida);
    // Each pass tries the refused one once more.
    for (int pass = 0; pass < TReceiptService::kItemTries; ++pass) c->Receipts().WaitIdle();

    EXPECT_EQ(Count(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO_RESPOSTAS WHERE "
                                   "ID_WHATSAPP = 'PLAIN-%1'")
                        .arg(tag)),
              1);
    EXPECT_EQ(Estado(id), eeLida);
    EXPECT_FALSE(Receipt(id).Leitura.isNull());
    EXPECT_EQ(c->Receipts().Pending(), 0u);
    const QStringList lines = log.Take();
    const QString joined = lines.join(QLatin1Char('\n'));
    if (kept) {
      QSqlQuery q(db->Db());
      ASSERT_TRUE(q.exec(QStringLiteral("SELECT TEXTO FROM INTEGRACAO_RESPOSTAS WHERE "
                                        "ID_WHATSAPP = 'BAD-%1'")
                             .arg(tag)));
      ASSERT_TRUE(q.next()) << joined.toStdString();
      const QString want = QString::fromUtf8(kept->data(), qsizetype(kept->size()));
      EXPECT_EQ(q.value(0).toString(), want);
      // Said once when something was replaced, never when it went in as it was.
      EXPECT_EQ(lines.count(QStringLiteral("I:Resposta de 5511988887777: caracteres que o banco "
                                           "não aceita foram trocados por \"?\".")),
                want == bad.Text ? 0 : 1)
          << joined.toStdString();
    } else {
      EXPECT_EQ(Count(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO_RESPOSTAS WHERE "
                                     "ID_WHATSAPP = 'BAD-%1'")
                          .arg(tag)),
                0);
      QFile f(deadLetter);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << deadLetter.toStdString();
      const QByteArray set = f.readAll();
      EXPECT_TRUE(set.contains("\"resposta\":\"BAD-" + tag.toUtf8() + '"')) << set.left(300).data();
      EXPECT_TRUE(set.contains(longName.toUtf8()));
      EXPECT_EQ(lines.filter(QStringLiteral("posta de lado em ") + deadLetter).size(), 1)
          << joined.toStdString();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Receipts, ::testing::ValuesIn(kSqlStores),
                         [](const auto& info) { return std::string(info.param.name); });
// The producer drops INTEGRACAO and creates it again with its own columns (an update of its
// program) while a named instance sends from it: the first cycle that meets the table
// without our columns has the migrations look, and they do their work again, saying so; the
// row of the new table goes out once.
class RecreatedTable : public Receipts {};

TEST_P(RecreatedTable, IsMigratedAgainAndItsRowsGoOutOnce) {
  CreateTable();
  Configure(-1, -1, QStringLiteral("[Instancia]\r\nNome=loja1\r\n"));
  Start();
  db->Insert(QStringLiteral("11988887777"), QStringLiteral("antes"));
  Cycle();
  ASSERT_EQ(Sent().size(), 1u);

  RecreateIntegracao(*db, engine);
  const int id = db->Insert(QStringLiteral("11977776666"), QStringLiteral("depois"));
  const QStringList lines = Cycle();
  const QString joined = lines.join(QLatin1Char('\n'));
  for (int step : {2, 3})
    EXPECT_TRUE(lines.contains(QStringLiteral("I:O que a migração %1 do banco criou não existe "
                                              "mais (a tabela foi recriada?): a migração é "
                                              "refeita.")
                                   .arg(step)))
        << joined.toStdString();
  ASSERT_EQ(Sent().size(), 2u) << joined.toStdString();
  EXPECT_EQ(Sent()[1].value(QStringLiteral("texto")).toString(), QStringLiteral("depois"));
  EXPECT_EQ(db->Row(id)->Status, 1);
  EXPECT_EQ(Receipt(id).Id, SentId(1));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Cycle().filter(QStringLiteral("migração")).isEmpty());
  EXPECT_EQ(Sent().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, RecreatedTable, ::testing::Values(kSqlStores[1]),
                         [](const auto& info) { return std::string(info.param.name); });

// What the table's columns can hold is told apart on SQLite and the two servers whose
// character sets refuse text.
INSTANTIATE_TEST_SUITE_P(Engines, ReceiptVerdicts,
                         ::testing::ValuesIn(std::span(kSqlStores).first<3>()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Servers, ReceiptsServerDown, ::testing::ValuesIn(kServerStores),
                         [](const auto& info) { return std::string(info.param.name); });

// The order of receipts on one row, written straight through the repository: a state never
// goes backwards, reading fills a delivery time that never came, an error stands only for a
// message not yet past the server.
struct TSequence {
  const char* name;
  std::vector<int> acks;
  int estado;
  bool entrega;
  bool leitura;
};

void PrintTo(const TSequence& s, std::ostream* os) { *os << s.name; }

class ReceiptOrder : public ::testing::TestWithParam<TSequence> {};

TEST_P(ReceiptOrder, StateNeverGoesBackwards) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const TBankConfig bank = SqliteBank(tmp.filePath(QStringLiteral("i.db")));
  SqliteIntegracao(bank.Database)->Insert(QStringLiteral("11988887777"), QStringLiteral("a"));
  TDatabaseConnection conn;
  conn.Connect(bank);
  TMigrationRunner(conn).RunAll();
  TIntegracaoRepository repo(conn);
  repo.MarcarProcessado(1, QStringLiteral("3EB0AA"));
  const QDateTime t0 = QDateTime::currentDateTime();
  int minute = 0;
  for (int ack : GetParam().acks)
    repo.RecordReceipt({QStringLiteral("3EB0AA"), ack, t0.addSecs(60 * ++minute)});
  const auto estado = conn.Run([](QSqlDatabase& d) {
    QSqlQuery q(d);
    q.exec(QStringLiteral("SELECT STATUS_ENTREGA, DATA_ENTREGA, DATA_LEITURA FROM INTEGRACAO"));
    q.next();
    return std::make_tuple(q.value(0).toInt(), !q.value(1).isNull(), !q.value(2).isNull());
  });
  EXPECT_EQ(std::get<0>(estado), GetParam().estado);
  EXPECT_EQ(std::get<1>(estado), GetParam().entrega);
  EXPECT_EQ(std::get<2>(estado), GetParam().leitura);
  // Someone else's message (sent from the phone) has no row.
  EXPECT_EQ(repo.RecordReceipt({QStringLiteral("OUTRA"), eeLida, t0}).Resultado,
            TIntegracaoRepository::rrDesconhecido);
}

const TSequence kSequences[] = {
    {"InOrder", {1, 2, 3}, eeLida, true, true},
    {"LateDeliveredAfterRead", {1, 3, 2}, eeLida, true, true},
    {"ReadWithoutDelivered", {3}, eeLida, true, true},
    {"Played", {2, 4}, eeReproduzida, true, true},
    {"ServerAckAfterDelivered", {2, 1}, eeEntregue, true, false},
    {"ErrorBeforeTheServer", {-1}, eeErro, false, false},
    {"ErrorAfterDeliveredIgnored", {2, -1}, eeEntregue, true, false},
    {"DeliveredAfterError", {1, -1, 2}, eeEntregue, true, false},
};

INSTANTIATE_TEST_SUITE_P(Sequences, ReceiptOrder, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
