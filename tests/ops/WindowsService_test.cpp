// The Windows service's name, one per application folder, and its daily log file. Plain
// code, run on both systems (under Wine for Windows).
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/Service.Windows.h"
#include "support/Files.h"

namespace {

bool IsServiceName(const QString& Name) {
  // The control manager's limit, and no character it or `sc` would trip on.
  if (Name.isEmpty() || Name.size() > 256) return false;
  for (const QChar c : Name)
    if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('-') &&
        c != QLatin1Char('_'))
      return false;
  return true;
}

struct TNameCase {
  const char* name;
  const char* folder;
  const char* start;  // the readable part before the 8 hex digits
};

class ServiceName : public ::testing::TestWithParam<TNameCase> {};

TEST_P(ServiceName, ReadableSafeAndOfTheFullPath) {
  const QString folder = QString::fromUtf8(GetParam().folder);
  const QString name = ServiceNameForFolder(folder);
  EXPECT_TRUE(IsServiceName(name)) << name.toStdString();
  EXPECT_TRUE(name.startsWith(QString::fromUtf8(GetParam().start))) << name.toStdString();
  EXPECT_EQ(name.size(), QString::fromUtf8(GetParam().start).size() + 8) << name.toStdString();
  // The same folder, written another way (trailing separator, letter case), is the same
  // service; the display name shows the folder.
  EXPECT_EQ(ServiceNameForFolder(folder + QLatin1Char('/')), name);
  // (The control manager compares service names without regard to case.)
  EXPECT_EQ(ServiceNameForFolder(folder.toUpper()).toLower(), name.toLower());
  EXPECT_TRUE(ServiceDisplayName(folder).startsWith(QStringLiteral("KroParvolta (")));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ServiceName,
    ::testing::Values(
        TNameCase{"Installed", "C:/Users/ana/AppData/Local/KroParvolta", "KroParvolta-KroParvolta-"},
        TNameCase{"SpacesAndAccents", "C:/kp teste ção", "KroParvolta-kptesteo-"},
        TNameCase{"NothingReadable", "C:/çã", "KroParvolta-"},
        TNameCase{"LongName",
                  "D:/dados/uma-pasta-com-um-nome-muito-comprido-mesmo-para-o-servico",
                  "KroParvolta-uma-pasta-com-um-nome-muito-comprido-mes-"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two accounts, each with its own folder of the same name, run side by side.
TEST(ServiceNameOfTwoFolders, SameFolderNameDifferentPathsGiveTwoServices) {
  const QString ana = ServiceNameForFolder(QStringLiteral("C:/Users/ana/AppData/Local/KroParvolta"));
  const QString bia = ServiceNameForFolder(QStringLiteral("C:/Users/bia/AppData/Local/KroParvolta"));
  EXPECT_NE(ana, bia);
  EXPECT_EQ(ana.left(ana.size() - 8), bia.left(bia.size() - 8));
}

TEST(DailyLog, OneUtf8FilePerDayAndOldOnesGo) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QDate today(2026, 3, 31);
  const QString logs = tmp.filePath(QStringLiteral("logs"));
  ASSERT_TRUE(QDir().mkpath(logs));
  // What a month of running left: the day 30 days back stays, older ones go, other files
  // in the folder are not ours.
  const struct {
    QString file;
    bool kept;
  } before[] = {
      {QStringLiteral("kroparvolta-2026-03-01.log"), true},
      {QStringLiteral("kroparvolta-2026-02-28.log"), false},
      {QStringLiteral("kroparvolta-2025-12-31.log"), false},
      {QStringLiteral("kroparvolta-2026-03-30.log"), true},
      {QStringLiteral("kroparvolta-velho.log"), true},
      {QStringLiteral("outro-2020-01-01.log"), true},
  };
  for (const auto& b : before) kptest::WriteBytes(logs + QLatin1Char('/') + b.file, "x\n");

  TDailyLog log(tmp.path() + QLatin1Char('/'));
  const QString line1 = QStringLiteral("[10:00:00] [INFO] Sistema iniciado — ação\n");
  const QString line2 = QStringLiteral("[10:00:01] [ERRO] Falha na conexão\n");
  ASSERT_TRUE(log.WriteOn(today, line1.toUtf8()));
  ASSERT_TRUE(log.WriteOn(today, line2.toUtf8()));
  EXPECT_EQ(log.FileFor(today), logs + QStringLiteral("/kroparvolta-2026-03-31.log"));
  EXPECT_EQ(kptest::ReadBytes(log.FileFor(today)), (line1 + line2).toUtf8());
  for (const auto& b : before)
    EXPECT_EQ(QFile::exists(logs + QLatin1Char('/') + b.file), b.kept) << b.file.toStdString();

  // The next day: a file of its own, and the day that is now 31 days old goes.
  ASSERT_TRUE(log.WriteOn(today.addDays(1), "[00:00:01] [INFO] x\n"));
  EXPECT_TRUE(QFile::exists(logs + QStringLiteral("/kroparvolta-2026-04-01.log")));
  EXPECT_FALSE(QFile::exists(logs + QStringLiteral("/kroparvolta-2026-03-01.log")));
  EXPECT_EQ(kptest::ReadBytes(log.FileFor(today)), (line1 + line2).toUtf8());
}

TEST(DailyLog, FolderIsCreatedWhenMissing) {
  QTemporaryDir tmp;
  TDailyLog log(tmp.path());
  ASSERT_TRUE(log.Write("linha\n"));
  EXPECT_EQ(kptest::ReadBytes(log.FileFor(QDate::currentDate())), QByteArray("linha\n"));
}

}  // namespace
