/*
 * Talks to systemd through libsystemd: state messages, the watchdog interval, and whether an
 * output stream is the journal's.
 */
#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <QList>
#include <QtGlobal>

#include "platform/Platform.ServiceManager.h"

namespace platform {

void NotifyServiceManager(const QByteArray& State) { ::sd_notify(0, State.constData()); }

uint64_t ServiceWatchdogUsec() {
  uint64_t usec = 0;
  // Positive only when a watchdog is set for this process; zero or an error both give 0.
  return ::sd_watchdog_enabled(0, &usec) > 0 ? usec : 0;
}

bool IsJournalStream(FILE* Out) {
  const QByteArray env = qgetenv("JOURNAL_STREAM");
  if (env.isEmpty() || !Out) return false;
  struct stat st {};
  if (::fstat(fileno(Out), &st) != 0) return false;
  // JOURNAL_STREAM is "device:inode"; "8:12345" matches only a stream whose fstat gives device 8
  // and inode 12345.
  const QList<QByteArray> parts = env.split(':');
  if (parts.size() != 2) return false;
  bool okDev = false, okIno = false;
  const qulonglong dev = parts[0].toULongLong(&okDev);
  const qulonglong ino = parts[1].toULongLong(&okIno);
  return okDev && okIno && dev == qulonglong(st.st_dev) && ino == qulonglong(st.st_ino);
}

}  // namespace platform
