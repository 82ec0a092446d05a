/*
 * Runs the engine on one thread that drains a task queue. Post appends closures under FQueueLock,
 * and Run takes them one at a time, waking at least every 250 ms to call HandleDeadlines.
 * StartMainProcess finds the browser, reads bridge.js and a wa-js file whose SHA-256 must match,
 * and prepares a private profile folder. It then queues the browser launch as the first task and
 * blocks on a promise for the outcome. FormQrCodeStart, Logtout and GetMe only post work. On stop,
 * Run closes the browser and marks every pending request done and unconfirmed, so blocked senders
 * return.
 */
#include "whatsapp/engine/WebInject.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>
#include <future>

#include "data/Errors.h"
#include "platform/Platform.File.h"
#include "whatsapp/engine/CdpPipe.h"
#include "whatsapp/engine/WebInject.Internal.h"

#ifndef KP_WAJS_SHA256
// With neither a build-time hash nor a configured WaJsSha256, the expected hash is empty, and
// StartMainProcess then rejects any wa-js file.
#define KP_WAJS_SHA256 ""
#endif

// The engine's public face and its thread. The browser's life is in WebInject.Browser.cpp,
// the page's life and recoveries in WebInject.Page.cpp, the login state in
// WebInject.Login.cpp and the settling of sends in WebInject.Sends.cpp.

using namespace kpweb;

namespace {

// Keeps wa-js from phoning home; read by wa-js when it starts. An empty list of link-preview
// servers, not null: wa-js falls back to its default third-party servers on null, and every
// link of a message (with its query string) would go to them.
constexpr QLatin1StringView WaJsConfig(
    "window.WPPConfig = Object.assign(window.WPPConfig || {}, {disableGoogleAnalytics: true, "
    "googleAnalyticsId: null, poweredBy: null, linkPreviewApiServers: [], deviceName: "
    "false});\n");

// Leaves Text untouched and returns false only when the file cannot be opened.
bool ReadText(const QString& Path, QString& Text) {
  QFile f(Path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  Text = QString::fromUtf8(f.readAll());
  return true;
}

}  // namespace

QString BuiltWaJsSha256() { return QStringLiteral(KP_WAJS_SHA256); }

QString WaJsPrelude() { return QString(WaJsConfig); }

TWebInject::TWebInject(TWebOptions Options) : FOpt(std::move(Options)) {}

TWebInject::~TWebInject() {
  // Returns at once when no thread runs, including after a failed start, which resets FThread.
  if (!FThread.joinable()) return;
  {
    // Setting FStopping under the queue lock makes Post refuse new work. Run still executes the
    // tasks already queued before it leaves its loop.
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
    // False before StartMainProcess sets FStarted and once stopping has begun; SendRequest treats
    // false as the engine being unavailable.
    if (FStopping || !FStarted) return false;
    FQueue.push_back(std::move(Task));
  }
  FQueueSignal.notify_all();
  return true;
}

bool TWebInject::StartMainProcess(QString& ErrorMsg) {
  ErrorMsg.clear();
  // A running thread means a start already succeeded, so nothing is repeated.
  if (FThread.joinable()) return true;

  FBrowserExe = FindBrowser(FOpt.Browser);
  if (FBrowserExe.isEmpty()) {
    ErrorMsg =
        FOpt.Browser.trimmed().isEmpty()
            ? QStringLiteral(
                  "Nenhum navegador encontrado: instale o Microsoft Edge, o Google Chrome ou o "
                  "Chromium (no Linux, o pacote chromium-headless-shell), ou indique o "
                  "executável em [WhatsApp] Navegador no Config.ini.")
            : QStringLiteral("Navegador não encontrado: %1 ([WhatsApp] Navegador no Config.ini).")
                  .arg(FOpt.Browser.trimmed());
    return false;
  }

  // The data files sit beside the executable, which need not be the application folder;
  // an installed program (/usr/bin) finds them in ../share/kroparvolta.
  QString folder = FOpt.ScriptFolder;
  // Example: an executable in /usr/bin with no bridge.js beside it, but with
  // /usr/share/kroparvolta/bridge.js present, uses that cleaned path as its folder.
  if (folder.isEmpty() && QCoreApplication::instance()) {
    folder = QCoreApplication::applicationDirPath();
    const QString installed = folder + QStringLiteral("/../share/kroparvolta");
    if (!QFileInfo::exists(folder + QStringLiteral("/bridge.js")) &&
        QFileInfo::exists(installed + QStringLiteral("/bridge.js")))
      folder = QDir::cleanPath(installed);
  }
  // AppFolder is used only without ScriptFolder and without a QCoreApplication instance.
  if (folder.isEmpty()) folder = FOpt.AppFolder;
  QDir dir(folder);

  if (!ReadText(dir.filePath(QStringLiteral("bridge.js")), FBridgeSource)) {
    ErrorMsg = QStringLiteral("Arquivo bridge.js não encontrado em %1; reinstale o programa.")
                   .arg(QDir::toNativeSeparators(dir.absolutePath()));
    return false;
  }
  // Stays empty when no WaJsFile is configured.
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
    // A hash in the options overrides the built-in one. The comparison ignores case, so uppercase
    // hex from Config.ini matches the lowercase output of toHex.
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
    // The prelude comes first so that WPPConfig is set before the wa-js code runs.
    FWaJsSource = WaJsPrelude() + QString::fromUtf8(bytes);
  }

