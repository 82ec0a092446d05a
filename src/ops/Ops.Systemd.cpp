/*
 * Speaks systemd's notify protocol through the platform layer. Ready and Status send STATUS lines,
 * and Stopping ends the watchdog. A timer sends WATCHDOG=1 only while the StalledMs callback stays
 * within the watchdog interval.
 */
#include "Ops.Systemd.h"

#include "platform/Platform.ServiceManager.h"

TSystemdNotifier::TSystemdNotifier(std::function<int64_t()> StalledMs,
                                   std::function<void(int64_t)> OnStall)
    : FStalledMs(std::move(StalledMs)), FOnStall(std::move(OnStall)) {
  // Zero when systemd set no watchdog; no timer runs then and Feed is never called.
  const uint64_t usec = platform::ServiceWatchdogUsec();
  if (usec > 0) {
    FWatchdogMs = int64_t(usec / 1000);
    // A watchdog under 1000 microseconds would round to 0 ms, and any stall at all would then
    // starve it.
    if (FWatchdogMs < 1) FWatchdogMs = 1;
    // Twice per interval, as systemd recommends, so one late tick does not count.
    FWatchdogTimer.setInterval(int(std::max<int64_t>(FWatchdogMs / 2, 1)));
    connect(&FWatchdogTimer, &QTimer::timeout, this, [this] { Feed(); });
    FWatchdogTimer.start();
    // Fed at once so the first ping does not wait half an interval; a 30 s watchdog, for example,
    // gives a 15 s timer.
    Feed();
  }
}

TSystemdNotifier::~TSystemdNotifier() = default;

void TSystemdNotifier::Send(const QByteArray& State) { platform::NotifyServiceManager(State); }

void TSystemdNotifier::Ready(const QString& Status) {
  FLastStatus = Status;
  Send("READY=1\nSTATUS=" + Status.toUtf8());
}

void TSystemdNotifier::Status(const QString& Status) {
  // An unchanged line is not sent again, so callers may pass the same status on every tick.
  if (Status == FLastStatus) return;
  FLastStatus = Status;
  Send("STATUS=" + Status.toUtf8());
}

void TSystemdNotifier::Stopping() {
  // The timer is stopped first so that no WATCHDOG=1 follows STOPPING=1.
  FWatchdogTimer.stop();
  Send("STOPPING=1\nSTATUS=Encerrando");
}

void TSystemdNotifier::Feed() {
  const int64_t stalled = FStalledMs ? FStalledMs() : 0;
  if (stalled > FWatchdogMs) {
    // FStalled latches, so OnStall runs once per stall; 45000 ms, for example, is reported as 45.
    // The flag clears when the cycle moves again.
    if (!FStalled && FOnStall) FOnStall(stalled / 1000);
    FStalled = true;
    return;
  }
  FStalled = false;
  Send("WATCHDOG=1");
}

bool TSystemdNotifier::IsJournalStream(FILE* Out) { return platform::IsJournalStream(Out); }
