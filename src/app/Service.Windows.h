#pragma once

#include <QDate>
#include <QString>
#include <mutex>

// The program as a Windows service: its name in the service control manager, derived from
// the application folder, and its daily log file.

// "KroParvolta-<folder name, letters and digits only>-<8 hex digits of the full path>": two
// folders (two accounts) each get a service of their own, and the same folder always the
// same one. Path letter case does not count (Windows paths).
QString ServiceNameForFolder(const QString& AppFolder);
// "KroParvolta (C:\Users\ana\AppData\Local\KroParvolta)".
QString ServiceDisplayName(const QString& AppFolder);

// The console lines of a service, which has no console: logs\kroparvolta-AAAA-MM-DD.log in
// the application folder, UTF-8, one file a day (local date); a new day's first line
// deletes the files of more than KeepDays days. Any thread.
class TDailyLog {
 public:
  explicit TDailyLog(const QString& AppFolder, int KeepDays = 30);
  // Appends Text (whole lines) to today's file. False when the file could not be written.
  bool Write(const QByteArray& Text);
  // Same, for a given day (tests).
  bool WriteOn(const QDate& Day, const QByteArray& Text);
  QString FileFor(const QDate& Day) const;

 private:
  void Prune(const QDate& Today);
  const QString FFolder;
  const int FKeepDays;
  std::mutex FLock;
  QDate FPruned;
};
