#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QStandardPaths>

#include "data/Errors.h"
#include "platform/Platform.Browser.h"
#include "platform/Platform.Process.h"
#include "whatsapp/engine/CdpPipe.h"
#include "whatsapp/engine/WebInject.Internal.h"

// The browser's life: finding it, starting it over the DevTools pipe so that the page sees a
// windowed browser, the page target with wa-js and the bridge, closing it.

using namespace kpweb;

namespace {

// Debian's chromium-headless-shell command is a shell that starts the browser without exec:
// the browser would not be the process the engine watches and stops, so the binary itself
// is started instead.
QString Unwrapped(const QString& Path) {
  if (QFileInfo(Path).fileName() != QStringLiteral("chromium-headless-shell")) return Path;
  const QFileInfo real(QStringLiteral("/usr/lib/chromium/chromium-headless-shell"));
  return real.isFile() && real.isExecutable() ? real.absoluteFilePath() : Path;
}

}  // namespace

QString FindBrowser(const QString& Configured) {
  QString wanted = Configured.trimmed();
  // A path copied from Explorer comes in quotes.
  if (wanted.size() >= 2 && wanted.startsWith(QLatin1Char('"')) &&
      wanted.endsWith(QLatin1Char('"')))
    wanted = wanted.mid(1, wanted.size() - 2).trimmed();
  if (!wanted.isEmpty()) {
    wanted = QDir::fromNativeSeparators(wanted);
    if (wanted.contains(QLatin1Char('/'))) {
      QFileInfo fi(wanted);
      return fi.isFile() && fi.isExecutable() ? Unwrapped(fi.absoluteFilePath()) : QString();
    }
    // A name: on the PATH, or registered with Windows as the Run dialog finds it (msedge).
    QString found = QStandardPaths::findExecutable(wanted);
    if (found.isEmpty()) found = platform::RegisteredExecutable(wanted);
    return found.isEmpty() ? found : Unwrapped(found);
  }
  // Where this system installs browsers (Windows: Edge, Chrome, Chromium), then the PATH.
  const QStringList installed = platform::InstalledBrowsers();
  if (!installed.isEmpty()) return installed.first();
  // The headless shell first: the same engine without a browser's windows around it, at
  // about half the memory.
  const QStringList names{QStringLiteral("chromium-headless-shell"),
                          QStringLiteral("chromium"),
                          QStringLiteral("chromium-browser"),
                          QStringLiteral("google-chrome"),
                          QStringLiteral("google-chrome-stable"),
                          QStringLiteral("msedge"),
                          QStringLiteral("microsoft-edge"),
                          QStringLiteral("microsoft-edge-stable")};
  for (const QString& n : names) {
    QString path = QStandardPaths::findExecutable(n);
    if (!path.isEmpty()) return Unwrapped(path);
  }
  return {};
}

