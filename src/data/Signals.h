#pragma once

#include <csignal>
#include <mutex>

// Ignores Signal for the whole process, once, unless someone already installed a handler
// for it (ours are set where a signal would otherwise end the process for no good reason).
inline void IgnoreSignalIfDefault(int Signal) {
  static std::once_flag once[NSIG];
  std::call_once(once[Signal], [Signal] {
    struct sigaction old {};
    if (sigaction(Signal, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      sigaction(Signal, &ign, nullptr);
    }
  });
}
