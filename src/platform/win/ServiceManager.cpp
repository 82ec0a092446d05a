#include "platform/Platform.ServiceManager.h"

namespace platform {

// The service control manager's side comes with the Windows service.
void NotifyServiceManager(const QByteArray&) {}

uint64_t ServiceWatchdogUsec() { return 0; }

bool IsJournalStream(FILE*) { return false; }

}  // namespace platform
