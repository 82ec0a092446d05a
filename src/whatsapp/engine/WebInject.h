#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "whatsapp/Inject.h"

class TCdpPipe;

// Settings of the browser engine. The defaults are those of the program; tests shorten the
// waits, point the page at a fake WhatsApp Web and pick which wa-js file is injected.
struct TWebOptions {
  QString PageUrl = QStringLiteral("https://web.whatsapp.com/");
  // Browser executable; empty: found as FindBrowser finds it.
  QString Browser;
  // Folder of bridge.js and the wa-js file (normally beside the executable).
  QString ScriptFolder;
  // wa-js file name inside ScriptFolder; empty: none is injected (the page brings WPP).
  QString WaJsFile = QStringLiteral("wppconnect-wa.js");
  // Expected SHA-256 (hex) of the wa-js file; empty: the hash recorded at build time.
  QString WaJsSha256;
  // Folder of the browser profile (cookies, WhatsApp's local data), kept between runs.
  QString ProfileFolder;
  // The application folder, with a trailing '/': the scripts' folder without an application
  // object, and the profile's parent when ProfileFolder is empty.
  QString AppFolder;
  // Proxy the browser reaches WhatsApp Web through ("http://host:port"); empty: none.
  QString Proxy;

  // Link previews and "mark the chat as read" on each send ([WhatsApp] PreviaDeLinks and
  // MarcarComoLida): off unless asked for.
  bool LinkPreview = false;
  bool MarkIsRead = false;
  // Media of an incoming message up to this size comes with it ([Respostas]); 0: none.
  qint64 RepliesMediaMax = 0;

  std::chrono::milliseconds StartTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds PageTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds QrTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds ReadyTimeout{std::chrono::minutes(5)};
  std::chrono::milliseconds SendTimeout{std::chrono::seconds(60)};
  // After a send without answer: how long the look-up of the message in its chat may take.
  std::chrono::milliseconds CheckTimeout{std::chrono::seconds(15)};
  // A send whose page went away (reload, browser restart) after it was handed over waits this
  // long for the page to be ready again and look the message up, then counts as handed over.
  std::chrono::milliseconds RecoverTimeout{std::chrono::minutes(2)};
  // A send still inside wa-js (a document being prepared and uploaded) is waited for this long
  // in all; past it the page is reloaded, which ends it, and the message is looked up.
  std::chrono::milliseconds BusyTimeout{std::chrono::minutes(15)};
  // The account opened elsewhere: wait this long, then take it back ("use here").
  std::chrono::milliseconds ConflictPause{std::chrono::seconds(60)};
  // Reloads of a page that does not become ready before the browser is restarted.
  int ReloadsBeforeRestart = 2;
  std::chrono::milliseconds CloseTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds RestartDelay{std::chrono::seconds(2)};
};

// SHA-256 of the wa-js file recorded when the program was built (empty when the build had
// no node_modules).
QString BuiltWaJsSha256();

// Script run before wa-js in every document: the WPPConfig that keeps it from phoning home.
QString WaJsPrelude();

// Finds the browser: Configured when set (a path, or a name on the PATH or registered with
// Windows), otherwise the browsers installed as the system installs them (Windows: Edge,
// Chrome, Chromium), then chromium-headless-shell, chromium, google-chrome or msedge on the
// PATH. Empty when none is found.
QString FindBrowser(const QString& Configured);

// Engine WEB: WhatsApp Web in the system's Chromium, Chrome or Edge, headless, driven over
// the DevTools pipe. wa-js and bridge.js are injected into every document; bridge.js reports
// through a binding and the engine turns its events into the component's status, flags and
// events. One engine thread owns the browser connection: it raises every event, and the
// other threads hand their requests to it.
class TWebInject : public TInject {
 public:
  explicit TWebInject(TWebOptions Options);
  ~TWebInject() override;

  TStatusType Status() const override { return FStatus.load(); }
  bool Authenticated() const override { return FAuthenticated.load(); }
  QString MyNumber() const override;

  void SetFormQrCodeType(TFormQrCodeType Value) override { FQrType = Value; }
  void FormQrCodeStart(bool PViewForm) override;
  void SetFormQrCodeShowing(bool Value) override { FQrShowing = Value; }
  void Logtout() override;
  QString Send(const QString& PNumberPhone, const QString& PMessage,
               const QString& PEtapa) override;
  QString SendFile(const QString& PNumberPhone, const QString& PFileName,
                   const QString& PMessage) override;
  void GetMe() override;
  bool StartMainProcess(QString& ErrorMsg) override;
  QString EngineName() const override;
  uint64_t BrowserRestarts() const override { return FRestartsTotal.load(); }

  // wa-js version reported by the page ("" until the bridge said hello).
  QString WaJsVersion() const;
  // Process id of the running browser (-1 when none).
  long BrowserPid() const { return FBrowserPid.load(); }
  // The settings it was made with.
  const TWebOptions& Options() const { return FOpt; }

