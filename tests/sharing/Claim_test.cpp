// Several instances claiming rows of one INTEGRACAO on each engine: the columns they need,
// the atomic claim, routing, leases, the rows left for the operator, an instance without a
// name beside named ones, and the rows routed to an instance nobody runs.
#include <QSqlRecord>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "SharingDb.h"
#include "data/Errors.h"
#include "data/Repository.Integracao.h"
#include "data/Repository.Migration.h"

using namespace kpsharing;

namespace {

const QString kLoja1 = QStringLiteral("loja1");
const QString kLoja2 = QStringLiteral("loja2");
const QString kNumero1 = QStringLiteral("5511900000001");

class Sharing : public ::testing::TestWithParam<TServerStore> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    if (!ConnectEmpty(GetParam(), FDir, FDb, FConfig))
      return;  // skipped, or a fatal failure under CI
    FCode = UpperAscii(FConfig.DriverID);
  }

  // The table of a producer that already knows the routing column, migrated for sharing.
  void Prepare(int Rows, const std::map<int, QString>& Routes = {}) {
    Exec(FDb, kptest::IntegracaoDdl(FCode, kRemetente, true));
    TMigrationRunner(FDb, true).RunAll();
    InsertRows(FDb, Rows, Routes);
  }

  std::set<int> Pending(const TInstancia& Eu) {
    std::set<int> ids;
    for (const TMessageModel& m : FRepo.GetPendentes(3, Eu)) ids.insert(m.ID);
    return ids;
  }
  // Makes the hold on a row look older than any lease.
  void Age(int ID) {
    Exec(FDb, QStringLiteral("UPDATE INTEGRACAO SET INSTANCIA_DESDE = 0 WHERE ID = %1").arg(ID));
  }
  QVariant Column(int ID, const char* Name) {
    return Scalar(FDb, QStringLiteral("SELECT %1 FROM INTEGRACAO WHERE ID = %2")
                           .arg(QString::fromLatin1(Name))
                           .arg(ID));
  }
  int Count(const QString& Where) { return CountWhere(FDb, Where); }

  QTemporaryDir FDir;
  TBankConfig FConfig;
  QString FCode;
  TDatabaseConnection FDb;
  TIntegracaoRepository FRepo{FDb};
  const TInstancia FLoja1{kLoja1, kNumero1, 300};
  const TInstancia FLoja2{kLoja2, QStringLiteral("5511900000002"), 300};
};

// The columns come only with a named instance, next to columns the runner does not know
// (a later migration's, the producer's own), and a second run changes nothing.
TEST_P(Sharing, MigrationAddsItsColumnsOnceAndOnlyForANamedInstance) {
  Exec(FDb, kptest::IntegracaoDdl(FCode, kRemetente, true));
  Exec(FDb, QStringLiteral("ALTER TABLE INTEGRACAO ADD %1WA_MSG_ID VARCHAR(64)")
                .arg(FCode == QLatin1String("FB") ? QString() : QStringLiteral("COLUMN ")));
  InsertRows(FDb, 2, {{2, kLoja2}});
  const auto columns = [&] {
    return FDb.Run([](QSqlDatabase& d) {
      QStringList names;
      // PostgreSQL folds unquoted names to lower case.
      for (const char* table : {"INTEGRACAO", "integracao"}) {
        const QSqlRecord r = d.record(QString::fromLatin1(table));
        for (int i = 0; i < r.count(); ++i) names << r.fieldName(i).toUpper();
        if (!names.isEmpty()) break;
      }
      return names;
    });
  };
  const auto version3 = [&] {
    return Scalar(FDb, QStringLiteral("SELECT COUNT(*) FROM PARVOLTA_MIGRATIONS WHERE VERSION = 3"))
        .toInt();
  };

  TMigrationRunner(FDb).RunAll();
  EXPECT_FALSE(columns().contains(QStringLiteral("INSTANCIA")));
  EXPECT_EQ(version3(), 0);

  for (int run = 0; run < 2; ++run) {
    TMigrationRunner(FDb, true).RunAll();
    const QStringList after = columns();
    for (const char* c : {"REMETENTE", "INSTANCIA", "INSTANCIA_ESTADO", "INSTANCIA_DESDE",
                          "WA_MSG_ID", "TENTATIVAS"})
      EXPECT_TRUE(after.contains(QString::fromLatin1(c))) << c << " run " << run;
    EXPECT_EQ(version3(), 1) << "run " << run;
  }
  EXPECT_EQ(Column(2, "REMETENTE").toString(), kLoja2);
  // A producer that knows nothing of the new columns keeps inserting; the row goes to anyone.
  Exec(FDb, QStringLiteral("INSERT INTO INTEGRACAO (ID, DESTINO, TEXTO, STATUS, TENTATIVAS) "
                           "VALUES (3, '5511977000003', 'mensagem 3', 0, 0)"));
  EXPECT_EQ(Pending(FLoja1), (std::set<int>{1, 3}));
  EXPECT_EQ(Pending(FLoja2), (std::set<int>{1, 2, 3}));
}

