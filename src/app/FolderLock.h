#pragma once

#include <QString>

#include "platform/Platform.File.h"

// One dispatcher per application folder: an exclusive lock on the file kroparvolta.lock in
// the folder, held as long as this object lives. The operating system drops it when the
// process ends in any way, so a crash never leaves a lock behind. The descriptor is not
// inherited by the programs we start (the browser).
class TFolderLock {
 public:
  TFolderLock() = default;
  ~TFolderLock();
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;

  // Takes the lock of Folder (with or without a trailing '/'). False, with ErrorMsg naming
  // the folder and, when known, the process that holds it, when another process has it or
  // the lock file cannot be opened. A refused attempt changes nothing in the folder.
  bool Acquire(const QString& Folder, const QString& ProgramName, QString& ErrorMsg);
  bool Held() const { return FFile.IsOpen(); }

  static QString LockFileName() { return QStringLiteral("kroparvolta.lock"); }

 private:
  platform::TFile FFile;
};
