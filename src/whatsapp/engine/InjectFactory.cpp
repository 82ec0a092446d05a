#include "whatsapp/engine/InjectFactory.h"

#include <algorithm>

#include "data/Errors.h"
#include "data/IniFile.h"
#include "data/Model.BankConfig.h"
#include "dispatch/Service.Receipts.h"
#include "whatsapp/engine/SandboxInject.h"
#include "whatsapp/engine/WebInject.h"

std::unique_ptr<TInject> CreateInject(const QString& appFolder, QString& ErrorMsg) {
  ErrorMsg.clear();
  const QString folder =
      appFolder.endsWith(QLatin1Char('/')) ? appFolder : appFolder + QLatin1Char('/');
  QString modo;
  TWebOptions web;
  int scanSeconds = 1;
  try {
    const TIniFile ini = TIniFile::Load(folder + QStringLiteral("Config.ini"));
    const QString section = QStringLiteral("WhatsApp");
    modo = ini.ReadString(section, QStringLiteral("Modo"), QString()).trimmed();
    web.Browser = ini.ReadString(section, QStringLiteral("Navegador"), QString()).trimmed();
    // A local page stands in for WhatsApp Web in tests of the installed program.
    const QString address =
        ini.ReadString(section, QStringLiteral("Endereco"), QString()).trimmed();
    if (!address.isEmpty()) web.PageUrl = address;
    web.LinkPreview = ini.ReadBool(section, QStringLiteral("PreviaDeLinks"), false);
    web.MarkIsRead = ini.ReadBool(section, QStringLiteral("MarcarComoLida"), false);
    const TRepliesSettings replies = LoadRepliesSettings(ini);
    web.RepliesMediaMax = replies.Guardar ? replies.MidiaMaxBytes : 0;
    // Set only when an updated wa-js file is installed without a rebuild (README).
    web.WaJsSha256 = ini.ReadString(section, QStringLiteral("WaJsSha256"), QString()).trimmed();
    // How long the sandbox's code waits to be "scanned": time to try the /qr page by hand.
    scanSeconds =
        std::clamp(ini.ReadInteger(section, QStringLiteral("SandboxLeitura"), 1), 0, 3600);
  } catch (const std::exception& e) {
    ErrorMsg =
        QStringLiteral("Não foi possível ler a configuração do WhatsApp: ") + ExceptionMessage(e);
    return nullptr;
  }
  const QString upper = modo.isEmpty() ? QStringLiteral("WEB") : UpperAscii(modo);

  if (upper == QLatin1String("SANDBOX"))
    return std::make_unique<TSandboxInject>(folder, std::chrono::seconds(scanSeconds));
  if (upper == QLatin1String("WEB")) {
    web.ProfileFolder = folder + QStringLiteral("WhatsAppSession");
    return std::make_unique<TWebInject>(web);
  }
  ErrorMsg = QStringLiteral(
                 "Modo do WhatsApp desconhecido em Config.ini ([WhatsApp] Modo=%1). "
                 "Use WEB ou SANDBOX.")
                 .arg(modo);
  return nullptr;
}