 private:
  // fuzz/bridge_events_fuzz.cpp hands it the browser's messages without a browser.
  friend struct TWebInjectFeed;
  struct TRequest;
  using TTask = std::function<void()>;
  using TClock = std::chrono::steady_clock;

  bool Post(TTask Task);
  void Run();
  bool LaunchBrowser(QString& ErrorMsg);
  void SetUpPage();
  QJsonObject UserAgentMetadata() const;
  void Navigate(bool Report);
  void CloseBrowser();
  void HandleCdpEvent(const QString& Method, const QJsonObject& Params, const QString& SessionId);
  void HandleBridgeEvent(const QJsonObject& Ev);
  void HandleBrowserGone(int Generation);
  void DropBrowser(const QString& Why);
  void HandleDeadlines();
  void ScheduleRestart();
  void LoseSession(bool ByPhone);
  bool Evaluate(const QString& Expression);
  QJsonValue EvaluateValue(const QString& Expression);
  void Settle(const std::shared_ptr<TRequest>& Request);
  void Recover(const QString& Why);
  void HandleMainFrameNavigated();
  QString BrowserUserAgent() const;
  QString SendOptions() const;
  void Deliver(const std::shared_ptr<TRequest>& Request);
  bool AttachFile(const std::shared_ptr<TRequest>& Request);
  static QString FileGroup(const std::shared_ptr<TRequest>& Request);
  void ReleaseFile(const std::shared_ptr<TRequest>& Request);
  void FinishRequest(const QString& ReqId, bool Ok, const QString& Error, const QString& Detail);
  void ReportStatus(TStatusType Value, bool Always = false);
  void RaiseConnected();
  void DeliverQr(const QString& Code);
  void Warn(const QString& Msg);
  void RequestLogout();
  // The message key's own id of what was handed over (empty when the bridge never said).
  QString SendRequest(const std::shared_ptr<TRequest>& Request);
  void HandleIncoming(const QJsonObject& Ev);
  void HandleNeedsUpdate(bool Asked);
  // Sends handed over by a page that went away: settled by their id once a page is ready.
  void OrphanSends();
  void SettleOrphans();
  void CutOff(const std::shared_ptr<TRequest>& Request);
  void HandleBusy(const QString& ReqId);
  // The session ended: WhatsApp's local data goes with it, so what the server never
  // acknowledged will not leave (OnlyOrphans: the sends of a page that went away).
  void EndSends(bool OnlyOrphans);
  void HandleIncomingMedia(const QJsonObject& Ev);
  // Replies whose media did not come: raised without it (the page went away, or the wait ended).
  void ReleaseHeldReplies(bool All);

  TWebOptions FOpt;
  QString FBrowserExe;
  QString FBridgeSource;
  QString FWaJsSource;

  std::atomic<TStatusType> FStatus{Inject_Initializing};
  std::atomic<bool> FAuthenticated{false};
  std::atomic<long> FBrowserPid{-1};
  std::atomic<TFormQrCodeType> FQrType{Ft_None};
  std::atomic<bool> FQrShowing{false};
  mutable std::mutex FInfoLock;
  QString FMyNumber;
  QString FWaJsVersion;

  // Engine thread state (touched only there).
  std::unique_ptr<TCdpPipe> FPipe;
  QString FSessionId;
  QString FTargetId;
  QString FUserAgent;
  QString FBrowserVersion;
  bool FPageWanted = false;
  bool FPageLoaded = false;
  bool FNavigated = false;
  int FGeneration = 0;
  bool FQrWanted = false;
  bool FServerConnected = false;
  bool FLogoutRequested = false;
  bool FNumberReported = false;
  QString FLastQr;
  int FRestartCount = 0;
  std::atomic<uint64_t> FRestartsTotal{0};
  TClock::time_point FPageDeadline{};
  TClock::time_point FQrDeadline{};
  TClock::time_point FReadyDeadline{};
  TClock::time_point FRestartAt{};
  TClock::time_point FTakeoverAt{};
  int FReloads = 0;
  bool FOwnNavigation = false;
  bool FAboutAsked = false;
  bool FLoadFailed = false;  // the last navigation did not reach the page at all
  bool FUpdateAsked = false;
  QString FMode;
  std::map<QString, std::shared_ptr<TRequest>> FRequests;
  long FNextReq = 1;
  // Replies raised before their media, held until it comes (id -> reply, how long at most).
  struct THeldReply {
    TIncomingMessage Msg;
    TClock::time_point Until;
  };
  std::map<QString, THeldReply> FHeldReplies;
  // Privacy ids (@lid) of the chats our sends went to -> the number we asked for.
  std::map<QString, QString> FLidNumbers;

  std::thread FThread;
  std::atomic<std::thread::id> FThreadId{};
  std::mutex FQueueLock;
  std::condition_variable FQueueSignal;
  std::deque<TTask> FQueue;
  bool FStopping = false;
  bool FStarted = false;
  std::atomic<int> FSendsInFlight{0};
};
