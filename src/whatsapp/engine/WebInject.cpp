#include "whatsapp/engine/WebInject.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtDebug>
#include <future>

#include "app/Variaveis.h"
#include "data/Errors.h"
#include "whatsapp/engine/CdpPipe.h"
#include "whatsapp/engine/QrPng.h"

#ifndef KP_WAJS_SHA256
#define KP_WAJS_SHA256 ""
#endif

namespace {

constexpr QLatin1StringView BindingName("kpBridgeEvent");

// Keeps wa-js from phoning home; read by wa-js when it starts. An empty list of link-preview
// servers, not null: wa-js falls back to its default third-party servers on null, and every
// link of a message (with its query string) would go to them.
constexpr QLatin1StringView WaJsConfig(
    "window.WPPConfig = Object.assign(window.WPPConfig || {}, {disableGoogleAnalytics: true, "
    "googleAnalyticsId: null, poweredBy: null, linkPreviewApiServers: [], deviceName: "
    "false});\n");

// Files above this size are refused before they are encoded into the page.
constexpr qint64 MaxFileBytes = 100LL * 1024 * 1024;

QString Js(const QString& Text) {
  // A JSON string is a valid JavaScript string literal.
  QJsonArray a{Text};
  QByteArray json = QJsonDocument(a).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(json.mid(1, json.size() - 2));
}

bool ReadText(const QString& Path, QString& Text) {
  QFile f(Path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  Text = QString::fromUtf8(f.readAll());
  return true;
}

bool IsSet(std::chrono::steady_clock::time_point T) {
  return T != std::chrono::steady_clock::time_point{};
}

}  // namespace

QString BuiltWaJsSha256() { return QStringLiteral(KP_WAJS_SHA256); }

QString WaJsPrelude() { return QString(WaJsConfig); }

QString FindBrowser(const QString& Configured) {
  QString wanted = Configured.trimmed();
  if (!wanted.isEmpty()) {
    if (wanted.contains(QLatin1Char('/'))) {
      QFileInfo fi(wanted);
      return fi.isFile() && fi.isExecutable() ? fi.absoluteFilePath() : QString();
    }
    return QStandardPaths::findExecutable(wanted);
  }
  const QStringList names{QStringLiteral("chromium"),
                          QStringLiteral("chromium-browser"),
                          QStringLiteral("google-chrome"),
                          QStringLiteral("google-chrome-stable"),
                          QStringLiteral("msedge"),
                          QStringLiteral("microsoft-edge"),
                          QStringLiteral("microsoft-edge-stable")};
  for (const QString& n : names) {
    QString path = QStandardPaths::findExecutable(n);
    if (!path.isEmpty()) return path;
  }
  return {};
}

struct TWebInject::TRequest {
  QString Id;
  QString Address;
  QString Method;  // bridge call
  QString Args;    // its JavaScript arguments after the request id
  std::mutex Lock;
  std::condition_variable Signal;
  bool Done = false;
  bool Ok = false;
  bool Unconfirmed = false;
  QString Error;
  QString Detail;
  QString MsgId;  // known once the bridge handed the message to wa-js
  QString KeyId;  // the key's own id, which receipts carry
};

TWebInject::TWebInject(TWebOptions Options) : FOpt(std::move(Options)) {}

TWebInject::~TWebInject() {
  if (!FThread.joinable()) return;
  {
    std::lock_guard lock(FQueueLock);
    FStopping = true;
  }
  FQueueSignal.notify_all();
  FThread.join();
  // Sends still returning from their wait (all answered by now) must not outlive us.
  while (FSendsInFlight.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

QString TWebInject::MyNumber() const {
  std::lock_guard lock(FInfoLock);
  return FMyNumber;
}

QString TWebInject::WaJsVersion() const {
  std::lock_guard lock(FInfoLock);
  return FWaJsVersion;
}

QString TWebInject::EngineName() const { return QStringLiteral("WEB"); }

void TWebInject::Warn(const QString& Msg) {
  if (OnWarning)
    OnWarning(Msg);
  else
    qWarning().noquote() << Msg;
}

bool TWebInject::Post(TTask Task) {
  {
    std::lock_guard lock(FQueueLock);
    if (FStopping || !FStarted) return false;
    FQueue.push_back(std::move(Task));
  }
  FQueueSignal.notify_all();
  return true;
}

bool TWebInject::StartMainProcess(QString& ErrorMsg) {
  ErrorMsg.clear();
  if (FThread.joinable()) return true;

  FBrowserExe = FindBrowser(FOpt.Browser);
  if (FBrowserExe.isEmpty()) {
    ErrorMsg =
        FOpt.Browser.trimmed().isEmpty()
            ? QStringLiteral(
                  "Nenhum navegador encontrado: instale o Chromium, o Google Chrome ou o "
                  "Microsoft Edge, ou indique o executável em [WhatsApp] Navegador no "
                  "Config.ini.")
            : QStringLiteral("Navegador não encontrado: %1 ([WhatsApp] Navegador no Config.ini).")
                  .arg(FOpt.Browser.trimmed());
    return false;
  }

  // The data files sit beside the executable, which need not be the application folder;
  // an installed program (/usr/bin) finds them in ../share/kroparvolta.
  QString folder = FOpt.ScriptFolder;
  if (folder.isEmpty() && QCoreApplication::instance()) {
    folder = QCoreApplication::applicationDirPath();
    const QString installed = folder + QStringLiteral("/../share/kroparvolta");
    if (!QFileInfo::exists(folder + QStringLiteral("/bridge.js")) &&
        QFileInfo::exists(installed + QStringLiteral("/bridge.js")))
      folder = QDir::cleanPath(installed);
  }
  if (folder.isEmpty()) folder = ApplicationFolder;
  QDir dir(folder);

  if (!ReadText(dir.filePath(QStringLiteral("bridge.js")), FBridgeSource)) {
    ErrorMsg = QStringLiteral("Arquivo bridge.js não encontrado em %1; reinstale o programa.")
                   .arg(QDir::toNativeSeparators(dir.absolutePath()));
    return false;
  }
  FWaJsSource.clear();
  if (!FOpt.WaJsFile.isEmpty()) {
    QString path = dir.filePath(FOpt.WaJsFile);
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
      ErrorMsg = QStringLiteral("Arquivo %1 não encontrado; reinstale o programa (npm ci).")
                     .arg(QDir::toNativeSeparators(path));
      return false;
    }
    QByteArray bytes = f.readAll();
    QString expected = (FOpt.WaJsSha256.isEmpty() ? BuiltWaJsSha256() : FOpt.WaJsSha256).trimmed();
    QString actual =
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    // Downloaded code runs inside the WhatsApp session: only the exact file we expect.
    if (expected.isEmpty() || expected.compare(actual, Qt::CaseInsensitive) != 0) {
      ErrorMsg = QStringLiteral(
                     "O arquivo %1 não confere com o SHA-256 esperado; reinstale-o ou "
                     "registre o novo hash em [WhatsApp] WaJsSha256 no Config.ini.")
                     .arg(QDir::toNativeSeparators(path));
      return false;
    }
    FWaJsSource = WaJsPrelude() + QString::fromUtf8(bytes);
  }

  if (FOpt.ProfileFolder.isEmpty())
    FOpt.ProfileFolder = ApplicationFolder + QStringLiteral("WhatsAppSession");
  if (!QDir().mkpath(FOpt.ProfileFolder) ||
      ::chmod(QFile::encodeName(FOpt.ProfileFolder).constData(), 0700) != 0) {
    ErrorMsg = QStringLiteral("Não foi possível criar a pasta da sessão do WhatsApp: %1")
                   .arg(QDir::toNativeSeparators(FOpt.ProfileFolder));
    return false;
  }

  // The browser is started on the engine thread: it dies with the thread that started it.
  auto started = std::make_shared<std::promise<QString>>();
  std::future<QString> result = started->get_future();
  {
    std::lock_guard lock(FQueueLock);
    FStarted = true;
    FStopping = false;
    FQueue.push_back([this, started] {
      QString err;
      if (LaunchBrowser(err)) {
        try {
          SetUpPage();
        } catch (const std::exception& e) {
          err = QStringLiteral("O navegador %1 não abriu a página: %2")
                    .arg(FBrowserExe, ExceptionMessage(e));
          CloseBrowser();
        }
      }
      started->set_value(err);
    });
  }
  FThread = std::thread([this] { Run(); });
  ErrorMsg = result.get();
  if (!ErrorMsg.isEmpty()) {
    {
      std::lock_guard lock(FQueueLock);
      FStopping = true;
    }
    FQueueSignal.notify_all();
    FThread.join();
    FThread = std::thread();
    FStarted = false;
    return false;
  }
  FStatus = Inject_Initialized;
  return true;
}

void TWebInject::Run() {
  FThreadId = std::this_thread::get_id();
  for (;;) {
    TTask task;
    {
      std::unique_lock lock(FQueueLock);
      FQueueSignal.wait_for(lock, std::chrono::milliseconds(250),
                            [this] { return FStopping || !FQueue.empty(); });
      if (!FQueue.empty()) {
        task = std::move(FQueue.front());
        FQueue.pop_front();
      } else if (FStopping) {
        break;
      }
    }
    try {
      if (task) task();
      HandleDeadlines();
    } catch (const std::exception& e) {
      Warn(QStringLiteral("WhatsApp Web: %1").arg(ExceptionMessage(e)));
    }
  }
  try {
    CloseBrowser();
  } catch (const std::exception& e) {
    Warn(QStringLiteral("WhatsApp Web: %1").arg(ExceptionMessage(e)));
  }
  for (auto& [id, req] : FRequests) {
    std::lock_guard lock(req->Lock);
    req->Done = true;
    req->Unconfirmed = true;
    req->Signal.notify_all();
  }
  FRequests.clear();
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
                   QStringLiteral("--lang=pt-BR"),
                   QStringLiteral("--window-size=1280,900")};
  // For the whole browser, workers and service worker included (a page override reaches
  // only the page).
  const QString agent = BrowserUserAgent();
  if (!agent.isEmpty()) args << QStringLiteral("--user-agent=") + agent;
  // Chromium refuses to run its sandbox as root.
  if (::geteuid() == 0) args << QStringLiteral("--no-sandbox");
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

// The user agent of a windowed browser of the same version, from `<browser> --version`
// (empty when it does not say). Headless Chromium calls itself HeadlessChrome, which
// WhatsApp Web turns away.
QString TWebInject::BrowserUserAgent() const {
  QProcess p;
  p.setProcessChannelMode(QProcess::SeparateChannels);
  p.start(FBrowserExe, {QStringLiteral("--version")});
  if (!p.waitForFinished(int(FOpt.StartTimeout.count()))) {
    p.kill();
    p.waitForFinished(1000);
    return {};
  }
  const QRegularExpressionMatch m =
      QRegularExpression(QStringLiteral("\\b(\\d+)\\.\\d+\\.\\d+\\.\\d+\\b"))
          .match(QString::fromLocal8Bit(p.readAllStandardOutput()));
  if (!m.hasMatch()) return {};
  // Chrome's reduced user agent: only the major version is real.
  return QStringLiteral(
             "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
             "Chrome/%1.0.0.0 Safari/537.36")
      .arg(m.captured(1));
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
          {QStringLiteral("platform"), QStringLiteral("Linux")},
          {QStringLiteral("platformVersion"), QString()},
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
               {QStringLiteral("platform"), QStringLiteral("Linux x86_64")},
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

void TWebInject::Navigate(bool Report) {
  if (!FPipe || FSessionId.isEmpty()) return;
  FNavigated = true;
  FPageLoaded = false;
  FQrDeadline = {};
  FReadyDeadline = {};
  FPageDeadline = TClock::now() + FOpt.PageTimeout;
  FOwnNavigation = true;
  if (Report) ReportStatus(Inject_Initializing);
  const QString error = FPipe
                            ->Call(QStringLiteral("Page.navigate"),
                                   {{QStringLiteral("url"), FOpt.PageUrl}}, FSessionId)
                            .value(QStringLiteral("errorText"))
                            .toString();
  if (!error.isEmpty()) {
    // No network or no answer: say so now; the page is tried again when its time is up.
    Warn(QStringLiteral("Não foi possível abrir %1: %2").arg(FOpt.PageUrl, error));
    ReportStatus(Server_TimeOut, true);
  }
}

void TWebInject::CloseBrowser() {
  if (!FPipe) return;
  ++FGeneration;  // a close notification from this browser is no news
  FPipe->Close(FOpt.CloseTimeout);
  FPipe.reset();
  FBrowserPid = -1;
  FSessionId.clear();
}

void TWebInject::ReportStatus(TStatusType Value, bool Always) {
  if (!Always && FStatus.load() == Value) return;
  FStatus = Value;
  if (OnGetStatus) OnGetStatus(this);
}

void TWebInject::RaiseConnected() {
  if (FServerConnected) return;
  FServerConnected = true;
  if (OnConnected) OnConnected(this);
}

void TWebInject::DeliverQr(const QString& Code) {
  if (!OnGetQrCode) return;
  TResultQRCodeClass qr;
  qr.AQrCode = Code;
  qr.AQrCodeImageStream = QrCodePng(Code);
  OnGetQrCode(this, qr);
}

void TWebInject::LoseSession(bool ByPhone) {
  FAuthenticated = false;
  FNumberReported = false;
  {
    std::lock_guard lock(FInfoLock);
    FMyNumber.clear();
  }
  if (ByPhone) {
    if (OnDisconnectedBrute) OnDisconnectedBrute(this);
  } else if (OnDisconnected) {
    OnDisconnected(this);
  }
}

void TWebInject::HandleDeadlines() {
  const auto now = TClock::now();
  auto seconds = [](std::chrono::milliseconds D) {
    return std::chrono::duration_cast<std::chrono::seconds>(D).count();
  };
  // Unattended: each time-out is reported, then the page is tried again rather than waiting
  // for the operator.
  if (IsSet(FPageDeadline) && now >= FPageDeadline) {
    FPageDeadline = {};
    ReportStatus(Server_TimeOut, true);
    Recover(QStringLiteral("O WhatsApp Web não carregou em %1 s.").arg(seconds(FOpt.PageTimeout)));
  }
  if (IsSet(FQrDeadline) && now >= FQrDeadline) {
    FQrDeadline = {};
    ReportStatus(Server_TimeOut, true);
    Recover(QStringLiteral("O WhatsApp Web não mostrou o QR Code em %1 s.")
                .arg(seconds(FOpt.QrTimeout)));
  }
  if (IsSet(FReadyDeadline) && now >= FReadyDeadline) {
    FReadyDeadline = {};
    ReportStatus(Server_TimeOut, true);
    Recover(
        QStringLiteral("O WhatsApp Web não ficou pronto em %1 s.").arg(seconds(FOpt.ReadyTimeout)));
  }
  if (IsSet(FTakeoverAt) && now >= FTakeoverAt) {
    FTakeoverAt = {};
    Warn(QStringLiteral("Retomando a sessão do WhatsApp neste computador (\"usar aqui\")."));
    FReadyDeadline = now + FOpt.ReadyTimeout;
    Evaluate(QStringLiteral("window.__kpBridge && __kpBridge.takeover()"));
  }
  if (IsSet(FRestartAt) && now >= FRestartAt) {
    FRestartAt = {};
    QString err;
    if (!LaunchBrowser(err)) {
      Warn(err);
      ScheduleRestart();
      return;
    }
    try {
      SetUpPage();
      if (FPageWanted) Navigate(true);
    } catch (const std::exception& e) {
      Warn(QStringLiteral("O navegador não abriu o WhatsApp Web: %1").arg(ExceptionMessage(e)));
      CloseBrowser();
      ScheduleRestart();
    }
  }
}

void TWebInject::Recover(const QString& Why) {
  if (!FPipe) return;  // a restart is due already
  if (!FAboutAsked) {
    // Once per stretch of failures: which WhatsApp Web the page got and what wa-js supports.
    FAboutAsked = true;
    Evaluate(QStringLiteral("window.__kpBridge && __kpBridge.about()"));
  }
  if (FReloads >= FOpt.ReloadsBeforeRestart) {
    FReloads = 0;
    DropBrowser(Why + QStringLiteral(" Reiniciando o navegador."));
    return;
  }
  ++FReloads;
  Warn(Why + QStringLiteral(" Recarregando a página (tentativa %1 de %2).")
                 .arg(FReloads)
                 .arg(FOpt.ReloadsBeforeRestart));
  Navigate(false);
}

void TWebInject::ScheduleRestart() {
  // 1x, 2x, 4x... the delay, at most 16x: a browser that keeps dying is not hammered.
  int factor = 1 << std::min(FRestartCount, 4);
  ++FRestartCount;
  ++FRestartsTotal;
  FRestartAt = TClock::now() + FOpt.RestartDelay * factor;
}

void TWebInject::HandleBrowserGone(int Generation) {
  if (Generation != FGeneration) return;
  DropBrowser(QStringLiteral("O navegador do WhatsApp fechou; reiniciando com a mesma sessão."));
}

void TWebInject::DropBrowser(const QString& Why) {
  CloseBrowser();
  FPageLoaded = false;
  FNavigated = false;
  FServerConnected = false;
  FPageDeadline = {};
  FQrDeadline = {};
  FReadyDeadline = {};
  // A send in flight may or may not have left: never raise it as failed (it would be sent again).
  for (auto& [id, req] : FRequests) {
    std::lock_guard lock(req->Lock);
    req->Done = true;
    req->Unconfirmed = true;
    req->Signal.notify_all();
  }
  FRequests.clear();
  Warn(Why);
  if (FAuthenticated) LoseSession(false);
  ReportStatus(Server_Disconnected, true);
  ScheduleRestart();
}

void TWebInject::HandleCdpEvent(const QString& Method, const QJsonObject& Params,
                                const QString& SessionId) {
  if (Method == QStringLiteral("Runtime.bindingCalled")) {
    if (SessionId != FSessionId || Params.value(QStringLiteral("name")).toString() != BindingName)
      return;
    QJsonDocument doc =
        QJsonDocument::fromJson(Params.value(QStringLiteral("payload")).toString().toUtf8());
    if (doc.isObject()) HandleBridgeEvent(doc.object());
    return;
  }
  if (Method == QStringLiteral("Page.frameNavigated") && SessionId == FSessionId &&
      !FSessionId.isEmpty() &&
      !Params.value(QStringLiteral("frame")).toObject().contains(QStringLiteral("parentId"))) {
    HandleMainFrameNavigated();
    return;
  }
  if (Method == QStringLiteral("Inspector.targetCrashed") && SessionId == FSessionId &&
      !FSessionId.isEmpty()) {
    DropBrowser(QStringLiteral("A página do WhatsApp Web travou; reiniciando o navegador."));
    return;
  }
  if (Method == QStringLiteral("Target.detachedFromTarget") &&
      Params.value(QStringLiteral("sessionId")).toString() == FSessionId && !FSessionId.isEmpty()) {
    DropBrowser(QStringLiteral("A página do WhatsApp Web foi fechada; reiniciando o navegador."));
  }
}

// A new document in the main frame, our navigation or WhatsApp Web reloading itself: nothing
// can be sent until the new page is ready, and a send in flight will not answer from there.
void TWebInject::HandleMainFrameNavigated() {
  FPageLoaded = false;
  const bool ours = FOwnNavigation;
  FOwnNavigation = false;
  FLastQr.clear();
  // A send the old page had not handed to wa-js yet never leaves: WhatsApp was not ready for
  // it. One already handed over is settled by its message id when its time is up.
  QStringList notHanded;
  for (const auto& [id, req] : FRequests) {
    std::lock_guard lock(req->Lock);
    if (req->MsgId.isEmpty()) notHanded << id;
  }
  for (const QString& id : notHanded) FinishRequest(id, false, QStringLiteral("not_ready"), {});
  if (!ours && FAuthenticated) {
    Warn(QStringLiteral("O WhatsApp Web recarregou a página; aguardando ficar pronto de novo."));
    FReadyDeadline = TClock::now() + FOpt.ReadyTimeout;
  }
  FMode.clear();
  if (FAuthenticated) {
    LoseSession(false);
    ReportStatus(Server_Connecting);
  }
}

void TWebInject::HandleBridgeEvent(const QJsonObject& Ev) {
  const QString event = Ev.value(QStringLiteral("event")).toString();
  const auto now = TClock::now();

  if (event == QStringLiteral("loaded")) {
    FPageLoaded = true;
    FPageDeadline = {};
    FRestartCount = 0;
    // Our logout was cut short by a reload that came back without the session: it is done.
    if (FLogoutRequested && !Ev.value(QStringLiteral("authenticated")).toBool()) {
      FLogoutRequested = false;
      LoseSession(false);
    }
    // wa-js reports its events from injection on, so the page may be showing its QR code or
    // be ready already (a kept session often is, before wa-js calls itself ready); a new
    // document was noticed when it was navigated to.
    if (FAuthenticated) {
      // nothing to wait for
    } else if (Ev.value(QStringLiteral("authenticated")).toBool()) {
      ReportStatus(Inject_Initialized);
      if (!IsSet(FReadyDeadline)) FReadyDeadline = now + FOpt.ReadyTimeout;
    } else if (FLastQr.isEmpty()) {
      ReportStatus(Inject_Initialized);
      FQrDeadline = now + FOpt.QrTimeout;
    }
    Evaluate(QStringLiteral("__kpBridge.hello()"));
  } else if (event == QStringLiteral("qr")) {
    const QString code = Ev.value(QStringLiteral("code")).toString();
    // wa-js hands the same code over several ways (auth_code_change, require_auth, the QR
    // mode): shown once.
    if (code.isEmpty() || code == FLastQr) return;
    FLastQr = code;
    FQrDeadline = {};
    RaiseConnected();
    ReportStatus(Server_Connected);
    if (FQrWanted) DeliverQr(code);
  } else if (event == QStringLiteral("qr_idle")) {
    FQrDeadline = {};
    FLastQr.clear();
    ReportStatus(Server_TimeOut, true);
    if (FQrWanted) {
      // Unattended (the service has nobody to click): a code that expired unread is renewed.
      Warn(QStringLiteral("O QR Code expirou sem ser lido; um novo será mostrado."));
      FQrDeadline = now + FOpt.QrTimeout;
      Evaluate(QStringLiteral("window.__kpBridge && __kpBridge.refreshQr()"));
    }
  } else if (event == QStringLiteral("authenticated") || event == QStringLiteral("syncing")) {
    FQrDeadline = {};
    FLastQr.clear();
    if (!IsSet(FReadyDeadline) && !FAuthenticated) FReadyDeadline = now + FOpt.ReadyTimeout;
    if (!FAuthenticated) ReportStatus(Server_Connecting);
  } else if (event == QStringLiteral("ready")) {
    FQrDeadline = {};
    FReadyDeadline = {};
    FTakeoverAt = {};
    FReloads = 0;
    FAboutAsked = false;
    FLastQr.clear();
    FQrWanted = false;
    if (FLogoutRequested) {
      // The page came back (a reload) before our logout went through: ask again.
      RequestLogout();
      return;
    }
    const QString me = Ev.value(QStringLiteral("me")).toString();
    if (!me.isEmpty()) {
      std::lock_guard lock(FInfoLock);
      FMyNumber = me;
    }
    FAuthenticated = true;
    if (FOpt.RepliesMediaMax > 0)
      Evaluate(QStringLiteral("(function(){var b=window.__kpBridge;if(b)b.setMediaLimit(%1);})()")
                   .arg(FOpt.RepliesMediaMax));
    RaiseConnected();
    ReportStatus(Server_Connected, true);
    if (!me.isEmpty() && !FNumberReported) {
      FNumberReported = true;
      if (OnGetMyNumber) OnGetMyNumber(this);
    }
  } else if (event == QStringLiteral("hello")) {
    const QString me = Ev.value(QStringLiteral("me")).toString();
    bool changed = false;
    {
      std::lock_guard lock(FInfoLock);
      FWaJsVersion = Ev.value(QStringLiteral("wajs")).toString();
      if (FAuthenticated && !me.isEmpty() && me != FMyNumber) {
        FMyNumber = me;
        changed = true;
      }
    }
    if (FAuthenticated && !me.isEmpty() && (changed || !FNumberReported)) {
      FNumberReported = true;
      if (OnGetMyNumber) OnGetMyNumber(this);
    }
  } else if (event == QStringLiteral("mode")) {
    FMode = Ev.value(QStringLiteral("mode")).toString();
  } else if (event == QStringLiteral("not_ready")) {
    // The stream left MAIN: offline or syncing again, or back on the QR page.
    const QString mode = Ev.value(QStringLiteral("mode")).toString();
    if (mode == QStringLiteral("QR")) {
      FQrWanted = true;
      if (FAuthenticated) LoseSession(false);
      ReportStatus(Server_Connected, true);
    } else if (FAuthenticated) {
      FReadyDeadline = now + FOpt.ReadyTimeout;
      ReportStatus(Server_Connecting);
    }
  } else if (event == QStringLiteral("sending")) {
    auto it = FRequests.find(Ev.value(QStringLiteral("reqId")).toString());
    if (it != FRequests.end()) {
      std::lock_guard lock(it->second->Lock);
      it->second->MsgId = Ev.value(QStringLiteral("msgId")).toString();
      it->second->KeyId = Ev.value(QStringLiteral("key")).toString();
    }
  } else if (event == QStringLiteral("ack")) {
    const int ack = Ev.value(QStringLiteral("ack")).toInt();
    for (const QJsonValue& id : Ev.value(QStringLiteral("ids")).toArray())
      if (OnAck && !id.toString().isEmpty()) OnAck(id.toString(), ack);
  } else if (event == QStringLiteral("incoming")) {
    HandleIncoming(Ev);
  } else if (event == QStringLiteral("about")) {
    const QString whatsapp = Ev.value(QStringLiteral("whatsapp")).toString();
    Warn(QStringLiteral("WhatsApp Web %1, wa-js %2 (suporta WhatsApp Web %3)%4. Se a página não "
                        "fica pronta, atualize o wa-js (veja o README).")
             .arg(whatsapp.isEmpty() ? QStringLiteral("(versão desconhecida)") : whatsapp,
                  Ev.value(QStringLiteral("wajs")).toString(),
                  Ev.value(QStringLiteral("supported")).toString(),
                  Ev.value(QStringLiteral("injected")).toBool()
                      ? QString()
                      : QStringLiteral("; o wa-js não conseguiu se ligar à página")));
  } else if (event == QStringLiteral("online")) {
    if (Ev.value(QStringLiteral("value")).toBool()) {
      RaiseConnected();
      if (FAuthenticated) ReportStatus(Server_Connected);
    } else {
      FServerConnected = false;
      ReportStatus(Server_Connecting);
    }
  } else if (event == QStringLiteral("logout")) {
    const bool ours = FLogoutRequested || Ev.value(QStringLiteral("byUs")).toBool();
    const bool had = FAuthenticated || FLogoutRequested;
    FLogoutRequested = false;
    FReadyDeadline = {};
    FStatus = Server_Disconnected;
    const QString reason = Ev.value(QStringLiteral("reason")).toString();
    if (had && !ours && !reason.isEmpty() && reason != QStringLiteral("user_initiated"))
      Warn(QStringLiteral("O WhatsApp encerrou a sessão (%1).").arg(reason));
    // Unlinked from the phone: nobody asked, but the new page's codes must reach the screen.
    if (had && !ours) FQrWanted = true;
    if (had) LoseSession(!ours);
  } else if (event == QStringLiteral("blocked")) {
    const QString mode = Ev.value(QStringLiteral("mode")).toString();
    QString why = mode;
    if (mode == QStringLiteral("update") || mode == QStringLiteral("deprecated_version"))
      why = QStringLiteral(
          "o WhatsApp Web pede uma versão mais nova (atualize o navegador ou o wa-js)");
    else if (mode == QStringLiteral("conflict"))
      why = QStringLiteral("a conta foi aberta em outro lugar");
    else if (mode == QStringLiteral("proxyblock"))
      why = QStringLiteral("a rede bloqueou o acesso ao WhatsApp");
    else if (mode.contains(QStringLiteral("tos")))
      why = QStringLiteral("a conta foi bloqueada pelo WhatsApp");
    Warn(QStringLiteral("WhatsApp Web recusou a sessão: %1.").arg(why));
    if (FAuthenticated) LoseSession(false);
    ReportStatus(Server_Disconnected, true);
    if (mode == QStringLiteral("conflict")) {
      // Unattended: the other window may have been a moment's look; take the session back.
      FTakeoverAt = now + FOpt.ConflictPause;
      Warn(QStringLiteral("O WhatsApp será retomado neste computador em %1 s (\"usar aqui\").")
               .arg(std::chrono::duration_cast<std::chrono::seconds>(FOpt.ConflictPause).count()));
    }
  } else if (event == QStringLiteral("result")) {
    const QString id = Ev.value(QStringLiteral("reqId")).toString();
    const bool ok = Ev.value(QStringLiteral("ok")).toBool();
    if (id.startsWith(QStringLiteral("logout-"))) {
      if (!ok)
        Warn(QStringLiteral("Falha ao sair do WhatsApp: %1")
                 .arg(Ev.value(QStringLiteral("detail")).toString()));
      return;
    }
    FinishRequest(id, ok, Ev.value(QStringLiteral("error")).toString(),
                  Ev.value(QStringLiteral("detail")).toString());
  }
}

void TWebInject::HandleIncoming(const QJsonObject& Ev) {
  if (!OnIncoming) return;
  TIncomingMessage m;
  m.From = Ev.value(QStringLiteral("from")).toString();
  m.FromLid = Ev.value(QStringLiteral("lid")).toBool();
  m.MsgId = Ev.value(QStringLiteral("id")).toString();
  if (m.From.isEmpty() || m.MsgId.isEmpty()) return;
  m.Text = Ev.value(QStringLiteral("text")).toString();
  m.Timestamp = qint64(Ev.value(QStringLiteral("t")).toDouble());
  m.QuotedMsgId = Ev.value(QStringLiteral("quoted")).toString();
  m.FileName = Ev.value(QStringLiteral("fileName")).toString();
  m.MimeType = Ev.value(QStringLiteral("mime")).toString();
  m.MediaSize = qint64(Ev.value(QStringLiteral("size")).toDouble());
  m.Media = QByteArray::fromBase64(Ev.value(QStringLiteral("media")).toString().toLatin1());
  OnIncoming(m);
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

void TWebInject::FormQrCodeStart(bool /*PViewForm*/) {
  Post([this] {
    FQrWanted = true;
    FPageWanted = true;
    FLogoutRequested = false;
    if (!FPipe) return;  // a restart is due; it opens the page
    if (!FNavigated) {
      Navigate(true);
    } else if (FAuthenticated) {
      ReportStatus(Server_Connected, true);
    } else {
      if (!FLastQr.isEmpty()) DeliverQr(FLastQr);
      if (FPageLoaded) {
        FQrDeadline = TClock::now() + FOpt.QrTimeout;
        Evaluate(QStringLiteral("window.__kpBridge && __kpBridge.refreshQr()"));
      }
    }
  });
}

void TWebInject::Logtout() {
  FAuthenticated = false;
  Post([this] {
    FQrWanted = false;
    FLogoutRequested = true;
    FNumberReported = false;
    {
      std::lock_guard lock(FInfoLock);
      FMyNumber.clear();
    }
    RequestLogout();
  });
}

void TWebInject::RequestLogout() {
  const QString id = QStringLiteral("logout-%1").arg(FNextReq++);
  bool called = false;
  try {
    called = Evaluate(
        QStringLiteral("(function(){var b=window.__kpBridge;if(!b)return false;b.logout(%1);"
                       "return true;})()")
            .arg(Js(id)));
  } catch (const std::exception&) {
    called = false;
  }
  // Between two documents there is no bridge yet; the next page asks again (ready).
  if (!called && !FNavigated) {
    FLogoutRequested = false;
    Warn(QStringLiteral("Não foi possível sair do WhatsApp: o WhatsApp Web não está aberto."));
  }
}

void TWebInject::GetMe() {
  Post([this] { Evaluate(QStringLiteral("window.__kpBridge && __kpBridge.hello()")); });
}

namespace {

// The digits of a WhatsApp address ("5511999998888@c.us"); raises for anything else.
QString AddressDigits(const QString& Address) {
  QString digits = Address.section(QLatin1Char('@'), 0, 0).trimmed();
  QString domain = Address.section(QLatin1Char('@'), 1);
  bool ok = !digits.isEmpty() && (domain.isEmpty() || domain == QStringLiteral("c.us"));
  for (QChar c : digits) ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
  if (!ok) throw EKpError(QStringLiteral("Destino inválido para o WhatsApp: %1").arg(Address));
  return digits;
}

}  // namespace

QString TWebInject::SendOptions() const {
  return QString::fromUtf8(
      QJsonDocument(QJsonObject{{QStringLiteral("linkPreview"), FOpt.LinkPreview},
                                {QStringLiteral("markIsRead"), FOpt.MarkIsRead}})
          .toJson(QJsonDocument::Compact));
}

QString TWebInject::Send(const QString& PNumberPhone, const QString& PMessage,
                         const QString& /*PEtapa*/) {
  const QString digits = AddressDigits(PNumberPhone);
  auto req = std::make_shared<TRequest>();
  req->Address = PNumberPhone;
  req->Method = QStringLiteral("sendText");
  req->Args = Js(digits) + QLatin1Char(',') + Js(PMessage) + QLatin1Char(',') + SendOptions();
  return SendRequest(req);
}

QString TWebInject::SendFile(const QString& PNumberPhone, const QString& PFileName,
                             const QString& PMessage) {
  const QString digits = AddressDigits(PNumberPhone);
  QFile f(PFileName);
  if (!f.open(QIODevice::ReadOnly))
    throw EKpError(
        QStringLiteral("Não foi possível ler o arquivo %1: %2").arg(PFileName, f.errorString()));
  if (f.size() > MaxFileBytes)
    throw EKpError(QStringLiteral("Arquivo grande demais para o WhatsApp (%1 MB): %2")
                       .arg(f.size() / (1024 * 1024))
                       .arg(PFileName));
  const QByteArray bytes = f.readAll();
  const QString mime = QMimeDatabase().mimeTypeForFileNameAndData(PFileName, bytes).name();
  const QString name = QFileInfo(PFileName).fileName();
  const QString dataUrl = QStringLiteral("data:") + mime + QStringLiteral(";base64,") +
                          QString::fromLatin1(bytes.toBase64());
  auto req = std::make_shared<TRequest>();
  req->Address = PNumberPhone;
  req->Method = QStringLiteral("sendFile");
  req->Args = Js(digits) + QLatin1Char(',') + Js(dataUrl) + QLatin1Char(',') + Js(name) +
              QLatin1Char(',') + Js(mime) + QLatin1Char(',') + Js(PMessage) + QLatin1Char(',') +
              SendOptions();
  return SendRequest(req);
}

namespace {

// WhatsApp's own refusal (SendMsgResult, or a negative ack) in the operator's words.
QString RefusalText(const QString& Code) {
  static const std::map<QString, QString> known{
      {QStringLiteral("ERROR_NETWORK"), QStringLiteral("falha de rede")},
      {QStringLiteral("ERROR_EXPIRED"), QStringLiteral("prazo de envio expirado")},
      {QStringLiteral("ERROR_CANCELLED"), QStringLiteral("envio cancelado")},
      {QStringLiteral("ERROR_UPLOAD"), QStringLiteral("falha ao enviar o arquivo")},
      {QStringLiteral("ERROR_UNKNOWN"), QStringLiteral("erro desconhecido")}};
  auto it = known.find(Code);
  if (it != known.end()) return it->second;
  if (Code.startsWith(QStringLiteral("ack "))) return QStringLiteral("mensagem não aceita");
  return Code;
}

}  // namespace

QString TWebInject::SendRequest(const std::shared_ptr<TRequest>& Req) {
  if (std::this_thread::get_id() == FThreadId)
    throw EKpError(
        QStringLiteral("Envio pedido dentro de um evento do WhatsApp; use a fila de envio."));
  if (!FAuthenticated || !FThread.joinable())
    throw EWhatsAppUnavailable(QStringLiteral("WhatsApp não está pronto para envio."));

  struct TInFlight {
    std::atomic<int>& Count;
    explicit TInFlight(std::atomic<int>& C) : Count(C) { ++Count; }
    ~TInFlight() { --Count; }
  } inFlight(FSendsInFlight);
  if (!Post([this, Req] { Deliver(Req); }))
    throw EWhatsAppUnavailable(QStringLiteral("WhatsApp não está pronto para envio."));
  std::unique_lock lock(Req->Lock);
  bool answered = Req->Signal.wait_for(lock, FOpt.SendTimeout, [&] { return Req->Done; });
  if (!answered) {
    // No answer in time: the chat decides whether the message left.
    lock.unlock();
    const bool asked = Post([this, Req] { Settle(Req); });
    lock.lock();
    answered = asked && Req->Signal.wait_for(lock, FOpt.CheckTimeout, [&] { return Req->Done; });
  }
  if (!answered || Req->Unconfirmed || Req->Error == QStringLiteral("unconfirmed")) {
    lock.unlock();
    Post([this, Req] { FRequests.erase(Req->Id); });
    // The message may have left: it counts as handed over and is never sent again.
    Warn(QStringLiteral(
             "Sem confirmação do WhatsApp Web para o envio a %1; a mensagem pode ter sido "
             "entregue e não será repetida.")
             .arg(Req->Address));
    std::lock_guard keyLock(Req->Lock);
    return Req->KeyId;
  }
  if (Req->Ok) return Req->KeyId;
  if (Req->Error == QStringLiteral("not_on_whatsapp"))
    throw EKpError(QStringLiteral("Número não está no WhatsApp: %1").arg(Req->Address));
  if (Req->Error == QStringLiteral("not_ready"))
    throw EWhatsAppUnavailable(QStringLiteral("WhatsApp não está pronto para envio."));
  if (Req->Error == QStringLiteral("lookup_failed"))
    throw EWhatsAppUnavailable(
        QStringLiteral("O WhatsApp não respondeu à consulta do número %1; a mensagem será "
                       "enviada depois.")
            .arg(Req->Address));
  if (Req->Error == QStringLiteral("refused"))
    throw EKpError(QStringLiteral("O WhatsApp recusou o envio para %1: %2")
                       .arg(Req->Address, RefusalText(Req->Detail)));
  if (Req->Error == QStringLiteral("absent"))
    throw EKpError(
        QStringLiteral("A mensagem para %1 não chegou ao WhatsApp em %2 s; será "
                       "tentada de novo.")
            .arg(Req->Address)
            .arg(std::chrono::duration_cast<std::chrono::seconds>(FOpt.SendTimeout).count()));
  throw EKpError(QStringLiteral("Falha no envio pelo WhatsApp para %1%2")
                     .arg(Req->Address,
                          Req->Detail.isEmpty() ? QString() : QStringLiteral(": ") + Req->Detail));
}

// A send without answer: the bridge either stops it before it reaches wa-js or looks for the
// message (by its id) in the chat and answers with a result.
void TWebInject::Settle(const std::shared_ptr<TRequest>& Req) {
  if (Req->Id.isEmpty() || FRequests.find(Req->Id) == FRequests.end()) return;
  QString msgId;
  {
    std::lock_guard lock(Req->Lock);
    msgId = Req->MsgId;
  }
  QString state;
  try {
    state =
        EvaluateValue(
            QStringLiteral("(function(){var b=window.__kpBridge;return b?b.settle(%1,%2):'';})()")
                .arg(Js(Req->Id), Js(msgId)))
            .toString();
  } catch (const std::exception&) {
    state.clear();
  }
  if (state == QStringLiteral("cancelled"))
    FinishRequest(Req->Id, false, QStringLiteral("absent"), {});
  else if (state != QStringLiteral("checking"))
    FinishRequest(Req->Id, false, QStringLiteral("unconfirmed"), {});
}

void TWebInject::Deliver(const std::shared_ptr<TRequest>& Req) {
  Req->Id = QStringLiteral("send-%1").arg(FNextReq++);
  if (!FAuthenticated || !FPipe || FSessionId.isEmpty()) {
    std::lock_guard lock(Req->Lock);
    Req->Done = true;
    Req->Error = QStringLiteral("not_ready");
    Req->Signal.notify_all();
    return;
  }
  FRequests[Req->Id] = Req;
  bool called = false;
  try {
    called = Evaluate(QStringLiteral("(function(){var b=window.__kpBridge;if(!b)return false;b.") +
                      Req->Method + QLatin1Char('(') + Js(Req->Id) + QLatin1Char(',') + Req->Args +
                      QStringLiteral(");return true;})()"));
  } catch (const std::exception&) {
    // The call may have reached the page; its result (or the time-out) decides.
    return;
  }
  if (!called) FinishRequest(Req->Id, false, QStringLiteral("not_ready"), {});
}

void TWebInject::FinishRequest(const QString& ReqId, bool Ok, const QString& Error,
                               const QString& Detail) {
  auto it = FRequests.find(ReqId);
  if (it == FRequests.end()) {
    if (!Ok) Warn(QStringLiteral("Resultado tardio do WhatsApp Web (%1): %2").arg(ReqId, Error));
    return;
  }
  auto req = it->second;
  FRequests.erase(it);
  std::lock_guard lock(req->Lock);
  req->Done = true;
  req->Ok = Ok;
  req->Error = Error;
  req->Detail = Detail;
  req->Signal.notify_all();
}