// Four connections (four instances) race for every row: each row is claimed, and started,
// by exactly one.
TEST_P(Sharing, EachRowIsClaimedByExactlyOneOfFourInstancesRacing) {
  constexpr int kRows = 40, kInstances = 4;
  Prepare(kRows);
  std::vector<std::unique_ptr<TDatabaseConnection>> conns;
  for (int i = 0; i < kInstances; ++i) {
    conns.push_back(std::make_unique<TDatabaseConnection>());
    conns.back()->Connect(FConfig);
  }
  std::vector<std::vector<int>> won(kInstances);
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i)
    threads.emplace_back([&, i] {
      TIntegracaoRepository repo(*conns[size_t(i)]);
      const TInstancia eu{QStringLiteral("inst%1").arg(i), QString(), 300};
      try {
        for (int id = 1; id <= kRows; ++id)
          if (repo.Reservar(id, 3, eu) && repo.IniciarEnvio(id, eu.Nome))
            won[size_t(i)].push_back(id);
      } catch (const std::exception& e) {
        errors++;
        ADD_FAILURE() << ExceptionMessage(e).toStdString();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  std::map<int, int> owners;
  for (int i = 0; i < kInstances; ++i)
    for (int id : won[size_t(i)]) {
      EXPECT_EQ(owners.count(id), 0u) << "row " << id << " claimed twice";
      owners[id] = i;
    }
  EXPECT_EQ(int(owners.size()), kRows);
  EXPECT_EQ(Count(QStringLiteral("TENTATIVAS = 1 AND INSTANCIA_ESTADO = 2")), kRows);
  for (const auto& [id, i] : owners)
    EXPECT_EQ(Column(id, "INSTANCIA").toString().trimmed(), QStringLiteral("inst%1").arg(i));
}

// Which rows loja1 sees and may claim, by routing and by who holds the row.
struct THold {
  const char* Name;
  const char* Remetente;  // null: NULL
  const char* Holder;     // null: nobody
  int Estado;
  bool Old;       // the hold is older than any lease
  bool ForLoja1;  // loja1 may claim it
};

const THold kHolds[] = {
    {"free", nullptr, nullptr, 0, false, true},
    {"routed_empty", "", nullptr, 0, false, true},
    {"routed_to_loja1", "loja1", nullptr, 0, false, true},
    {"routed_to_loja1_number", "5511900000001", nullptr, 0, false, true},
    {"routed_to_loja2", "loja2", nullptr, 0, false, false},
    {"claimed_by_loja2", nullptr, "loja2", 1, false, false},
    {"claim_of_loja2_expired", nullptr, "loja2", 1, true, true},
    {"own_claim_from_an_earlier_run", nullptr, "loja1", 1, false, true},
    {"handed_over_by_loja2_long_ago", nullptr, "loja2", 2, true, false},
    {"routed_to_loja2_claim_expired", "loja2", "loja2", 1, true, false},
};

TEST_P(Sharing, RoutingAndLeasesDecideWhichRowsAnInstanceMayClaim) {
  const int n = int(std::size(kHolds));
  std::map<int, QString> routes;
  for (int i = 0; i < n; ++i)
    if (kHolds[i].Remetente) routes[i + 1] = QString::fromLatin1(kHolds[i].Remetente);
  Prepare(n, routes);
  std::set<int> expected;
  for (int i = 0; i < n; ++i) {
    const THold& h = kHolds[i];
    const int id = i + 1;
    if (h.ForLoja1) expected.insert(id);
    if (!h.Holder) continue;
    const TInstancia holder = QString::fromLatin1(h.Holder) == kLoja1 ? FLoja1 : FLoja2;
    ASSERT_TRUE(FRepo.Reservar(id, 3, holder)) << h.Name;
    if (h.Estado == 2) {
      ASSERT_TRUE(FRepo.IniciarEnvio(id, holder.Nome)) << h.Name;
    }
    if (h.Old) Age(id);
  }
  EXPECT_EQ(Pending(FLoja1), expected);
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(FRepo.Reservar(i + 1, 3, FLoja1), kHolds[i].ForLoja1) << kHolds[i].Name;
}

// A claim that ran out and went to another instance is not started by the first; giving a
// row back frees it for everyone.
TEST_P(Sharing, ALostClaimIsNotStartedAndAReleasedRowIsFree) {
  Prepare(2);
  ASSERT_TRUE(FRepo.Reservar(1, 3, FLoja1));
  EXPECT_FALSE(FRepo.Reservar(1, 3, FLoja2));
  Age(1);
  ASSERT_TRUE(FRepo.Reservar(1, 3, FLoja2));
  EXPECT_FALSE(FRepo.IniciarEnvio(1, kLoja1));
  EXPECT_TRUE(FRepo.IniciarEnvio(1, kLoja2));
  EXPECT_EQ(Column(1, "TENTATIVAS").toInt(), 1);

  ASSERT_TRUE(FRepo.Reservar(2, 3, FLoja1));
  FRepo.Liberar(2, kLoja2);  // not loja2's to give back
  EXPECT_FALSE(FRepo.Reservar(2, 3, FLoja2));
  FRepo.Liberar(2, kLoja1);
  EXPECT_TRUE(FRepo.Reservar(2, 3, FLoja2));
  // The attempt limit holds for a claim as for the single instance.
  Exec(FDb,
       QStringLiteral("UPDATE INTEGRACAO SET TENTATIVAS = 3, INSTANCIA_ESTADO = 0 WHERE ID = 2"));
  EXPECT_FALSE(FRepo.Reservar(2, 3, FLoja1));
}

// A row handed over by an instance that never came back waits for it, then goes to the
// operator with STATUS 3 (never to another instance); its owner finds it when it returns.
TEST_P(Sharing, RowsHandedOverByAVanishedInstanceGoToTheOperatorAfterTheLongerTimeout) {
  Prepare(3);
  for (int id : {1, 2}) {
    ASSERT_TRUE(FRepo.Reservar(id, 3, FLoja2));
    ASSERT_TRUE(FRepo.IniciarEnvio(id, kLoja2));
  }
  ASSERT_TRUE(FRepo.Reservar(3, 3, FLoja1));
  ASSERT_TRUE(FRepo.IniciarEnvio(3, kLoja1));
  Age(1);
  Age(3);
  EXPECT_EQ(FRepo.EnviosInterrompidos(kLoja2), (std::vector<int>{1, 2}));
  EXPECT_TRUE(FRepo.MarcarIncertos(kLoja1, 3600).size() == 1);
  EXPECT_EQ(Column(1, "STATUS").toInt(), 3);
  EXPECT_EQ(Column(2, "STATUS").toInt(), 0);  // recent: still waits for its owner
  EXPECT_EQ(Column(3, "STATUS").toInt(), 0);  // loja1's own: it decides from its journal
  EXPECT_TRUE(FRepo.MarcarIncertos(kLoja1, 3600).empty());
  EXPECT_EQ(FRepo.EnviosInterrompidos(kLoja2), (std::vector<int>{2}));
  EXPECT_EQ(Pending(FLoja1), (std::set<int>{}));
}

// An instance without a name on a table that named instances share: it takes a row only
// while nobody holds it, the named ones never claim a row it handed over, and it sees them.
TEST_P(Sharing, AnInstanceWithoutANameTakesOnlyFreeRowsAndSeesTheNamedOnes) {
  Exec(FDb, kptest::IntegracaoDdl(FCode, kRemetente, true));
  InsertRows(FDb, 3);
  bool columns = true;
  EXPECT_TRUE(FRepo.OutrasInstancias(3600, columns).isEmpty());
  EXPECT_FALSE(columns);  // alone: nothing to look at yet
  EXPECT_FALSE(FRepo.TemColunasInstancia());

  TMigrationRunner(FDb, true).RunAll();  // a named instance started on the table
  EXPECT_TRUE(FRepo.TemColunasInstancia());
  EXPECT_TRUE(FRepo.OutrasInstancias(3600, columns).isEmpty());
  EXPECT_TRUE(columns);

  ASSERT_TRUE(FRepo.IniciarEnvio(1, QString()));
  EXPECT_EQ(Column(1, "TENTATIVAS").toInt(), 1);
  EXPECT_FALSE(FRepo.Reservar(1, 3, FLoja1));  // handed over by the unnamed one
  ASSERT_TRUE(FRepo.Reservar(2, 3, FLoja1));
  EXPECT_FALSE(FRepo.IniciarEnvio(2, QString()));  // held by loja1
  EXPECT_EQ(Column(2, "TENTATIVAS").toInt(), 0);
  EXPECT_EQ(FRepo.OutrasInstancias(3600, columns), QStringList{kLoja1});

  // Stopped before WhatsApp confirmed: its row goes back to everyone, loja1's stays loja1's.
  EXPECT_EQ(FRepo.EnviosInterrompidos(QString()), (std::vector<int>{1}));
  FRepo.Liberar(1, QString());
  FRepo.Liberar(2, QString());
  EXPECT_TRUE(FRepo.Reservar(1, 3, FLoja1));
  EXPECT_FALSE(FRepo.Reservar(2, 3, FLoja2));
}

// Rows routed to a name or number that no instance noted recently are counted per
// REMETENTE; an instance that stopped long ago counts as none.
TEST_P(Sharing, RowsRoutedToAnInstanceNobodyRunsAreCountedPerRemetente) {
  Prepare(6, {{2, kLoja2}, {3, kLoja2}, {4, kNumero1}, {5, QStringLiteral("loja9")}});
  using TCounts = std::vector<std::pair<QString, int64_t>>;
  EXPECT_EQ(FRepo.SemInstancia(3, 600),
            (TCounts{{kNumero1, 1}, {kLoja2, 2}, {QStringLiteral("loja9"), 1}}));

  FRepo.Anunciar(FLoja1);
  FRepo.Anunciar(FLoja1);  // the same second again: still noted once
  FRepo.Anunciar(TInstancia{kLoja2, QString(), 300});
  EXPECT_EQ(FRepo.SemInstancia(3, 600), (TCounts{{QStringLiteral("loja9"), 1}}));
  // Not logged in at its next start: the number it had still counts.
  FRepo.Anunciar(TInstancia{kLoja1, QString(), 300});
  EXPECT_EQ(FRepo.SemInstancia(3, 600), (TCounts{{QStringLiteral("loja9"), 1}}));

  Exec(FDb, QStringLiteral("UPDATE INTEGRACAO_INSTANCIAS SET VISTO = 0 WHERE NOME = 'loja2'"));
  Exec(FDb, QStringLiteral("UPDATE INTEGRACAO SET STATUS = 1 WHERE ID = 5"));
  EXPECT_EQ(FRepo.SemInstancia(3, 600), (TCounts{{kLoja2, 2}}));
}

INSTANTIATE_TEST_SUITE_P(AllEngines, Sharing, ::testing::ValuesIn(kSqlStores),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
