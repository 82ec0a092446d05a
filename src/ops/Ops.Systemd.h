#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <functional>

// systemd's side of the service (Type=notify): READY once the data source answered, a
// STATUS line, and the watchdog. Without NOTIFY_SOCKET every call does nothing.
//
// The watchdog is fed from the event loop, but only while the dispatch cycle moves: a
// cycle that has not moved for longer than the watchdog interval (outside its pauses)
// starves it, and systemd restarts the service.
class TSystemdNotifier : public QObject {
 public:
  // StalledMs: how long the running cycle has not moved (TDispatchStats::StalledMs).
  // OnStall: told once per stall, with the seconds it lasted so far.
  explicit TSystemdNotifier(std::function<int64_t()> StalledMs,
                            std::function<void(int64_t Seconds)> OnStall = nullptr);
  ~TSystemdNotifier() override;

  void Ready(const QString& Status);
  void Status(const QString& Status);
  void Stopping();

  // True when Out is the stream journald reads from (JOURNAL_STREAM names its device and
  // inode): lines then carry their syslog priority.
  static bool IsJournalStream(FILE* Out);

 private:
  void Feed();
  void Send(const QByteArray& State);

  std::function<int64_t()> FStalledMs;
  std::function<void(int64_t)> FOnStall;
  int64_t FWatchdogMs = 0;
  bool FStalled = false;
  QString FLastStatus;
  QTimer FWatchdogTimer;
};
