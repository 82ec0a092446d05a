#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <mutex>

#include "Model.AppConfig.h"
#include "Model.BankConfig.h"
#include "Model.InstanceConfig.h"
#include "Model.SendPolicy.h"
#include "Model.Settings.h"
#include "SecretBox.h"

class TIniFile;

// A log line: plain Portuguese text and an error flag, no time stamp.
using TLogEvent = std::function<void(const QString& Msg, bool IsError)>;

// Reads and writes the [Banco] and [Config] sections of Config.ini, keeping the last values in
// memory and going back to the file only when its last-write time changed or after a save.
// Every other line of the file is left as it is.
//
// Loads come from the dispatch worker and saves from the interface thread: every public
// operation is serialised by one lock. OnLog is raised outside the lock, on the caller's
// thread.
class TConfigRepository {
 public:
  // KeyFilePath: the file holding the password protection key; empty for the per-user default.
  explicit TConfigRepository(const QString& ConfigFilePath, const QString& KeyFilePath = QString());

  TConfigRepository(const TConfigRepository&) = delete;
  TConfigRepository& operator=(const TConfigRepository&) = delete;

  const QString& ConfigPath() const { return FConfigPath; }

  // Everything a cycle reads, from one look at the file.
  TSettings LoadSettings();
  TAppConfig LoadAppConfig();
  TBankConfig LoadBankConfig();
  // [Banco] TimeoutSec: how long a statement or a connection attempt to a database server
  // may take before the connection is given up; below 1 (or absent) the default.
  int32_t LoadTimeoutSec();

  // [WhatsApp] AnexoMaxMB: the largest attachment handed to WhatsApp, in bytes; below 1 (or
  // absent) WhatsApp's own limit for documents, 2 GB.
  qint64 LoadAnexoMaxBytes();

  // [Instancia], and [Config] PausaMs (Model.InstanceConfig.h).
  TInstanceConfig LoadInstanceConfig();
  // Send window, time zone, per-number limits, duplicates (Model.SendPolicy.h).
  TSendPolicy LoadSendPolicy();
  // Replace the file at once with the section's six keys updated; raise
  // EKpError("Unable to write to <path>") when refused, leaving file, cache and FDirty as
  // they were. SaveBankConfig writes the password only in protected form.
  void SaveAppConfig(const TAppConfig& Config);
  void SaveBankConfig(const TBankConfig& Config);
  void InvalidateCache();

  TLogEvent OnLog;

 private:
  // The file as it is now, for a save; raises "Unable to write to" when it cannot be read.
  TIniFile LoadForSave() const;
  // Both run with FLock held and leave at most one log line for after the lock.
  void ReloadIfChanged(QString& Pending);
  // False when the file could not be read (Problem says why, empty when it vanished); true
  // with the caches refreshed, Problem then naming a protected password that did not open.
  bool ReadIniFile(QString& Problem);
  void DoLog(const QString& Msg, bool IsError);
  // Refreshes the caches under the lock and returns a copy of one; logs after unlocking.
  template <typename T>
  T LoadCached(T TConfigRepository::*Field);

  const QString FConfigPath;
  TSettings FCached;
  std::chrono::system_clock::time_point FLastFileAge{};  // zero before the first read
  bool FDirty = true;
  bool FReadErrorShown = false;
  TSecretBox FSecretBox;
  std::mutex FLock;
};
