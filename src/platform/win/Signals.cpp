#include <windows.h>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <mutex>

#include "platform/Platform.Signals.h"

namespace platform {

namespace {

std::mutex gLock;
QPointer<QObject> gContext;
std::function<void()> gOnStop;
std::atomic<bool> gAsked{false};
HANDLE gHandled = nullptr;

void AskOnce() {
  if (!gAsked.exchange(true)) {
    std::lock_guard lock(gLock);
    if (gContext) QMetaObject::invokeMethod(gContext.data(), gOnStop, Qt::QueuedConnection);
  }
}

BOOL WINAPI OnConsoleEvent(DWORD Event) {
  AskOnce();
  // The console closed, log-off, shut-down: the system ends the process as soon as this
  // returns (and after a few seconds anyway), so let the stop finish first.
  if (Event == CTRL_CLOSE_EVENT || Event == CTRL_LOGOFF_EVENT || Event == CTRL_SHUTDOWN_EVENT)
    WaitForSingleObject(gHandled, 4500);
  return TRUE;
}

}  // namespace

bool WatchStopRequests(QObject* Context, std::function<void()> OnStop) {
  {
    std::lock_guard lock(gLock);
    gContext = Context;
    gOnStop = std::move(OnStop);
    if (!gHandled) gHandled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  if (!gHandled || !SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) return false;
  // Asked before anyone listened (the service control manager's stop during the start).
  if (gAsked) {
    std::lock_guard lock(gLock);
    QMetaObject::invokeMethod(gContext.data(), gOnStop, Qt::QueuedConnection);
  }
  return true;
}

void RequestStop() { AskOnce(); }

void StopRequestHandled() {
  if (gHandled) SetEvent(gHandled);
}

void ReclaimStopRequests() {}

void IgnoreBrokenPipe() {}

void IgnoreLeaseBreak() {}

}  // namespace platform
