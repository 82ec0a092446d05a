#include "Repository.Config.h"

#include <QFile>
#include <QFileInfo>

#include "Errors.h"
#include "IniFile.h"
#include "platform/Platform.File.h"

TConfigRepository::TConfigRepository(const QString& ConfigFilePath, const QString& KeyFilePath)
    : FConfigPath(ConfigFilePath),
      FCached(SettingsFromIni(TIniFile())),
      // Config.ini lies in the application folder: its key is that folder's.
      FSecretBox(KeyFilePath.isEmpty()
                     ? TSecretBox::ForFolder(QFileInfo(ConfigFilePath).absolutePath())
                     : TSecretBox(KeyFilePath)) {}

template <typename T>
T TConfigRepository::LoadCached(T TConfigRepository::*Field) {
  QString pending;
  T result;
  {
    std::lock_guard<std::mutex> guard(FLock);
    ReloadIfChanged(pending);
    result = this->*Field;
  }
  if (!pending.isEmpty()) DoLog(pending, true);
  return result;
}

TSettings TConfigRepository::LoadSettings() { return LoadCached(&TConfigRepository::FCached); }

TAppConfig TConfigRepository::LoadAppConfig() { return LoadSettings().App; }

TBankConfig TConfigRepository::LoadBankConfig() { return LoadSettings().Bank; }

int32_t TConfigRepository::LoadTimeoutSec() { return LoadSettings().TimeoutSec; }

qint64 TConfigRepository::LoadAnexoMaxBytes() { return LoadSettings().AnexoMaxBytes; }

TInstanceConfig TConfigRepository::LoadInstanceConfig() { return LoadSettings().Instance; }

TSendPolicy TConfigRepository::LoadSendPolicy() { return LoadSettings().Policy; }

void TConfigRepository::InvalidateCache() {
  std::lock_guard<std::mutex> guard(FLock);
  FDirty = true;
}

void TConfigRepository::ReloadIfChanged(QString& Pending) {
  // One stat gives both the existence test and the last-write time, taken before the read
  // so that an edit made during the read is seen by the next load.
  platform::TFileState st;
  if (!platform::StateOf(FConfigPath, st)) return;
  if (!FDirty && st.Modified == FLastFileAge) return;
  QString msg;
  if (!ReadIniFile(msg)) {
    // Unread: keep the cache and FDirty, try again at the next load, and say so once.
    if (!msg.isEmpty() && !FReadErrorShown) {
      Pending = msg;
      FReadErrorShown = true;
    }
    return;
  }
  FReadErrorShown = false;
  FLastFileAge = st.Modified;
  FDirty = false;
  Pending = msg;
}

bool TConfigRepository::ReadIniFile(QString& Problem) {
  const QString unreadable = QStringLiteral(
      "Não foi possível ler o arquivo de configuração %1: %2. Mantidas as configurações "
      "anteriores.");
  QFile f(FConfigPath);
  if (!f.open(QIODevice::ReadOnly)) {
    // Removed between the time stamp and the read: the same as a missing file.
    if (f.exists()) Problem = unreadable.arg(FConfigPath, f.errorString());
    return false;
  }
  const QByteArray data = f.readAll();
  if (f.error() != QFileDevice::NoError) {
    Problem = unreadable.arg(FConfigPath, f.errorString());
    return false;
  }
  f.close();
  const TIniFile ini = TIniFile::FromBytes(data);

  TSettings next = SettingsFromIni(ini);
  const QString stored = next.Bank.Password;
  if (TSecretBox::IsProtected(stored)) {
    const std::optional<QString> plain = FSecretBox.Unprotect(stored);
    if (plain) {
      next.Bank.Password = *plain;
    } else {
      // Never try the protected text itself as a password; every connect names it instead.
      next.Bank.Password.clear();
      Problem = QStringLiteral("A senha protegida do Config.ini não pôde ser aberta (%1); "
                               "informe a senha novamente na configuração.")
                    .arg(FSecretBox.NotOpened(stored));
      next.Bank.SenhaIlegivel = Problem;
    }
  }
  FCached = next;
  return true;
}

TIniFile TConfigRepository::LoadForSave() const {
  try {
    return TIniFile::Load(FConfigPath);
  } catch (const EKpError&) {
    // Rewriting a file whose contents were not seen would lose them.
    throw EKpError(QStringLiteral("Unable to write to ") + FConfigPath);
  }
}

void TConfigRepository::SaveAppConfig(const TAppConfig& Config) {
  std::lock_guard<std::mutex> guard(FLock);
  TIniFile ini = LoadForSave();
  WriteSettingInt(ini, sConfigCleanMode, int32_t(uint8_t(Config.CleanMode)));
  WriteSettingInt(ini, sConfigCleanDays, Config.CleanDays);
  WriteSettingBool(ini, sConfigAdd55, Config.Add55);
  WriteSettingInt(ini, sConfigMinDelaySec, Config.MinDelaySec);
  WriteSettingInt(ini, sConfigMaxDelaySec, Config.MaxDelaySec);
  WriteSettingInt(ini, sConfigMaxRetries, Config.MaxRetries);
  ini.Save(FConfigPath);
  FCached.App = Config;
  FDirty = true;
}

void TConfigRepository::SaveBankConfig(const TBankConfig& Config) {
  std::lock_guard<std::mutex> guard(FLock);
  TIniFile ini = LoadForSave();
  const QString protectedPassword = FSecretBox.Protect(Config.Password);
  WriteSetting(ini, sBancoDriverID, Config.DriverID);
  WriteSetting(ini, sBancoServer, Config.Server);
  WriteSettingInt(ini, sBancoPort, Config.Port);
  WriteSetting(ini, sBancoDatabase, Config.Database);
  WriteSetting(ini, sBancoUserName, Config.UserName);
  WriteSetting(ini, sBancoPassword, protectedPassword);
  // Written only once chosen, so that a file without it stays as it was.
  if (!Config.OdbcDriver.isEmpty() || !ReadSetting(ini, sBancoDriverODBC).isEmpty())
    WriteSetting(ini, sBancoDriverODBC, Config.OdbcDriver);
  ini.Save(FConfigPath);
  FCached.Bank = Config;
  FDirty = true;
}

void TConfigRepository::DoLog(const QString& Msg, bool IsError) {
  if (OnLog) OnLog(Msg, IsError);
}
