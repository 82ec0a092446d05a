// What every store must agree on, as one table of cases run over all six (SQLite, the
// three servers of scripts/start-test-databases, dBase and Paradox): which rows are pending
// and in what order, and which sent rows the clean-up removes. Each store is set up once
// per test; the cases run one after the other on it, each under its own trace.
#include "support/Stores.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QTemporaryDir>
#include <optional>
#include <vector>

#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "support/Producer.h"

using namespace kptest;

namespace {

TStoreRow Row(int id, int status = 0, std::optional<int> tentativas = 0, QDate data = {}) {
  TStoreRow r;
  r.Id = id;
  r.Status = status;
  r.Tentativas = tentativas;
  r.Data = data;
  return r;
}

struct TPendingCase {
  const char* name;
  std::vector<TStoreRow> rows;
  int max;
  std::vector<int> expected;
  // Where the table files read otherwise: a blank field is zero there, NULL never compares.
  std::optional<std::vector<int>> expectedInFiles{};
};

const std::vector<TStoreRow> kMixed{Row(9, 0, 3), Row(5, 0, 2), Row(3, 1),
                                    Row(2),       Row(7, 2),    Row(4, 0, 0)};
const std::vector<TStoreRow> kWithRetries{Row(5),    Row(2, 0, 2), Row(9, 0, 3), Row(7, 1),
                                          Row(4, 2), Row(1, 0, 4), Row(3, 0, 1)};

const TPendingCase kPendingCases[] = {
    {"EmptyTable", {}, 3, {}},
    {"SentAndGivenUpRowsLeftOut", kMixed, 3, {2, 4, 5}},
    {"LargerMaximumTakesTheRowAtThree", kMixed, 10, {2, 4, 5, 9}},
    {"RetriedRowsInIdOrder", kWithRetries, 3, {2, 3, 5}},
    {"ZeroMaximumTakesNothing", kWithRetries, 0, {}},
    {"NullAttempts", {Row(11, 0, std::nullopt), Row(2)}, 3, {2}, std::vector<int>{2, 11}},
};

struct TCutOffCase {
  const char* name;
  int days;
  std::vector<int> kept;
};

// Sent rows dated before the cut-off day go; the cut-off day itself, errors, undated and
// waiting rows stay.
const TCutOffCase kCutOffCases[] = {
    {"ThirtyDays", 30, {2, 3, 4, 5, 6, 7}},
    {"ZeroDaysKeepsToday", 0, {4, 5, 6, 7}},
};

std::vector<TStoreRow> CutOffRows() {
  const QDate today = QDate::currentDate();
  return {Row(1, 1, 0, today.addDays(-31)),
          Row(2, 1, 0, today.addDays(-30)),
          Row(3, 1, 0, today.addDays(-1)),
          Row(4, 2, 0, today.addDays(-400)),
          Row(5, 1, 0),
          Row(6, 0, 0, today.addDays(-400)),
          Row(7, 1, 0, today),
          Row(8, 1, 0, today.addDays(-365))};
}

class Stores : public ::testing::TestWithParam<TStoreKind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    FStore = MakeStore(GetParam(), FDir.path());
    if (!FStore) return;  // no server here: skipped, or a fatal failure under CI
    FDb.Connect(FStore->Bank);
  }
  void Fill(const std::vector<TStoreRow>& rows) {
    FStore->Clear();
    for (const TStoreRow& r : rows) FStore->Add(r);
  }
  std::vector<int> PendingIds(int max) {
    std::vector<int> ids;
    for (const TMessageModel& m : FRepo.GetPendentes(max)) ids.push_back(m.ID);
    return ids;
  }

  QTemporaryDir FDir;
  std::unique_ptr<TStore> FStore;
  TDatabaseConnection FDb;
  TIntegracaoRepository FRepo{FDb};
};

TEST_P(Stores, PendingRowsComeInIdOrderBelowTheMaximum) {
  for (const TPendingCase& c : kPendingCases) {
    SCOPED_TRACE(c.name);
    Fill(c.rows);
    const std::vector<int>& expected =
        GetParam().file && c.expectedInFiles ? *c.expectedInFiles : c.expected;
    EXPECT_EQ(PendingIds(c.max), expected);
  }
  // A pending row carries its fields, without the attachment's bytes.
  {
    SCOPED_TRACE("Fields");
    TStoreRow r = Row(5, 0, 2);
    r.Texto = QStringLiteral("Olá");
    r.Nome = QStringLiteral("boleto.pdf");
    Fill({r});
    const auto rows = FRepo.GetPendentes(3);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ID, 5);
    EXPECT_EQ(rows[0].Status, mssAguardando);
    EXPECT_EQ(rows[0].Tentativas, 2);
    EXPECT_EQ(rows[0].Texto, QStringLiteral("Olá"));
    EXPECT_EQ(rows[0].NomeArquivo, QStringLiteral("boleto.pdf"));
    EXPECT_TRUE(rows[0].ArquivoBlob.isEmpty());
  }
}

TEST_P(Stores, LimparAntigosKeepsTheCutOffDay) {
  for (const TCutOffCase& c : kCutOffCases) {
    SCOPED_TRACE(c.name);
    Fill(CutOffRows());
    FRepo.LimparAntigos(c.days);
    EXPECT_EQ(FStore->Ids(), c.kept);
    // A purge that leaves the primary index stale makes the producer's next insert fail.
    if (GetParam().driver == std::string("PARADOX")) {
      EXPECT_TRUE(ParadoxIndexMatches(FDir.path()));
    }
  }
}

#ifdef _WIN32
// Windows reaches PostgreSQL and MariaDB through ODBC whatever the kind says; Firebird needs
// its own client (fbclient.dll), which Wine does not have.
std::vector<TStoreKind> KindsHere() {
  std::vector<TStoreKind> kinds;
  for (const TStoreKind& k : kStoreKinds)
    if (std::string(k.driver) != "FB") kinds.push_back(k);
  return kinds;
}
#else
std::vector<TStoreKind> KindsHere() { return {std::begin(kStoreKinds), std::end(kStoreKinds)}; }
#endif

INSTANTIATE_TEST_SUITE_P(AllStores, Stores, ::testing::ValuesIn(KindsHere()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
