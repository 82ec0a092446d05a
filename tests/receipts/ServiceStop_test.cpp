// kroparvolta-service stopped by SIGTERM again and again while it writes receipts and replies,
// on every SQL store: each stop is clean (exit 0, no error line), and nothing it took in is
// lost or written twice: after the next start every row has its receipts and every reply its
// row in INTEGRACAO_RESPOSTAS.

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <chrono>
#include <set>

#include "data/Model.Receipt.h"
#include "support/ServiceProcess.h"

using namespace kptest;
using namespace std::chrono_literals;

namespace {

// The loop's share of the test's time on one store; the last start comes after it.
constexpr auto kStopsFor = 30s;
constexpr int kMaxStops = 20;
const QString kFrom = QStringLiteral("5511988887777");

class ServiceStops : public ::testing::TestWithParam<TServerStore> {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp.isValid()); }

  // A reply to the account, dropped as the README says: written aside, then renamed.
  void DropReply(const QString& Text) {
    const QString dir = folder + QStringLiteral("sandbox/recebidas/");
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString name = QStringLiteral("r%1").arg(++replies);
    QFile f(dir + name + QStringLiteral(".tmp"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(
        QJsonDocument(QJsonObject{{QStringLiteral("de"), kFrom}, {QStringLiteral("texto"), Text}})
            .toJson());
    f.close();
    ASSERT_TRUE(QFile::rename(f.fileName(), dir + name + QStringLiteral(".json")));
  }
  bool ReplyTaken() const {
    return QDir(folder + QStringLiteral("sandbox/recebidas/"))
        .entryList({QStringLiteral("*.json")}, QDir::Files)
        .isEmpty();
  }
  // Reads the service's output for Span (the random wait before a stop).
  static void PumpFor(TServiceRun& Svc, std::chrono::milliseconds Span) {
    const auto until = std::chrono::steady_clock::now() + Span;
    while (std::chrono::steady_clock::now() < until) Svc.Pump();
  }
  // The rows that do not show their receipts yet (read, with both times).
  int RowsWithoutReceipts() {
    QSqlQuery q(db->Db());
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO WHERE STATUS <> 1 OR "
                               "STATUS_ENTREGA IS NULL OR STATUS_ENTREGA <> %1 OR "
                               "DATA_ENTREGA IS NULL OR DATA_LEITURA IS NULL")
                    .arg(int(eeLida))) ||
        !q.next())
      return -1;  // the columns come with the service's first start
    return q.value(0).toInt();
  }
  // The replies stored, by text.
  std::multiset<QString> StoredReplies() {
    std::multiset<QString> texts;
    QSqlQuery q(db->Db());
    if (!q.exec(QStringLiteral("SELECT TEXTO FROM INTEGRACAO_RESPOSTAS"))) return texts;
    while (q.next()) texts.insert(q.value(0).toString());
    return texts;
  }

  QTemporaryDir tmp;
  const QString folder = tmp.path() + QLatin1Char('/');
  std::unique_ptr<TTestDb> db;
  int replies = 0;
};

TEST_P(ServiceStops, SigtermWhileReceiptsAndRepliesAreWrittenLosesNothing) {
  const TServerStore& store = GetParam();
  const auto bank = RequireStore(store, folder);
  if (!bank) return;
  db = OpenStore(store, *bank);
  for (const char* t : {"INTEGRACAO", "INTEGRACAO_RESPOSTAS", "PARVOLTA_MIGRATIONS"})
    db->TryExec(QStringLiteral("DROP TABLE %1").arg(QLatin1String(t)));  // may not be there
  db->Exec(IntegracaoDdl(QLatin1String(store.driver)));
  // Every receipt comes with its send, so that each one the service takes in can be checked.
  TConfigIni()
      .Banco(*bank)
      .Account()
      .Set("WhatsApp", "SandboxEntregueMs", 0)
      .Set("WhatsApp", "SandboxLidaMs", 0)
      .Set("Respostas", "Guardar", 1)
      .WriteIn(folder);

  const quint32 seed = QRandomGenerator::system()->generate();
  RecordProperty("seed", std::to_string(seed));
  QRandomGenerator random(seed);
  std::set<QString> replyTexts;
  int rows = 0, heldAtStop = 0, stops = 0;
  const auto loopEnd = std::chrono::steady_clock::now() + kStopsFor;
  while (stops < kMaxStops && std::chrono::steady_clock::now() < loopEnd) {
    ++stops;
    SCOPED_TRACE(::testing::Message() << "stop " << stops << ", seed " << seed);
    db->Insert(QStringLiteral("11 98888-%1").arg(1000 + rows),
               QStringLiteral("aviso %1").arg(rows));
    ++rows;
    for (int i = 0; i < 2; ++i) {
      const QString text = QStringLiteral("resposta %1").arg(replies + 1);
      DropReply(text);
      replyTexts.insert(text);
    }
    TServiceRun svc(folder);
    svc.Start();
    // From here on SIGTERM is the service's to handle (before, in the process's first
    // moments, it ends the process by the signal, which systemd counts as a clean stop too).
    ASSERT_TRUE(svc.AwaitOutput(QStringLiteral("Sistema iniciado"), 30)) << svc.Out.toStdString();
    // The stop falls where the writer works: just after a send (its receipts), just after the
    // account took the replies, or anywhere.
    int spread = 1500;
    if (stops % 3 == 0) {
      ASSERT_TRUE(svc.AwaitOutput(QStringLiteral("Mensagem enviada"), 30)) << svc.Out.toStdString();
      spread = 60;
    } else if (stops % 3 == 1) {
      ASSERT_TRUE(svc.Await([&] { return ReplyTaken(); }, 30)) << svc.Out.toStdString();
      spread = 60;
    }
    PumpFor(svc, std::chrono::milliseconds(random.bounded(spread)));
    ASSERT_EQ(svc.Terminate(), 0) << svc.Out.toStdString();
    EXPECT_FALSE(svc.Out.contains(QStringLiteral("[ERRO]"))) << svc.Out.toStdString();
    EXPECT_TRUE(svc.Out.contains(QStringLiteral("[INFO] Encerrando aplicação...")))
        << svc.Out.toStdString();
    if (svc.Out.contains(QStringLiteral("aguardam no diário para o próximo início"))) ++heldAtStop;
  }
  RecordProperty("stops", stops);
  RecordProperty("stops_with_receipts_or_replies_held", heldAtStop);

  // The next start writes what each stop kept and sends what is left.
  TServiceRun last(folder);
  last.Start();
  EXPECT_TRUE(last.Await(
      [&] { return RowsWithoutReceipts() == 0 && StoredReplies().size() >= replyTexts.size(); },
      40))
      << "rows without their receipts: " << RowsWithoutReceipts() << "\n"
      << last.Out.toStdString();
  EXPECT_EQ(last.Terminate(), 0);
  EXPECT_FALSE(last.Out.contains(QStringLiteral("[ERRO]"))) << last.Out.toStdString();

  // Each row went out once, each reply is stored once.
  EXPECT_EQ(SentRecords(folder).size(), size_t(rows));
  const std::multiset<QString> stored = StoredReplies();
  EXPECT_EQ(stored, std::multiset<QString>(replyTexts.begin(), replyTexts.end()));
  std::cout << "[          ] " << store.name << ": " << stops << " stops, " << heldAtStop
            << " of them with receipts or replies held for the next start (seed " << seed << ")\n";
}

INSTANTIATE_TEST_SUITE_P(Stores, ServiceStops, ::testing::ValuesIn(kSqlStores),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
