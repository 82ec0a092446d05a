#include "FirebirdSignals.h"

#include <QtGlobal>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/Platform.Library.h"
#include "platform/Platform.Signals.h"

namespace {
std::atomic<bool> GProgramEndsOnSignals{false};
}  // namespace

void FirebirdSignalsStayWithTheProgram() { GProgramEndsOnSignals = true; }

// The Firebird client library catches SIGINT and SIGTERM itself (its handler goes in front
// of the program's at the first connection) and, on either, a thread of its own cuts every
// attachment of the process ("connection shutdown") under the statements still running: the
// receipt writer's, the dispatch's; late, that thread even runs into the library's end at
// exit. A program that ends on those signals in its own order (the connection closes last:
// FirebirdSignalsStayWithTheProgram) gets its own handlers back after each Firebird
// connection, and the library is asked to refuse a shutdown for a signal that still reaches it
// meanwhile; its own end at exit stays as it is.
void GiveSignalsBackToTheProgram() {
  if (GProgramEndsOnSignals.load()) platform::ReclaimStopRequests();
}

void AskFirebirdToLeaveSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The client library's C interface, as its header declares it.
    using TShutdownCallback = int (*)(int Reason, int Mask, void* Arg);
    // fb_shutdown_callback(status vector, callback, mask, argument)
    using TRegister = intptr_t (*)(intptr_t*, TShutdownCallback, int, void*);
    constexpr int kConfirmation = 1;  // fb_shut_confirmation: non-zero refuses the shutdown
    constexpr int kBySignal = -5;     // fb_shutrsn_signal
#ifdef Q_OS_WIN
    const char* library = "fbclient.dll";
#else
    const char* library = "libfbclient.so.2";
#endif
    // Loaded by Qt's driver by now; never loaded here.
    auto reg = reinterpret_cast<TRegister>(
        platform::LoadedLibrarySymbol(library, "fb_shutdown_callback"));
    if (!reg) return;
    const TShutdownCallback refuseSignals = [](int Reason, int, void*) {
      return Reason == kBySignal && GProgramEndsOnSignals.load() ? 1 : 0;
    };
    intptr_t status[20] = {};
    reg(status, refuseSignals, kConfirmation, nullptr);
  });
}
