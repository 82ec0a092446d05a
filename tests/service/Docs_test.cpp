// The administrator's documents give the INTEGRACAO statement of each SQL server: the very
// statements --criar-tabela runs, so that a table made by hand is the same table.

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include "data/Repository.Migration.h"

namespace {

QString Normalized(QString Sql) {
  Sql.replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "));
  Sql.replace(QStringLiteral("( "), QStringLiteral("("));
  return Sql.trimmed();
}

// Every CREATE TABLE INTEGRACAO line of a document, a label ("SQLite:") in front allowed.
QSet<QString> StatementsIn(const QString& Path) {
  QFile f(Path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << Path.toStdString();
  QSet<QString> found;
  for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
    const qsizetype at = line.indexOf(QLatin1String("CREATE TABLE INTEGRACAO"));
    if (at >= 0) found << Normalized(line.mid(at));
  }
  return found;
}

TEST(Documents, GiveTheStatementOfEachServerAsTheServiceRunsIt) {
  QSet<QString> expected;
  for (const char* code : {"SQLITE", "PG", "MYSQL", "FB", "MSSQL", "ORA"})
    expected << Normalized(IntegracaoCreateStatement(QLatin1String(code)));
  for (const char* doc : {"docs/manual.md", "docs/man/kroparvolta-service.1.scd"}) {
    SCOPED_TRACE(doc);
    const QSet<QString> found = StatementsIn(QStringLiteral(KP_SOURCE_DIR "/") + QLatin1String(doc));
    for (const QString& s : expected - found) ADD_FAILURE() << "missing: " << s.toStdString();
    for (const QString& s : found - expected) ADD_FAILURE() << "not the service's: " << s.toStdString();
  }
}

}  // namespace
