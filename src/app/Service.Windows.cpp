#include "Service.Windows.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
QString NativeFolder(const QString& AppFolder) {
  return QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(AppFolder).absoluteFilePath()));
}
}  // namespace

QString ServiceNameForFolder(const QString& AppFolder) {
  const QString full = NativeFolder(AppFolder);
  QString name;
  for (const QChar c : QFileInfo(QDir::cleanPath(AppFolder)).fileName())
    if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
        (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
        (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') ||
        c == QLatin1Char('-'))
      name += c;
  name = name.left(40);
  const QByteArray hash =
      QCryptographicHash::hash(full.toLower().toUtf8(), QCryptographicHash::Sha256).toHex().left(8);
  return QStringLiteral("KroParvolta-") + (name.isEmpty() ? QString() : name + QLatin1Char('-')) +
         QString::fromLatin1(hash);
}

QString ServiceDisplayName(const QString& AppFolder) {
  return QStringLiteral("KroParvolta (%1)").arg(NativeFolder(AppFolder));
}

TDailyLog::TDailyLog(const QString& AppFolder, int KeepDays)
    : FFolder(QDir::cleanPath(AppFolder) + QStringLiteral("/logs")), FKeepDays(KeepDays) {}

QString TDailyLog::FileFor(const QDate& Day) const {
  return FFolder + QStringLiteral("/kroparvolta-") + Day.toString(QStringLiteral("yyyy-MM-dd")) +
         QStringLiteral(".log");
}

bool TDailyLog::Write(const QByteArray& Text) { return WriteOn(QDate::currentDate(), Text); }

bool TDailyLog::WriteOn(const QDate& Day, const QByteArray& Text) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FPruned != Day) {
    QDir().mkpath(FFolder);
    Prune(Day);
    FPruned = Day;
  }
  // Opened for each line: nothing stays open across a day's change or a move of the file.
  QFile f(FileFor(Day));
  // The folder removed by hand meanwhile is made again.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Append) &&
      (!QDir().mkpath(FFolder) || !f.open(QIODevice::WriteOnly | QIODevice::Append)))
    return false;
  return f.write(Text) == Text.size();
}

void TDailyLog::Prune(const QDate& Today) {
  // By hand, not a regular expression: the MinGW runtime crashes when a thread that used
  // one ends, and any thread may write the day's first line.
  const QLatin1String prefix("kroparvolta-"), suffix(".log");
  const QDate oldest = Today.addDays(-FKeepDays);
  for (const QString& name : QDir(FFolder).entryList(QDir::Files)) {
    if (name.size() != prefix.size() + 10 + suffix.size() || !name.startsWith(prefix) ||
        !name.endsWith(suffix))
      continue;
    const QDate day = QDate::fromString(name.mid(prefix.size(), 10), QStringLiteral("yyyy-MM-dd"));
    if (day.isValid() && day < oldest) QFile::remove(FFolder + QLatin1Char('/') + name);
  }
}