bool TWebInject::LaunchBrowser(QString& ErrorMsg) {
  const int gen = ++FGeneration;
  FPipe = std::make_unique<TCdpPipe>(
      [this](const QString& Method, const QJsonObject& Params, const QString& SessionId) {
        Post([this, Method, Params, SessionId] { HandleCdpEvent(Method, Params, SessionId); });
      },
      [this, gen] { Post([this, gen] { HandleBrowserGone(gen); }); });

  QStringList args{QStringLiteral("--headless=new"),
                   QStringLiteral("--user-data-dir=") + FOpt.ProfileFolder,
                   QStringLiteral("--no-first-run"),
                   QStringLiteral("--no-default-browser-check"),
                   QStringLiteral("--disable-gpu"),
                   QStringLiteral("--disable-background-networking"),
                   QStringLiteral("--disable-component-update"),
                   QStringLiteral("--disable-sync"),
                   QStringLiteral("--disable-extensions"),
                   QStringLiteral("--disable-dev-shm-usage"),
                   // No SwiftShader in the GPU process: WhatsApp Web draws with 2D canvas,
                   // which renders in the page's own process (about 10 MB).
                   QStringLiteral("--disable-software-rasterizer"),
                   // The network service in the browser process: one process fewer (15 to 25
                   // MB); WebSockets and uploads are the same.
                   QStringLiteral("--enable-features=NetworkServiceInProcess2"),
                   // No renderer kept ready for a next site (there is none) and none for the
                   // omnibox popup that headless Chromium preloads and never shows (40 to 50
                   // MB each).
                   QStringLiteral("--disable-features=SpareRendererForSitePerProcess,"
                                  "WebUIOmniboxAimPopup,WebUIOmniboxPopup"),
                   QStringLiteral("--lang=pt-BR"),
                   QStringLiteral("--window-size=1280,900")};
  // For the whole browser, workers and service worker included (a page override reaches
  // only the page).
  const QString agent = BrowserUserAgent();
  if (!agent.isEmpty()) args << QStringLiteral("--user-agent=") + agent;
  if (!FOpt.Proxy.isEmpty()) args << QStringLiteral("--proxy-server=") + FOpt.Proxy;
  // Chromium refuses to run its sandbox as root.
  if (platform::IsSuperUser()) args << QStringLiteral("--no-sandbox");
  args << QStringLiteral("about:blank");

  QString log = QDir(FOpt.ProfileFolder).filePath(QStringLiteral("navegador.log"));
  QString err;
  if (!FPipe->Launch(FBrowserExe, args, log, err)) {
    FPipe.reset();
    ErrorMsg = QStringLiteral("Não foi possível iniciar o navegador %1: %2").arg(FBrowserExe, err);
    return false;
  }
  try {
    QJsonObject version =
        FPipe->Call(QStringLiteral("Browser.getVersion"), {}, {}, FOpt.StartTimeout);
    // WhatsApp Web turns away browsers that call themselves headless.
    FUserAgent = version.value(QStringLiteral("userAgent")).toString();
    FUserAgent.replace(QStringLiteral("HeadlessChrome"), QStringLiteral("Chrome"));
    FBrowserVersion =
        version.value(QStringLiteral("product")).toString().section(QLatin1Char('/'), 1);
  } catch (const std::exception& e) {
    ++FGeneration;
    FPipe->Close(FOpt.CloseTimeout);
    FPipe.reset();
    ErrorMsg = QStringLiteral("O navegador %1 não iniciou: %2 (veja %3).")
                   .arg(FBrowserExe, ExceptionMessage(e), QDir::toNativeSeparators(log));
    return false;
  }
  FBrowserPid = static_cast<long>(FPipe->Pid());
  return true;
}

// The user agent of a windowed browser of the same version on this system (empty when the
// version cannot be told). Headless Chromium calls itself HeadlessChrome, which WhatsApp Web
// turns away.
QString TWebInject::BrowserUserAgent() const {
  const QString version = platform::BrowserVersion(FBrowserExe, FOpt.StartTimeout);
  const QString major = version.section(QLatin1Char('.'), 0, 0);
  if (major.isEmpty()) return {};
  // Chrome's reduced user agent: only the major version is real.
  return QStringLiteral(
             "Mozilla/5.0 (%1) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%2.0.0.0 "
             "Safari/537.36")
      .arg(platform::BrowserSystem().UserAgentOs, major);
}

// What navigator.userAgentData tells the page: the browser's own brands and version, as a
// browser with a window reports them (an override without it would leave the list empty).
QJsonObject TWebInject::UserAgentMetadata() const {
  const QString major = FBrowserVersion.section(QLatin1Char('.'), 0, 0);
  QString brand = QStringLiteral("Chromium");
  if (FUserAgent.contains(QStringLiteral(" Edg/")))
    brand = QStringLiteral("Microsoft Edge");
  else if (QFileInfo(FBrowserExe).fileName().contains(QStringLiteral("chrome")))
    brand = QStringLiteral("Google Chrome");
  auto list = [&](const QString& Version, const QString& Filler) {
    QJsonArray a{QJsonObject{{QStringLiteral("brand"), QStringLiteral("Not)A;Brand")},
                             {QStringLiteral("version"), Filler}},
                 QJsonObject{{QStringLiteral("brand"), QStringLiteral("Chromium")},
                             {QStringLiteral("version"), Version}}};
    if (brand != QStringLiteral("Chromium"))
      a.append(QJsonObject{{QStringLiteral("brand"), brand}, {QStringLiteral("version"), Version}});
    return a;
  };
  return {{QStringLiteral("brands"), list(major, QStringLiteral("24"))},
          {QStringLiteral("fullVersionList"), list(FBrowserVersion, QStringLiteral("24.0.0.0"))},
          {QStringLiteral("fullVersion"), FBrowserVersion},
          {QStringLiteral("platform"), platform::BrowserSystem().Platform},
          {QStringLiteral("platformVersion"), platform::BrowserSystem().PlatformVersion},
          {QStringLiteral("architecture"), QStringLiteral("x86")},
          {QStringLiteral("model"), QString()},
          {QStringLiteral("mobile"), false},
          {QStringLiteral("bitness"), QStringLiteral("64")},
          {QStringLiteral("wow64"), false}};
}

