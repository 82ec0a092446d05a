// The administrator's documents give the INTEGRACAO statement of each SQL server: the very
// statements --criar-tabela runs, so that a table made by hand is the same table; and the
// keys of Config.ini as the program's table of settings has them.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include "data/Model.Settings.h"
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

// docs/config-keys.md is written from the table: KP_WRITE_DOCS=1 rewrites it.
TEST(Documents, ListTheKeysOfConfigIniAsTheTableHasThem) {
  const QString path = QStringLiteral(KP_SOURCE_DIR "/docs/config-keys.md");
  const QByteArray expected = SettingsMarkdown().toUtf8();
  if (qEnvironmentVariableIsSet("KP_WRITE_DOCS")) {
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(expected);
  }
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  EXPECT_EQ(f.readAll(), expected) << "rewrite it: KP_WRITE_DOCS=1 ctest -R Documents";
}

// A key in an example of a document (or in the package's sample Config.ini) that the program
// does not read would do nothing.
TEST(Documents, NameOnlyKeysTheProgramReads) {
  QSet<QString> sections, keys;
  for (const TSettingKey& k : SettingKeys()) {
    sections << QString::fromLatin1(k.Section).toLower();
    keys << QString::fromLatin1(k.Section).toLower() + QLatin1Char('/') +
                QString::fromLatin1(k.Key).toLower();
  }
  QStringList docs{QStringLiteral(KP_SOURCE_DIR "/README.md")};
  const QDir dir(QStringLiteral(KP_SOURCE_DIR "/docs"));
  for (const QString& name : dir.entryList({QStringLiteral("*.md")}, QDir::Files))
    docs << dir.filePath(name);
  docs << QStringLiteral(KP_SOURCE_DIR "/packaging/Config.ini.exemplo");
  const QRegularExpression header(QStringLiteral("^\\[([A-Za-z ]+)\\]\\s*$"));
  const QRegularExpression assignment(QStringLiteral("^([A-Za-z_][A-Za-z0-9_]*)\\s*="));
  int checked = 0;
  for (const QString& doc : docs) {
    QFile f(doc);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << doc.toStdString();
    // The sample Config.ini of the package is one example from top to bottom.
    bool inBlock = doc.endsWith(QLatin1String(".exemplo"));
    QString section;
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
      if (line.startsWith(QLatin1String("```"))) {
        inBlock = !inBlock;
        section.clear();
        continue;
      }
      if (!inBlock) continue;
      if (const auto m = header.match(line); m.hasMatch()) {
        section = m.captured(1).toLower();
        continue;
      }
      const auto m = assignment.match(line);
      // Message files ([ENVIO]) and other files' sections are not Config.ini's.
      if (!m.hasMatch() || !sections.contains(section)) continue;
      ++checked;
      EXPECT_TRUE(keys.contains(section + QLatin1Char('/') + m.captured(1).toLower()))
          << doc.toStdString() << ": [" << section.toStdString() << "] "
          << m.captured(1).toStdString();
    }
  }
  EXPECT_GT(checked, 0);  // the examples were found at all
}

}  // namespace
