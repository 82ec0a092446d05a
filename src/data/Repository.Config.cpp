#include "Repository.Config.h"

#include <QFile>

#include "Errors.h"
#include "IniFile.h"
#include "platform/Platform.File.h"

namespace {

const QString kBanco = QStringLiteral("Banco");
const QString kConfig = QStringLiteral("Config");

}  // namespace

TConfigRepository::TConfigRepository(const QString& ConfigFilePath, const QString& KeyFilePath)
    : FConfigPath(ConfigFilePath),
      FCachedApp(TAppConfig::Default()),
      FCachedBank(TBankConfig::DefaultForDriver(QStringLiteral("FB"))),
      FSecretBox(KeyFilePath) {}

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

TAppConfig TConfigRepository::LoadAppConfig() { return LoadCached(&TConfigRepository::FCachedApp); }

TBankConfig TConfigRepository::LoadBankConfig() {
  return LoadCached(&TConfigRepository::FCachedBank);
}

int32_t TConfigRepository::LoadTimeoutSec() {
  return LoadCached(&TConfigRepository::FCachedTimeoutSec);
}

qint64 TConfigRepository::LoadAnexoMaxBytes() {
  return LoadCached(&TConfigRepository::FCachedAnexoMaxBytes);
}

TInstanceConfig TConfigRepository::LoadInstanceConfig() {
  return LoadCached(&TConfigRepository::FCachedInstance);
}

TSendPolicy TConfigRepository::LoadSendPolicy() {
  return LoadCached(&TConfigRepository::FCachedPolicy);
}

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

  const TBankConfig defBank = TBankConfig::DefaultForDriver(QStringLiteral("FB"));
  TBankConfig bank;
  bank.DriverID = ini.ReadString(kBanco, QStringLiteral("DriverID"), defBank.DriverID);
  bank.Server = ini.ReadString(kBanco, QStringLiteral("Server"), defBank.Server);
  bank.Port = ini.ReadInteger(kBanco, QStringLiteral("Port"), defBank.Port);
  bank.Database = ini.ReadString(kBanco, QStringLiteral("Database"), defBank.Database);
  bank.UserName = ini.ReadString(kBanco, QStringLiteral("User_Name"), defBank.UserName);
  bank.CodePage = ini.ReadString(kBanco, QStringLiteral("CodePage"), QString()).trimmed();
  bank.OdbcDriver = ini.ReadString(kBanco, QStringLiteral("Driver_ODBC"), QString()).trimmed();
  const QString stored = ini.ReadString(kBanco, QStringLiteral("Password"), defBank.Password);
  if (TSecretBox::IsProtected(stored)) {
    const std::optional<QString> plain = FSecretBox.Unprotect(stored);
    if (plain) {
      bank.Password = *plain;
    } else {
      // Never try the protected text itself as a password.
      bank.Password.clear();
      const QString foreign = FSecretBox.Unopenable(stored);
      Problem = QStringLiteral("A senha protegida do Config.ini não pôde ser aberta (%1); "
                               "informe a senha novamente na configuração.")
                    .arg(foreign.isEmpty() ? QStringLiteral("chave ausente ou diferente")
                                           : foreign);
    }
  } else {
    bank.Password = stored;
  }

  const TAppConfig defApp = TAppConfig::Default();
  TAppConfig app;
  app.CleanMode = static_cast<TCleanMode>(static_cast<uint8_t>(
      ini.ReadInteger(kConfig, QStringLiteral("CleanMode"), defApp.CleanMode)));
  app.CleanDays = ini.ReadInteger(kConfig, QStringLiteral("CleanDays"), defApp.CleanDays);
  app.Add55 = ini.ReadBool(kConfig, QStringLiteral("Add55"), defApp.Add55);
  app.MinDelaySec = ini.ReadInteger(kConfig, QStringLiteral("MinDelaySec"), defApp.MinDelaySec);
  app.MaxDelaySec = ini.ReadInteger(kConfig, QStringLiteral("MaxDelaySec"), defApp.MaxDelaySec);
  app.MaxRetries = ini.ReadInteger(kConfig, QStringLiteral("MaxRetries"), defApp.MaxRetries);

  const int32_t timeout = ini.ReadInteger(kBanco, QStringLiteral("TimeoutSec"), kDefaultTimeoutSec);
  FCachedTimeoutSec = timeout >= 1 ? timeout : kDefaultTimeoutSec;
  const int32_t anexoMB =
      ini.ReadInteger(QStringLiteral("WhatsApp"), QStringLiteral("AnexoMaxMB"), kDefaultAnexoMaxMB);
  FCachedAnexoMaxBytes = qint64(anexoMB >= 1 ? anexoMB : kDefaultAnexoMaxMB) * 1024 * 1024;
  FCachedInstance = TInstanceConfig::FromIni(ini);
  FCachedPolicy = TSendPolicy::FromIni(ini);

  FCachedBank = bank;
  FCachedApp = app;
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
  ini.WriteInteger(kConfig, QStringLiteral("CleanMode"), int32_t(uint8_t(Config.CleanMode)));
  ini.WriteInteger(kConfig, QStringLiteral("CleanDays"), Config.CleanDays);
  ini.WriteBool(kConfig, QStringLiteral("Add55"), Config.Add55);
  ini.WriteInteger(kConfig, QStringLiteral("MinDelaySec"), Config.MinDelaySec);
  ini.WriteInteger(kConfig, QStringLiteral("MaxDelaySec"), Config.MaxDelaySec);
  ini.WriteInteger(kConfig, QStringLiteral("MaxRetries"), Config.MaxRetries);
  ini.Save(FConfigPath);
  FCachedApp = Config;
  FDirty = true;
}

void TConfigRepository::SaveBankConfig(const TBankConfig& Config) {
  std::lock_guard<std::mutex> guard(FLock);
  TIniFile ini = LoadForSave();
  const QString protectedPassword = FSecretBox.Protect(Config.Password);
  ini.WriteString(kBanco, QStringLiteral("DriverID"), Config.DriverID);
  ini.WriteString(kBanco, QStringLiteral("Server"), Config.Server);
  ini.WriteInteger(kBanco, QStringLiteral("Port"), Config.Port);
  ini.WriteString(kBanco, QStringLiteral("Database"), Config.Database);
  ini.WriteString(kBanco, QStringLiteral("User_Name"), Config.UserName);
  ini.WriteString(kBanco, QStringLiteral("Password"), protectedPassword);
  // Written only once chosen, so that a file without it stays as it was.
  if (!Config.OdbcDriver.isEmpty() ||
      !ini.ReadString(kBanco, QStringLiteral("Driver_ODBC"), QString()).isEmpty())
    ini.WriteString(kBanco, QStringLiteral("Driver_ODBC"), Config.OdbcDriver);
  ini.Save(FConfigPath);
  FCachedBank = Config;
  FDirty = true;
}

void TConfigRepository::DoLog(const QString& Msg, bool IsError) {
  if (OnLog) OnLog(Msg, IsError);
}
