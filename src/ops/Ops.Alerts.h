#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

// Runs the operator's alert program: no shell, the event name as its one argument, the
// event's data in KP_ALERTA_* environment variables (never in a command line), stopped after
// a time limit. What it prints goes to the console. Lives on the event loop's thread.
class TAlertRunner : public QObject {
 public:
  using TData = std::map<QString, QString>;  // NAME -> value, exported as KP_ALERTA_NAME

  // Program empty: alerts are off. Log receives the console lines.
  TAlertRunner(const QString& Program, int TimeLimitSeconds, const QString& AppFolder,
               std::function<void(const QString& Msg, bool IsError)> Log);
  ~TAlertRunner() override;

  void Fire(const QString& Evento, const QString& Mensagem, const TData& Data = {});

 private:
  const QString FProgram;
  const int FTimeLimitMs;
  const QString FAppFolder;
  std::function<void(const QString&, bool)> FLog;
};

// Decides when a lasting outage becomes an alert: once per outage, after it has lasted the
// set number of seconds. Plain logic on a clock in milliseconds, called about once a second.
class TOutageAlarm {
 public:
  explicit TOutageAlarm(int64_t LimitSeconds) : FLimitMs(LimitSeconds * 1000) {}
  // Down: the thing is unavailable now. True exactly once per outage, when it has been
  // down for at least the limit.
  bool Update(bool Down, int64_t NowMs);
  // How long the current outage lasts (0 when up).
  int64_t DownForMs(int64_t NowMs) const { return FDownSince < 0 ? 0 : NowMs - FDownSince; }

 private:
  const int64_t FLimitMs;
  int64_t FDownSince = -1;
  bool FFired = false;
};
