// INTEGRACAO made by the program on each database server, in that server's types: a database
// without it is reported as such, and once created a row goes out.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/Controller.Main.h"
#include "support/Support.h"

using namespace kptest;

namespace {

class CreateTableTest : public ::testing::TestWithParam<TServerStore> {};

TEST_P(CreateTableTest, AMissingTableIsReportedThenCreatedAndARowGoesOut) {
  const TServerStore& s = GetParam();
  const auto bank = RequireServer(s);
  if (!bank) return;
  auto db = OpenServer(s, *bank);
  db->TryExec(QStringLiteral("DROP TABLE INTEGRACAO"));
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString folder = tmp.path() + QLatin1Char('/');
  TConfigIni::Dispatch(bank->DriverID, bank->Database).Banco(*bank).WriteIn(folder);
  TFakeInject inject;
  auto c = std::make_unique<TMainController>(&inject, folder,
                                             std::make_shared<TScriptedWaiter>());
  const QString absent =
      QStringLiteral("A tabela INTEGRACAO não existe neste banco de dados (%1).").arg(s.driver);

  QString error;
  bool missing = false;
  EXPECT_FALSE(c->TestBankConnection(*bank, error, &missing));
  EXPECT_TRUE(missing);
  EXPECT_EQ(error, absent);
  missing = false;
  EXPECT_FALSE(c->TryConnectDB(error, &missing));
  EXPECT_TRUE(missing);
  EXPECT_EQ(error, absent);

  ASSERT_TRUE(c->CreateIntegracaoTable(*bank, error)) << error.toStdString();
  // A second time the table (which may hold messages by now) is left alone.
  EXPECT_FALSE(c->CreateIntegracaoTable(*bank, error));
  EXPECT_EQ(error, "A tabela INTEGRACAO já existe; ela não será substituída.");
  ASSERT_TRUE(c->TestBankConnection(*bank, error)) << error.toStdString();
  ASSERT_TRUE(c->TryConnectDB(error)) << error.toStdString();

  // The producer inserts without an ID: the server numbers the row.
  const int id = db->Insert(QStringLiteral("5511977776666"), QStringLiteral("olá, servidor"));
  c->HandleInjectGetStatus(&inject);
  c->ProcessMessageQueue();
  ASSERT_TRUE(WaitUntil([&] { return !c->IsQueueProcessing(); }));
  ASSERT_EQ(inject.Sent().size(), 1u);
  EXPECT_EQ(inject.Sent()[0].Texto, QStringLiteral("olá, servidor"));
  const auto row = db->Row(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, 1);
  EXPECT_TRUE(row->HasDate);
  EXPECT_TRUE(row->HasTime);

  c.reset();
  // The producer's own table again, for the other tests of this server.
  RecreateIntegracao(*db, s);
}

INSTANTIATE_TEST_SUITE_P(Servers, CreateTableTest, ::testing::ValuesIn(kServerStores),
                         [](const auto& info) { return std::string(info.param.driver); });

}  // namespace