  if (FOpt.ProfileFolder.isEmpty())
    FOpt.ProfileFolder = FOpt.AppFolder + QStringLiteral("WhatsAppSession");
  if (!QDir().mkpath(FOpt.ProfileFolder) || !platform::MakeFolderPrivate(FOpt.ProfileFolder)) {
    ErrorMsg = QStringLiteral("Não foi possível criar a pasta da sessão do WhatsApp: %1")
                   .arg(QDir::toNativeSeparators(FOpt.ProfileFolder));
    return false;
  }

  // The browser is started on the engine thread: it dies with the thread that started it.
  auto started = std::make_shared<std::promise<QString>>();
  std::future<QString> result = started->get_future();
  {
    std::lock_guard lock(FQueueLock);
    // FStarted is set together with the launch task, so Post accepts work from here and that task
    // is first in the queue.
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
      // Runs on the engine thread; an empty err means the browser and page came up.
      started->set_value(err);
    });
  }
  FThread = std::thread([this] { Run(); });
  // Blocks the caller until the launch task has finished.
  ErrorMsg = result.get();
  if (!ErrorMsg.isEmpty()) {
    {
      std::lock_guard lock(FQueueLock);
      FStopping = true;
    }
    FQueueSignal.notify_all();
    FThread.join();
    // Resetting FThread and FStarted lets a later StartMainProcess try again and makes Post refuse
    // work meanwhile.
    FThread = std::thread();
    FStarted = false;
    return false;
  }
  FStatus = Inject_Initialized;
  return true;
}

void TWebInject::Run() {
  // SendRequest compares against this id to refuse sends made from inside a task, which would wait
  // on this very thread.
  FThreadId = std::this_thread::get_id();
  for (;;) {
    TTask task;
    {
      std::unique_lock lock(FQueueLock);
      // The time-out lets HandleDeadlines run even when nothing is posted.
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
      // A throwing task is only reported; the loop keeps serving the queue.
      Warn(QStringLiteral("WhatsApp Web: %1").arg(ExceptionMessage(e)));
    }
  }
  try {
    CloseBrowser();
  } catch (const std::exception& e) {
    Warn(QStringLiteral("WhatsApp Web: %1").arg(ExceptionMessage(e)));
  }
  // After the browser is gone, every waiting send is released as unconfirmed, so SendRequest
  // returns its KeyId with a warning instead of throwing.
  for (auto& [id, req] : FRequests) {
    std::lock_guard lock(req->Lock);
    req->Done = true;
    req->Unconfirmed = true;
    req->Signal.notify_all();
  }
  FRequests.clear();
}

void TWebInject::FormQrCodeStart(bool /*PViewForm*/) {
  Post([this] {
    FQrWanted = true;
    FPageWanted = true;
    FLogoutRequested = false;
    // Both flags are set before this check, so the page opened later still knows a QR code is
    // wanted.
    if (!FPipe) return;  // a restart is due; it opens the page
    if (!FNavigated) {
      Navigate(true);
    } else if (FAuthenticated) {
      ReportStatus(Server_Connected, true);
    } else {
      if (!FLastQr.isEmpty()) DeliverQr(FLastQr);
      if (FPageLoaded) {
        // Each new request for the QR code restarts its deadline.
        FQrDeadline = TClock::now() + FOpt.QrTimeout;
        Evaluate(QStringLiteral("window.__kpBridge && __kpBridge.refreshQr()"));
      }
    }
  });
}

void TWebInject::Logtout() {
  // Cleared on the caller's thread, so sends issued before the queued logout runs already fail as
  // unavailable.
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

void TWebInject::GetMe() {
  // The bridge's answer arrives asynchronously; this only posts the query.
  Post([this] { Evaluate(QStringLiteral("window.__kpBridge && __kpBridge.hello()")); });
}
