#include "whatsapp/engine/InjectFactory.h"

#include <QUrl>
#include <algorithm>

#include "data/Errors.h"
#include "data/IniFile.h"
#include "data/Model.BankConfig.h"
#include "data/Model.Settings.h"
#include "whatsapp/engine/SandboxInject.h"
#include "whatsapp/engine/WebInject.h"

namespace {
// The browser takes "scheme://host:port" only. User and password would be shown to every
// user of the machine on its command line: refused.
bool IsUsableProxy(const QString& Proxy) {
  const QUrl url(Proxy, QUrl::StrictMode);
  static const QStringList kSchemes{QStringLiteral("http"), QStringLiteral("https"),
                                    QStringLiteral("socks4"), QStringLiteral("socks5")};
  return url.isValid() && kSchemes.contains(url.scheme()) && !url.host().isEmpty() &&
         url.userInfo().isEmpty();
}

// https_proxy (or HTTPS_PROXY) of the environment, when the browser can take it.
QString EnvironmentProxy() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
    const QString value = qEnvironmentVariable(name).trimmed();
    if (!value.isEmpty()) return IsUsableProxy(value) ? value : QString();
  }
  return {};
}
}  // namespace

std::unique_ptr<TInject> CreateInject(const QString& appFolder, QString& ErrorMsg) {
  ErrorMsg.clear();
  const QString folder =
      appFolder.endsWith(QLatin1Char('/')) ? appFolder : appFolder + QLatin1Char('/');
  QString modo;
  TWebOptions web;
  int scanSeconds = 1;
  try {
    const TIniFile ini = TIniFile::Load(folder + QStringLiteral("Config.ini"));
    modo = ReadSetting(ini, sWhatsAppModo).trimmed();
    web.Browser = ReadSetting(ini, sWhatsAppNavegador).trimmed();
    // A local page stands in for WhatsApp Web in tests of the installed program.
    const QString address = ReadSetting(ini, sWhatsAppEndereco).trimmed();
    if (!address.isEmpty()) web.PageUrl = address;
    web.LinkPreview = ReadSettingBool(ini, sWhatsAppPreviaDeLinks);
    web.MarkIsRead = ReadSettingBool(ini, sWhatsAppMarcarComoLida);
    const TRepliesSettings replies = LoadRepliesSettings(ini);
    web.RepliesMediaMax = replies.Guardar ? replies.MidiaMaxBytes : 0;
    // Set only when an updated wa-js file is installed without a rebuild (README).
    web.WaJsSha256 = ReadSetting(ini, sWhatsAppWaJsSha256).trimmed();
    // The proxy of the browser: the setting, else the one of the environment.
    const QString proxy = ReadSetting(ini, sWhatsAppProxy).trimmed();
    web.Proxy = proxy.isEmpty() ? EnvironmentProxy() : proxy;
    if (!proxy.isEmpty() && !IsUsableProxy(proxy)) {
      ErrorMsg = QStringLiteral(
                     "Proxy inválido em Config.ini ([WhatsApp] Proxy=%1): use "
                     "http://servidor:porta, sem usuário e senha.")
                     .arg(QUrl(proxy).toDisplayString(QUrl::RemoveUserInfo));
      return nullptr;
    }
    // How long the sandbox's code waits to be "scanned": time to try the /qr page by hand.
    scanSeconds = ReadSettingInt(ini, sWhatsAppSandboxLeitura);
  } catch (const std::exception& e) {
    ErrorMsg =
        QStringLiteral("Não foi possível ler a configuração do WhatsApp: ") + ExceptionMessage(e);
    return nullptr;
  }
  const QString upper = modo.isEmpty() ? QStringLiteral("WEB") : UpperAscii(modo);

  if (upper == QLatin1String("SANDBOX"))
    return std::make_unique<TSandboxInject>(folder, std::chrono::seconds(scanSeconds));
  if (upper == QLatin1String("WEB")) {
    web.AppFolder = folder;
    web.ProfileFolder = folder + QStringLiteral("WhatsAppSession");
    return std::make_unique<TWebInject>(web);
  }
  ErrorMsg = QStringLiteral(
                 "Modo do WhatsApp desconhecido em Config.ini ([WhatsApp] Modo=%1). "
                 "Use WEB ou SANDBOX.")
                 .arg(modo);
  return nullptr;
}
