// The database server stops in the middle of a batch and comes back: the dispatch must
// recover by itself, lose no row and send no message twice. The servers are those of
// scripts/start-test-databases, stopped and started with its commands (KP_TEST_*_CTL).

#include <QProcess>
#include <cstdlib>
#include <tuple>

#include "FaultSupport.h"
#include "data/IniFile.h"

using namespace kpfaults;

namespace {

constexpr int kRows = 5;

// Where in the batch the server goes away.
enum class TWhere {
  PauseBeforeRow,   // before the row's attempt is counted: the row must not be sent
  AfterHandOver,    // the message went out, its row not yet updated: the journal records it
};

struct TOutage {
  const char* name;
  TWhere where;
  int row;           // 1-based position in the batch
  bool backAtOnce;   // the server is back before the dispatch touches it again
};

void PrintTo(const TOutage& o, std::ostream* os) { *os << o.name; }

// A server of the test set with the producer's INTEGRACAO table, and its control command.
class ServerFixture : public SandboxFixture {
 protected:
  // Skips (or fails in CI) when the server is not configured.
  void SetUpServer(const TServerStore& s) {
    server = s;
    const auto address = RequireServer(server, true);
    if (!address) return;
    bank = *address;
    OpenTestDb();
    RecreateIntegracao(*db, server);
  }
  void TearDown() override {
    // Whatever happened, the shared server runs again for the tests after this one.
    if (frozen) ServerThaw();
    if (stopped) ServerStart();
    SandboxFixture::TearDown();
    db.reset();
  }
  void OpenTestDb() {
    db.reset();
    db = OpenServer(server, bank);
  }
  void ServerStop() {
    ASSERT_EQ(ServerCtl(server, "stop"), 0) << server.name << " did not stop";
    stopped = true;
    ++figures.Injected;
  }
  void ServerStart() {
    ASSERT_EQ(ServerCtl(server, "start"), 0) << server.name << " did not start";
    stopped = false;
  }
  // Every process of the server stops where it stands, its connections left open.
  void ServerFreeze() {
    ASSERT_EQ(ServerCtl(server, "freeze"), 0) << server.name << " did not freeze";
    frozen = true;
    ++figures.Injected;
  }
  void ServerThaw() {
    ASSERT_EQ(ServerCtl(server, "thaw"), 0) << server.name << " did not thaw";
    frozen = false;
  }
  // kRows pending rows; the one at attachmentRow (1-based; 0: none) carries an attachment,
  // which puts a wait between its hand-over and its row's update.
  void InsertRows(const QString& prefix, int attachmentRow) {
    for (int i = 1; i <= kRows; ++i) {
      const QString digits = QStringLiteral("%1%2").arg(prefix).arg(i, 4, 10, QLatin1Char('0'));
      const QString texto = QStringLiteral("mensagem %1 de %2").arg(i).arg(kRows);
      const bool anexo = i == attachmentRow;
      ids.push_back(db->Insert(digits, texto, anexo ? QStringLiteral("boleto.pdf") : QString(),
                               anexo ? QByteArray("%PDF-1.4 boleto") : QByteArray()));
      expected << Address(QStringLiteral("55") + digits) + QLatin1Char('|') + texto;
    }
  }
  // Back to normal by itself: a few ordinary cycles finish the batch, every row sent once
  // and recorded. A count already on its way when the fault came may be applied later to
  // the row recountable (0: none).
  void FinishAndCheck(const std::string& what, int recountable = 0) {
    for (int i = 0; i < 5 && (Pending() > 0 || QFile::exists(JournalPath())); ++i) Cycle();
    EXPECT_EQ(Pending(), 0);
    EXPECT_FALSE(QFile::exists(JournalPath()));
    for (int id : ids) {
      const auto row = db->Row(id);
      ASSERT_TRUE(row.has_value()) << "row " << id << " vanished";
      EXPECT_EQ(row->Status, 1) << "row " << id;
      EXPECT_GE(row->Tentativas, 1) << "row " << id;
      EXPECT_LE(row->Tentativas, id == recountable ? 2 : 1) << "row " << id;
    }
    figures.Count(expected, SendCounts(folder));
    figures.Report((std::string(server.name) + "/" + what).c_str());
    EXPECT_EQ(figures.Lost, 0);
    EXPECT_EQ(figures.Duplicates, 0);
    EXPECT_EQ(int(SentRecords(folder).size()), kRows);
  }
  int Pending() { return db->Pending(); }

