// kroparvolta-service --criar-tabela on each SQL store of the test set: the table it makes,
// in that database's types, is one the service then sends from.

#include "ops/OpsProcess.h"

using namespace kptest;

namespace {

class CreateTable : public OpsProcess, public ::testing::WithParamInterface<TServerStore> {};

TEST_P(CreateTable, MakesATableTheServiceSendsFrom) {
  const TServerStore& store = GetParam();
  const auto bank = RequireStore(store, folder);
  if (!bank) return;
  auto db = OpenStore(store, *bank);
  db->TryExec(QStringLiteral("DROP TABLE INTEGRACAO"));
  TConfigIni().Banco(*bank).Account().WriteIn(folder);

  TServiceRun create(folder);
  create.Start({QStringLiteral("--dir"), folder, QStringLiteral("--criar-tabela")});
  ASSERT_EQ(create.WaitExit(), 0) << create.Err.toStdString();
  EXPECT_TRUE(create.Out.startsWith(QStringLiteral("Tabela INTEGRACAO criada em %1 ")
                                        .arg(QLatin1String(store.driver))))
      << create.Out.toStdString();

  const int id = db->Insert(QStringLiteral("11 96666-5555"), QStringLiteral("Tabela do serviço"));
  Start();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("[ID %1] Mensagem enviada → 11 96666-5555").arg(id)))
      << svc.Out.toStdString();
  // Recorded in the row it made: stopped before that, the service would leave it to its
  // journal for the next start.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto row = db->Row(id);
        return row && row->Status == 1;
      },
      30))
      << svc.Out.toStdString();
  EXPECT_EQ(Terminate(), 0);
  EXPECT_FALSE(svc.Out.contains("[ERRO]")) << svc.Out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Stores, CreateTable, ::testing::ValuesIn(kSqlStores),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
