#pragma once

#include <QDate>
#include <QString>
#include <mutex>

// Messages this instance sent today, for its daily limit ([Instancia] LimiteDiario). Kept in
// a small file beside Config.ini so that a restart does not reset the day; a new local day
// starts again from zero. Without a path the count lives in memory only.
class TDailyCount {
 public:
  explicit TDailyCount(QString Path = QString());

  int Today(const QDate& Hoje = QDate::currentDate());
  // Counts one more message sent today. Raises EKpError when the file cannot be written.
  void Add(const QDate& Hoje = QDate::currentDate());

 private:
  void Read();
  const QString FPath;
  bool FRead = false;
  QDate FDia;
  int FCount = 0;
  std::mutex FLock;
};
