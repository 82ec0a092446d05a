#include "whatsapp/engine/InjectFactory.h"

#include "data/Errors.h"
#include "data/IniFile.h"
#include "data/Model.BankConfig.h"
#include "whatsapp/engine/SandboxInject.h"

std::unique_ptr<TInject> CreateInject(const QString& appFolder, QString& ErrorMsg) {
  ErrorMsg.clear();
  const QString folder =
      appFolder.endsWith(QLatin1Char('/')) ? appFolder : appFolder + QLatin1Char('/');
  QString modo;
  try {
    modo = TIniFile::Load(folder + QStringLiteral("Config.ini"))
               .ReadString(QStringLiteral("WhatsApp"), QStringLiteral("Modo"), QString())
               .trimmed();
  } catch (const std::exception& e) {
    ErrorMsg =
        QStringLiteral("Não foi possível ler a configuração do WhatsApp: ") + ExceptionMessage(e);
    return nullptr;
  }
  const QString upper = modo.isEmpty() ? QStringLiteral("WEB") : UpperAscii(modo);

  if (upper == QLatin1String("SANDBOX")) return std::make_unique<TSandboxInject>(folder);
  if (upper == QLatin1String("WEB")) {
    ErrorMsg =
        QStringLiteral("O motor WEB do WhatsApp ainda não está disponível nesta compilação.");
    return nullptr;
  }
  ErrorMsg = QStringLiteral(
                 "Modo do WhatsApp desconhecido em Config.ini ([WhatsApp] Modo=%1). "
                 "Use WEB ou SANDBOX.")
                 .arg(modo);
  return nullptr;
}
