#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <mutex>

#include "platform/Platform.Signals.h"

namespace platform {

namespace {

int gStopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char c = 1;
  // Only async-signal-safe work here; the event loop does the rest.
  [[maybe_unused]] const ssize_t n = ::write(gStopPipe[1], &c, 1);
}

// Ignores Signal for the whole process, once, unless someone already installed a handler
// for it.
void IgnoreIfDefault(int Signal, std::once_flag& Once) {
  std::call_once(Once, [Signal] {
    struct sigaction old {};
    if (::sigaction(Signal, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      ::sigaction(Signal, &ign, nullptr);
    }
  });
}

void InstallStopHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

void RequestStop() { OnStopSignal(SIGTERM); }

bool WatchStopRequests(QObject* Context, std::function<void()> OnStop) {
  if (gStopPipe[0] < 0 && ::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  InstallStopHandlers();
  // Owned by Context: it goes when the object that reacts to it goes.
  auto* notifier = new QSocketNotifier(gStopPipe[0], QSocketNotifier::Read, Context);
  QObject::connect(notifier, &QSocketNotifier::activated, Context,
                   [notifier, OnStop = std::move(OnStop)] {
                     char buf[16];
                     while (::read(gStopPipe[0], buf, sizeof buf) > 0) {
                     }
                     notifier->setEnabled(false);
                     OnStop();
                   });
  return true;
}

void StopRequestHandled() {}

void ReclaimStopRequests() {
  if (gStopPipe[0] >= 0) InstallStopHandlers();
}

void IgnoreBrokenPipe() {
  static std::once_flag once;
  IgnoreIfDefault(SIGPIPE, once);
}

void IgnoreLeaseBreak() {
  static std::once_flag once;
  IgnoreIfDefault(SIGIO, once);
}

}  // namespace platform
