// Run by CiGuard_test without the PostgreSQL server's variables: a fixture that needs the
// server and a body that would dereference its table.
#include <gtest/gtest.h>

#include "support/Integracao.h"

namespace {

class NeedsPg : public ::testing::Test {
 protected:
  void SetUp() override { db = kptest::ServerIntegracao(QStringLiteral("PG"), bank); }
  TBankConfig bank;
  std::unique_ptr<kptest::TTestDb> db;
};

TEST_F(NeedsPg, UsesTheTable) { db->Insert(QStringLiteral("11999998888"), QStringLiteral("x")); }

}  // namespace
