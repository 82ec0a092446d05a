// A folder made read-only by its mode, also for root: see TFrozenFolder.
#pragma once

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <cerrno>
#include <cstdint>
#include <cstring>

// Makes a folder refuse changes (or, with another mode, any access) by its mode. Root passes over
// modes through its DAC capabilities, so the test thread gives those up while the folder is frozen;
// a thread inherits its creator's capabilities, so the dispatch cycles it starts meet the mode too.
class TFrozenFolder {
 public:
  explicit TFrozenFolder(const QString& path, mode_t mode = 0555)
      : FPath(QFile::encodeName(path)), FMode(mode) {}
  ~TFrozenFolder() { Thaw(); }
  // False with the reason when the folder cannot be frozen.
  bool Freeze(QString& why) {
    if (chmod(FPath.constData(), FMode) != 0) {
      why = QString::fromLocal8Bit(strerror(errno));
      return false;
    }
    FFrozen = true;
    if (!SetDacCapabilities(false)) {
      why = QStringLiteral("capset: ") + QString::fromLocal8Bit(strerror(errno));
      return false;
    }
    return true;
  }
  void Thaw() {
    if (!FFrozen) return;
    FFrozen = false;
    SetDacCapabilities(true);
    chmod(FPath.constData(), 0755);
  }

 private:
  // Lowers or raises, in this thread's effective set, the capabilities that override modes.
  bool SetDacCapabilities(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      const uint32_t bit = 1u << (cap % 32);
      if (on)
        data[cap / 32].effective |= data[cap / 32].permitted & bit;
      else
        data[cap / 32].effective &= ~bit;
    }
    return syscall(SYS_capset, &header, data) == 0;
  }

  QByteArray FPath;
  mode_t FMode;
  bool FFrozen = false;
};