  TServerStore server{};
  TBankConfig bank;
  std::unique_ptr<TTestDb> db;
  bool stopped = false;
  bool frozen = false;
  TFigures figures;
  std::vector<int> ids;
  QStringList expected;  // "address|text" of every row
};

class DbServerOutage : public ServerFixture,
                       public ::testing::WithParamInterface<std::tuple<TServerStore, TOutage>> {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    SetUpServer(std::get<0>(GetParam()));
  }
};

TEST_P(DbServerOutage, DispatchRecoversWithoutLossOrDuplicate) {
  const TOutage& o = std::get<1>(GetParam());
  WriteConfig(bank);
  StartConnected();

  InsertRows(QStringLiteral("1198888"), o.where == TWhere::AfterHandOver ? o.row : 0);
  const int faultId = ids[size_t(o.row - 1)];

  // The pauses are 1000 ms, the wait before a staged file goes is 3000 ms.
  int pauses = 0;
  bool fired = false;
  waiter->OnWait = [&](std::chrono::milliseconds d) {
    if (fired) return;
    const bool pause = d == std::chrono::milliseconds(1000);
    if (pause) ++pauses;
    const bool now = o.where == TWhere::PauseBeforeRow ? pause && pauses == o.row
                                                       : !pause && pauses == o.row;
    if (!now) return;
    fired = true;
    ServerStop();
    if (o.backAtOnce) ServerStart();
  };

  QStringList lines = Cycle();
  ASSERT_TRUE(fired) << lines.join('\n').toStdString();
  const QString atFault = o.where == TWhere::PauseBeforeRow
                              ? QStringLiteral("E:[ID %1] Não foi possível registrar a tentativa: ")
                                    .arg(faultId)
                              : QStringLiteral("E:[ID %1] Mensagem enviada, mas o registro no "
                                               "banco falhou: ")
                                    .arg(faultId);
  EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(),
                          [&](const QString& l) { return l.startsWith(atFault); }))
      << lines.join('\n').toStdString();
  if (o.where == TWhere::PauseBeforeRow) {
    // The attempt could not be counted, so the row was not sent and the batch stopped.
    EXPECT_FALSE(lines.contains(
        QStringLiteral("I:[ID %1] Mensagem enviada → ").arg(faultId) +
        QStringLiteral("1198888%1").arg(o.row, 4, 10, QLatin1Char('0'))));
    EXPECT_EQ(lines.last().left(atFault.size()), atFault);
  }

  if (!o.backAtOnce) {
    // While the server is away each cycle says so, sends nothing and loses nothing.
    const int sentBefore = int(SentRecords(folder).size());
    lines = Cycle();
    const QString prefix = QStringLiteral("E:Erro ao consultar mensagens pendentes: ");
    EXPECT_TRUE(!lines.isEmpty() && lines.last().startsWith(prefix))
        << lines.join('\n').toStdString();
    if (o.where == TWhere::AfterHandOver) {
      EXPECT_TRUE(lines.first().startsWith(
          QStringLiteral("E:[ID %1] Mensagem já enviada ainda sem registro no banco: ")
              .arg(faultId)))
          << lines.join('\n').toStdString();
    }
    EXPECT_EQ(int(SentRecords(folder).size()), sentBefore);
    ServerStart();
  }

  // The test's own connection died with the server.
  OpenTestDb();
  FinishAndCheck(o.name);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, DbServerOutage,
    ::testing::Combine(
        ::testing::ValuesIn(kServerStores),
        ::testing::Values(TOutage{"pause_then_down_for_a_cycle", TWhere::PauseBeforeRow, 3, false},
                          TOutage{"pause_then_bounced", TWhere::PauseBeforeRow, 2, true},
                          TOutage{"handed_over_then_down_for_a_cycle", TWhere::AfterHandOver, 3,
                                  false},
                          TOutage{"handed_over_then_bounced", TWhere::AfterHandOver, 4, true})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// ---- a server that stops answering with its connections open ----

constexpr int kLimitSec = 3;

class DbServerFrozen : public ServerFixture,
                       public ::testing::WithParamInterface<std::tuple<TServerStore, TWhere>> {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    SetUpServer(std::get<0>(GetParam()));
  }
};

