#pragma once

// The service manager's side of the service: systemd's notify protocol and its journal on
// Linux. Nothing on Windows yet (the service control manager comes with the Windows
// service).

#include <QByteArray>
#include <cstdint>
#include <cstdio>

namespace platform {

// "READY=1", "STATUS=...", "WATCHDOG=1"; nothing without a service manager listening.
void NotifyServiceManager(const QByteArray& State);
// The watchdog interval the service manager asked for, in microseconds; 0 when none.
uint64_t ServiceWatchdogUsec();
// True when Out is the stream the journal reads (JOURNAL_STREAM names its device and inode).
bool IsJournalStream(FILE* Out);

}  // namespace platform