void TWebInject::SetUpPage() {
  QJsonObject targets = FPipe->Call(QStringLiteral("Target.getTargets"));
  FTargetId.clear();
  for (const QJsonValue& t : targets.value(QStringLiteral("targetInfos")).toArray()) {
    QJsonObject info = t.toObject();
    if (info.value(QStringLiteral("type")).toString() == QStringLiteral("page")) {
      FTargetId = info.value(QStringLiteral("targetId")).toString();
      break;
    }
  }
  if (FTargetId.isEmpty()) {
    FTargetId = FPipe
                    ->Call(QStringLiteral("Target.createTarget"),
                           {{QStringLiteral("url"), QStringLiteral("about:blank")}})
                    .value(QStringLiteral("targetId"))
                    .toString();
  }
  FSessionId =
      FPipe
          ->Call(QStringLiteral("Target.attachToTarget"),
                 {{QStringLiteral("targetId"), FTargetId}, {QStringLiteral("flatten"), true}})
          .value(QStringLiteral("sessionId"))
          .toString();
  FPipe->Call(QStringLiteral("Page.enable"), {}, FSessionId);
  FPipe->Call(QStringLiteral("Runtime.enable"), {}, FSessionId);
  FPipe->Call(QStringLiteral("Runtime.addBinding"),
              {{QStringLiteral("name"), QString(BindingName)}}, FSessionId);
  FPipe->Call(QStringLiteral("Emulation.setUserAgentOverride"),
              {{QStringLiteral("userAgent"), FUserAgent},
               {QStringLiteral("acceptLanguage"), QStringLiteral("pt-BR,pt;q=0.9")},
               {QStringLiteral("platform"), platform::BrowserSystem().NavigatorPlatform},
               {QStringLiteral("userAgentMetadata"), UserAgentMetadata()}},
              FSessionId);
  // wa-js first, so that window.WPP exists when the bridge looks for it.
  if (!FWaJsSource.isEmpty()) {
    FPipe->Call(QStringLiteral("Page.addScriptToEvaluateOnNewDocument"),
                {{QStringLiteral("source"), FWaJsSource}}, FSessionId);
  }
  FPipe->Call(QStringLiteral("Page.addScriptToEvaluateOnNewDocument"),
              {{QStringLiteral("source"), FBridgeSource}}, FSessionId);
}

void TWebInject::CloseBrowser() {
  if (!FPipe) return;
  ++FGeneration;  // a close notification from this browser is no news
  FPipe->Close(FOpt.CloseTimeout);
  FPipe.reset();
  FBrowserPid = -1;
  FSessionId.clear();
}

QJsonValue TWebInject::EvaluateValue(const QString& Expression) {
  if (!FPipe || FSessionId.isEmpty()) return {};
  QJsonObject r = FPipe->Call(
      QStringLiteral("Runtime.evaluate"),
      {{QStringLiteral("expression"), Expression}, {QStringLiteral("returnByValue"), true}},
      FSessionId);
  if (r.contains(QStringLiteral("exceptionDetails"))) return {};
  return r.value(QStringLiteral("result")).toObject().value(QStringLiteral("value"));
}

bool TWebInject::Evaluate(const QString& Expression) {
  if (!FPipe || FSessionId.isEmpty()) return false;
  QJsonObject r = FPipe->Call(
      QStringLiteral("Runtime.evaluate"),
      {{QStringLiteral("expression"), Expression}, {QStringLiteral("returnByValue"), true}},
      FSessionId);
  if (r.contains(QStringLiteral("exceptionDetails"))) return false;
  return r.value(QStringLiteral("result")).toObject().value(QStringLiteral("value")).toBool(true);
}
