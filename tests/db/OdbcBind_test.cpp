// Bound texts reach the server as they are, whichever driver layer carries them: Qt's
// native drivers, or ODBC (psqlODBC and MariaDB Connector/ODBC here; on Windows every server
// goes through ODBC). Qt 6.4's ODBC driver sends a bound text with a trailing 0 that MariaDB
// keeps: the length is one too many and "=" with a bound text finds nothing.
#include <gtest/gtest.h>

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "data/BoundQuery.h"
#include "data/Errors.h"
#include "data/Repository.Database.h"
#include "support/Integracao.h"
#include "support/Stores.h"

using namespace kptest;

namespace {

struct TServerKind {
  const char* name;
  const char* driver;
  const char* odbc;  // null: Qt's native driver
};
void PrintTo(const TServerKind& k, std::ostream* os) { *os << k.name; }

const TServerKind kKinds[] = {
    {"PostgreSQL", "PG", nullptr},
    {"MariaDB", "MYSQL", nullptr},
    {"PostgreSQLOdbc", "PG", kOdbcPostgreSQL},
    {"MariaDBOdbc", "MYSQL", kOdbcMariaDB},
};

struct TTextCase {
  const char* name;
  QString text;  // null: NULL
};

const TTextCase kTexts[] = {
    {"Empty", QStringLiteral("")},
    {"Ascii", QStringLiteral("3EB0C431C26A1916E9F2")},
    {"Accents", QStringLiteral("Ação café über ñandú Ærø — €")},
    // Over 254 bytes: Qt's driver takes its long-text path there.
    {"Long", QString(300, QLatin1Char('x')) + QStringLiteral("é")},
    {"ConnectionStringCharacters", QStringLiteral("a}b;c={d}")},
    {"Null", QString()},
};

class OdbcBind : public ::testing::TestWithParam<TServerKind> {
 protected:
  void SetUp() override {
    const TServerKind& k = GetParam();
    if (k.odbc && !OdbcDriverRegistered(QLatin1String(k.odbc))) return;
    const auto bank = RequireServer(ServerStore(QLatin1String(k.driver)));
    if (!bank) return;
    TBankConfig b = *bank;
    if (k.odbc) b.OdbcDriver = QLatin1String(k.odbc);
    FDb.Connect(b);
    FProducer = OpenServer(ServerStore(QLatin1String(k.driver)), *bank);
    const bool pg = QLatin1String(k.driver) == QLatin1String("PG");
    Exec(QStringLiteral("DROP TABLE IF EXISTS KP_ODBC_BIND"));
    Exec(QStringLiteral("CREATE TABLE KP_ODBC_BIND (ID INTEGER PRIMARY KEY, NOME VARCHAR(400))") +
         (pg ? QString() : QStringLiteral(" DEFAULT CHARSET=utf8mb4")));
  }
  void TearDown() override {
    if (FDb.IsConnected()) Exec(QStringLiteral("DROP TABLE IF EXISTS KP_ODBC_BIND"));
  }
  void Exec(const QString& sql) {
    FDb.Run([&](QSqlDatabase& db) { ExecSql(db, sql); });
  }
  // sql with :ID / :N bound, the first column of its first row.
  QVariant Scalar(const QString& sql, int id, const QString& text) {
    return FDb.Run([&](QSqlDatabase& db) {
      TBoundQuery q(db);
      if (!q.prepare(sql)) throw EKpError(q.lastError().text());
      if (sql.contains(QLatin1String(":ID"))) q.bindValue(QStringLiteral(":ID"), id);
      if (sql.contains(QLatin1String(":N"))) q.bindValue(QStringLiteral(":N"), text);
      if (!q.exec() || !q.next()) throw EKpError(q.lastError().text());
      return q.value(0);
    });
  }
  TDatabaseConnection FDb;
  std::unique_ptr<TTestDb> FProducer;  // Qt's native driver, as the producer writes
};

TEST_P(OdbcBind, BoundTextsKeepTheirLengthAndCompareEqual) {
  int id = 0;
  for (const TTextCase& c : kTexts) {
    SCOPED_TRACE(c.name);
    // One row written by the producer, one by the system.
    const int theirs = ++id, ours = ++id;
    {
      QSqlQuery q(FProducer->Db());
      ASSERT_TRUE(q.prepare(QStringLiteral("INSERT INTO KP_ODBC_BIND (ID, NOME) VALUES (?, ?)")));
      q.addBindValue(theirs);
      q.addBindValue(c.text);
      ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }
    FDb.Run([&](QSqlDatabase& db) {
      TBoundQuery q(db);
      ASSERT_TRUE(q.prepare(QStringLiteral("INSERT INTO KP_ODBC_BIND (ID, NOME) VALUES (:ID, :N)")));
      q.bindValue(QStringLiteral(":ID"), ours);
      q.bindValue(QStringLiteral(":N"), c.text);
      ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    });
    const QVariant stored =
        Scalar(QStringLiteral("SELECT NOME FROM KP_ODBC_BIND WHERE ID = :ID"), ours, {});
    if (c.text.isNull()) {
      EXPECT_TRUE(stored.isNull());
      continue;
    }
    EXPECT_EQ(stored.toString(), c.text);
    EXPECT_EQ(Scalar(QStringLiteral("SELECT CHAR_LENGTH(NOME) FROM KP_ODBC_BIND WHERE ID = :ID"),
                     ours, {})
                  .toInt(),
              c.text.size());
    // The bound text on the other side of "=" (the receipt's and the instance's lookups)
    // finds the producer's row and ours.
    EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM KP_ODBC_BIND WHERE NOME = :N"), 0,
                     c.text)
                  .toInt(),
              2);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, OdbcBind, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
