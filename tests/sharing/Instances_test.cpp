// Four real kroparvolta-service processes (sandbox accounts with different numbers) on one
// INTEGRACAO table: every row goes out exactly once, spread over the four; the one killed
// with SIGKILL leaves its claimed row to the others after the lease; a routed row goes out
// through its instance only; a capped instance stops at its cap.
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "SharingDb.h"
#include "support/ServiceProcess.h"

using namespace kpsharing;
using kptest::TServiceRun;

namespace {

struct TRun {
  const TServerStore* Engine;
  int Rows;
};
void PrintTo(const TRun& r, std::ostream* os) { *os << r.Engine->name; }

constexpr int kInstances = 4;
constexpr int kVictim = 0;    // inst1: killed during its second pause
constexpr int kPauseMs = 60;  // the others: slow enough that inst1 gets there first
constexpr int kCapped = 3;    // inst4: LimiteDiario
constexpr int kVictimPauseMs = 1500;
constexpr int kRoutedByName = 7;     // REMETENTE = inst2
constexpr int kRoutedByNumber = 11;  // REMETENTE = inst3's number

QString Name(int i) { return QStringLiteral("inst%1").arg(i + 1); }
QString Number(int i) { return QStringLiteral("551190000000%1").arg(i + 1); }

class FourInstances : public ::testing::TestWithParam<TRun> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    if (!ConnectEmpty(*GetParam().Engine, FDir, FDb, FConfig))
      return;  // skipped, or a fatal failure under CI
    FCode = UpperAscii(FConfig.DriverID);
    // The producer knows the routing column; the instances add the rest at start.
    Exec(FDb, kptest::IntegracaoDdl(FCode, kRemetente, true));
    InsertRows(FDb, GetParam().Rows, {{kRoutedByName, Name(1)}, {kRoutedByNumber, Number(2)}});
    for (int i = 0; i < kInstances; ++i) {
      const QString folder = FDir.filePath(Name(i)) + QLatin1Char('/');
      ASSERT_TRUE(QDir().mkpath(folder));
      FFolders << folder;
      WriteConfig(i);
      FRuns.push_back(std::make_unique<TServiceRun>(folder));
    }
  }

  int Cap() const { return GetParam().Rows / 10; }

  void WriteConfig(int i) {
    QFile f(FFolders[i] + QStringLiteral("Config.ini"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    QString ini = BancoIni(FConfig);
    ini += QStringLiteral("[Config]\nCleanMode=0\nAdd55=0\nMaxRetries=3\nPausaMs=%1\n")
               .arg(i == kVictim ? kVictimPauseMs : kPauseMs);
    ini += QStringLiteral("[WhatsApp]\nModo=SANDBOX\nSandboxNumero=%1\n").arg(Number(i));
    ini += QStringLiteral("[Instancia]\nNome=%1\nReservaSegundos=3\nIncertoSegundos=3600\n")
               .arg(Name(i));
    if (i == kCapped) ini += QStringLiteral("LimiteDiario=%1\n").arg(Cap());
    f.write(ini.toUtf8());
  }

  int Count(const QString& where) { return CountWhere(FDb, where); }
  std::vector<int> Ids(const QString& where) {
    return FDb.Run([&](QSqlDatabase& d) {
      std::vector<int> ids;
      QSqlQuery q(d);
      if (!q.exec(QStringLiteral("SELECT ID FROM INTEGRACAO WHERE ") + where +
                  QStringLiteral(" ORDER BY ID")))
        ADD_FAILURE() << q.lastError().text().toStdString();
      while (q.next()) ids.push_back(q.value(0).toInt());
      return ids;
    });
  }
  bool Await(const std::function<bool()>& Done, int Seconds) {
    return kptest::AwaitAll(FRuns, Done, Seconds);
  }
  // Row number ("mensagem N") -> instances whose sandbox recorded it.
  std::map<int, std::vector<int>> Sends() {
    std::map<int, std::vector<int>> sends;
    for (int i = 0; i < kInstances; ++i)
      for (const QByteArray& line : kptest::SentLines(FFolders[i])) {
        const QString texto = QJsonDocument::fromJson(line).object().value("texto").toString();
        sends[texto.section(QLatin1Char(' '), 1).toInt()].push_back(i);
      }
    return sends;
  }

  QTemporaryDir FDir;
  TBankConfig FConfig;
  QString FCode;
  TDatabaseConnection FDb;
  QStringList FFolders;
  std::vector<std::unique_ptr<TServiceRun>> FRuns;
};

// Every core kept busy while it lives: the four instances start on a loaded machine.
class TCpuBurner {
 public:
  TCpuBurner() {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      FThreads.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!FStop.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~TCpuBurner() {
    FStop = true;
    for (auto& t : FThreads) t.join();
  }

 private:
  std::atomic<bool> FStop{false};
  std::vector<std::thread> FThreads;
};

TEST_P(FourInstances, EveryRowGoesOutOnceThroughOneOfThem) {
  const int rows = GetParam().Rows;
  {
    // All four at the same moment, each migrating the table it shares with the others.
    TCpuBurner burner;
    for (auto& r : FRuns) r->Start();
    ASSERT_TRUE(Await(
        [&] {
          return std::all_of(FRuns.begin(), FRuns.end(), [](const auto& r) {
            return r->Out.contains(QStringLiteral("Conexão OK")) ||
                   r->Out.contains(QStringLiteral("Falha na conexão"));
          });
        },
        180));
  }

  // inst1 is killed in its second pause, while it holds the row it claimed for that send.
  TServiceRun& victim = *FRuns[kVictim];
  ASSERT_TRUE(
      Await([&] { return victim.Out.count(QStringLiteral("Aguardando 1500 ms")) >= 2; }, 120))
      << victim.Out.toStdString() << victim.Err.toStdString();
  victim.Kill();
  const std::vector<int> held = Ids(QStringLiteral("INSTANCIA = 'inst1' AND STATUS = 0"));
  ASSERT_EQ(held.size(), 1u) << victim.Out.toStdString();

  // The rest go out through the others; a row inst1 had already handed over waits for inst1.
  const auto othersDone = [&] {
    return Count(QStringLiteral("STATUS = 0")) ==
           Count(QStringLiteral("STATUS = 0 AND INSTANCIA = 'inst1' AND INSTANCIA_ESTADO = 2"));
  };
  ASSERT_TRUE(Await(othersDone, 180)) << Count(QStringLiteral("STATUS = 0")) << " pending";
  const std::vector<int> handedOver = Ids(QStringLiteral("STATUS = 0"));
  if (!handedOver.empty()) {
    // Killed in the tightest window after all: inst1 settles its row when it comes back.
    victim.Start();
    ASSERT_TRUE(Await([&] { return Count(QStringLiteral("STATUS = 0")) == 0; }, 120))
        << victim.Out.toStdString();
  }
  for (int i = 0; i < kInstances; ++i) {
    if (FRuns[i]->Ended()) continue;
    EXPECT_EQ(FRuns[i]->Terminate(), 0) << Name(i).toStdString();
  }

  const auto sends = Sends();
  std::vector<int> perInstance(kInstances, 0);
  int lost = 0, duplicates = 0;
  for (int n = 1; n <= rows; ++n) {
    const auto it = sends.find(n);
    if (it == sends.end()) {
      ++lost;
      ADD_FAILURE() << "row " << n << " never sent";
      continue;
    }
    for (int i : it->second) perInstance[size_t(i)]++;
    if (it->second.size() == 1) {
      // The row names the instance that sent it.
      EXPECT_EQ(Scalar(FDb, QStringLiteral("SELECT INSTANCIA FROM INTEGRACAO WHERE ID = %1").arg(n))
                    .toString()
                    .trimmed(),
                Name(it->second[0]))
          << "row " << n;
      continue;
    }
    duplicates += int(it->second.size()) - 1;
    // Only a row inst1 handed over without a journal line may repeat, as for one instance.
    EXPECT_TRUE(std::find(handedOver.begin(), handedOver.end(), n) != handedOver.end())
        << "row " << n << " sent " << it->second.size() << " times";
  }
  EXPECT_EQ(Count(QStringLiteral("STATUS <> 1")), 0);
  const int waited = int(std::count_if(FRuns.begin(), FRuns.end(), [](const auto& r) {
    return r->Out.contains(QStringLiteral("Outra instância está aplicando as migrações"));
  }));
  std::printf(
      "SHARING %s: %d rows, sent per instance %d/%d/%d/%d, lost %d, duplicates %d, "
      "%d instance(s) waited for another's migrations\n",
      GetParam().Engine->name, rows, perInstance[0], perInstance[1], perInstance[2], perInstance[3],
      lost, duplicates, waited);
  for (int i = 0; i < kInstances; ++i)
    EXPECT_GT(perInstance[size_t(i)], 0) << Name(i).toStdString();

  // The claim of the killed instance ran out and another instance sent the row.
  ASSERT_TRUE(sends.count(held[0]));
  EXPECT_NE(sends.at(held[0])[0], kVictim);
  EXPECT_EQ(sends.at(kRoutedByName), std::vector<int>{1});
  EXPECT_EQ(sends.at(kRoutedByNumber), std::vector<int>{2});
  EXPECT_EQ(perInstance[kCapped], Cap());
  EXPECT_EQ(FRuns[kCapped]->Out.count(QStringLiteral("Limite diário de %1 mensagem(ns) atingido "
                                                     "pela instância \"inst4\"")
                                          .arg(Cap())),
            1)
      << FRuns[kCapped]->Out.toStdString();
  // Four instances migrating the table at the same start do not trip over each other.
  for (int i = 0; i < kInstances; ++i)
    EXPECT_FALSE(FRuns[i]->Out.contains(QStringLiteral("Aviso nas migrações")))
        << FRuns[i]->Out.toStdString();
  // Each console says whose it is.
  for (int i = 1; i < kInstances; ++i)
    EXPECT_TRUE(FRuns[i]->Out.contains(QStringLiteral("] [INFO] [%1] [ID ").arg(Name(i))))
        << Name(i).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engines, FourInstances,
                         ::testing::Values(TRun{&kSqlStores[1], 400}, TRun{&kSqlStores[2], 120},
                                           TRun{&kSqlStores[3], 120}, TRun{&kSqlStores[0], 120}),
                         [](const auto& info) { return std::string(info.param.Engine->name); });

}  // namespace