TEST_P(DbServerFrozen, GivesUpWithinTheLimitAndSendsEveryRowOnceAfterTheThaw) {
  const TWhere where = std::get<1>(GetParam());
  constexpr int kFrozenRow = 3;
  WriteConfig(bank);
  {
    TIniFile ini = TIniFile::Load(folder + QStringLiteral("Config.ini"));
    ini.WriteInteger(QStringLiteral("Banco"), QStringLiteral("TimeoutSec"), kLimitSec);
    ini.Save(folder + QStringLiteral("Config.ini"));
  }
  StartConnected();

  InsertRows(QStringLiteral("1197777"), where == TWhere::AfterHandOver ? kFrozenRow : 0);
  const int frozenId = ids[kFrozenRow - 1];

  int pauses = 0;
  bool fired = false;
  waiter->OnWait = [&](std::chrono::milliseconds d) {
    const bool pause = d == std::chrono::milliseconds(1000);
    if (pause) ++pauses;
    if (fired || pauses != kFrozenRow || pause != (where == TWhere::PauseBeforeRow)) return;
    fired = true;
    ServerFreeze();
  };

  const QString noAnswer =
      QStringLiteral("O servidor de banco de dados não respondeu em %1 s").arg(kLimitSec);
  QStringList lines = Cycle();
  ASSERT_TRUE(fired) << lines.join('\n').toStdString();
  const QString atFault =
      where == TWhere::PauseBeforeRow
          ? QStringLiteral("E:[ID %1] Não foi possível registrar a tentativa: ").arg(frozenId)
          : QStringLiteral("E:[ID %1] Mensagem enviada, mas o registro no banco falhou: ")
                .arg(frozenId);
  EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(), [&](const QString& l) {
    return l.startsWith(atFault + noAnswer);
  })) << lines.join('\n').toStdString();
  // The batch ends at the first statement the frozen server leaves without answer.
  EXPECT_TRUE(lines.last().contains(noAnswer)) << lines.join('\n').toStdString();

  // Still frozen: the next cycle gives up at its own limit, and meanwhile the controller
  // answers the interface at once and starts no second cycle.
  const size_t sentBefore = SentRecords(folder).size();
  c->ProcessMessageQueue();
  ASSERT_TRUE(c->IsQueueProcessing());
  c->ProcessMessageQueue();
  EXPECT_TRUE(c->IsWhatsAppAuthenticated());
  ASSERT_TRUE(WaitUntil([&] { return !c->IsQueueProcessing(); }, cycleSeconds));
  lines = log.Take();
  EXPECT_TRUE(!lines.isEmpty() &&
              lines.last().startsWith(QStringLiteral("E:Erro ao consultar mensagens pendentes: ") +
                                      noAnswer))
      << lines.join('\n').toStdString();
  EXPECT_EQ(SentRecords(folder).size(), sentBefore);

  ServerThaw();
  FinishAndCheck(where == TWhere::PauseBeforeRow ? "frozen_before_the_attempt"
                                                 : "frozen_after_the_hand_over",
                 frozenId);
}

INSTANTIATE_TEST_SUITE_P(Servers, DbServerFrozen,
                         ::testing::Combine(::testing::ValuesIn(kServerStores),
                                            ::testing::Values(TWhere::PauseBeforeRow,
                                                              TWhere::AfterHandOver)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == TWhere::PauseBeforeRow
                                       ? "_before_the_attempt"
                                       : "_after_the_hand_over");
                         });

}  // namespace
