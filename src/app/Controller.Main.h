#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>

#include "data/Model.AppConfig.h"
#include "data/Model.BankConfig.h"
#include "dispatch/PanelState.h"
#include "dispatch/Service.MessageQueue.h"
#include "whatsapp/Inject.h"
#include "whatsapp/Service.WhatsApp.h"

class TConfigRepository;
class TDatabaseConnection;
class TIntegracaoRepository;
class TFileAttachmentService;
class TWaiter;
class TReceiptService;

using TStatusChangedEvent = std::function<void(TWhatsAppStatus Status, const QString& Descricao)>;
// The QR code as PNG bytes.
using TQrCodeEvent = std::function<void(const QByteArray& QrCodeImage)>;
using TNumberChangedEvent = std::function<void(const QString& Number)>;
// Sender is the controller.
using TControllerNotifyEvent = std::function<void(void* Sender)>;
// The text of a QR code (the terminal draws it from the text, not from the picture).
using TQrCodeTextEvent = std::function<void(const QString& Code)>;

// The timers a program runs through the core.
struct TCoreTimers {
  int DispatchMs = 10000;       // between two dispatch cycles while WhatsApp is connected
  int LoginDelayMs = 3000;      // the login request after start-up (ScheduleLogin)
  bool LoginAfterLoss = false;  // a lost session asks for a new login after LoginDelayMs
};

// The application core, one for the window and the headless service: builds, wires and
// owns the services and, when given one, the messaging component. It subscribes to the
// component once and moves its events to its own thread (the one that created it); it runs
// the login and dispatch timers there. The programs only present what it tells them.
// Its events are raised on its thread, except OnLog, which dispatch lines raise on the
// dispatch worker; receivers hand those over themselves.
class TMainController {
 public:
  // Without the component's events: the caller feeds them through the Handle* operations.
  TMainController(TInject* AInject, const QString& AppPath);
  // AWaiter paces the dispatch (pauses and the wait before removing a staged file);
  // empty: a real waiter. Tests pass one that does not wait.
  TMainController(TInject* AInject, const QString& AppPath, std::shared_ptr<TWaiter> AWaiter);
  // Owns AInject and subscribes to all its events; subscribe before the component starts,
  // since an engine raises events from its own thread as soon as it is up.
  TMainController(std::unique_ptr<TInject> AInject, const QString& AppPath, TCoreTimers Timers);
  // Ends in the order written down at its definition: the timers, the dispatch, the
  // component (the receipts it raised are still taken in), the receipt writer, then the
  // connection.
  ~TMainController();

  TMainController(const TMainController&) = delete;
  TMainController& operator=(const TMainController&) = delete;

  // Connects the configured data source and logs the outcome.
  void Initialize();
  // Connects the configured data source (plus migrations) without logging; true only when a
  // dispatch cycle could run on it: INTEGRACAO there with its columns, or for "INI" the
  // folder there. Creates nothing. Missing: set when the file, folder or table is absent
  // (something the operator can have created).
  bool TryConnectDB(QString& ErrorMsg, bool* Missing = nullptr);
  // Connects with Config and saves it when the connection opened; true as TryConnectDB.
  bool ReconnectWithConfig(const TBankConfig& Config, QString& ErrorMsg);
  // Tests Config on a temporary connection, INTEGRACAO included; creates nothing.
  bool TestBankConnection(const TBankConfig& Config, QString& ErrorMsg, bool* Missing = nullptr);
  // Creates INTEGRACAO on the database server of Config (a temporary connection).
  bool CreateIntegracaoTable(const TBankConfig& Config, QString& ErrorMsg);

  TBankConfig GetBankConfig();
  TAppConfig GetAppConfig();
  void SaveBankConfig(const TBankConfig& Config);
  void SaveAppConfig(const TAppConfig& Config);

  void RequestWhatsAppAuth();
  // "Solicitando QR Code...", OnLoginRequested, then the QR login.
  void RequestLogin();
  // RequestLogin after the login delay, unless logged in by then.
  void ScheduleLogin();
  // No further tick or login request; the program is ending.
  void StopTimers();
  // Runs while WhatsApp is connected; each tick raises OnDispatchTick, then starts a cycle.
  QTimer& DispatchTimer() { return FDispatchTimer; }
  // The component the core owns (null with the first two constructors).
  TInject* Component() const { return FInjectOwned.get(); }
  void LogoutWhatsApp();
  bool IsWhatsAppAuthenticated() const;
  QString WhatsAppNumber() const;

  TWhatsAppStatus WhatsAppStatus() const;

  // Asks the data source how many messages wait, without sending; the answer (or the
  // failure) goes into DispatchStats. Any thread; waits behind a running statement.
  bool ProbeDataSource(QString& ErrorMsg);
  TDispatchStats& DispatchStats();

  // What the window's panel and the operator's page show; any thread.
  TPanelState& Panel() { return FPanel; }
  // Pauses or resumes the dispatch: while paused no cycle starts (one running ends as it
  // would). Logged with Origem, the place the operator asked from.
  void SetDispatchPaused(bool Paused, const QString& Origem);

  // Starts a dispatch cycle on a worker unless one runs or the dispatch is paused; returns
  // at once.
  void ProcessMessageQueue();
  // The first step of the end: a running cycle stops at its next pause (a message handed
  // over is still recorded) and is waited for; no cycle starts after, and the component is
  // never called again, so that it may go before the controller while the receipts and
  // replies it raised are still taken in.
  void StopSending();
  bool IsQueueProcessing() const;
  // The program is ending: whatever waits on the data source (a connect that hangs, a
  // migration waiting for another instance) fails at once. Any thread.
  void InterruptDataSource();

  // The messaging component's events, called on the thread on which it raises them.
  void HandleInjectConnected(TInject* Sender);
  void HandleInjectDisconnected(TInject* Sender);
  void HandleInjectDisconnectedBrute(TInject* Sender);
  // Reads the component's state now: call it inside the component's event. An event
  // handed to another thread carries the state it was raised with to HandleInjectStatus.
  void HandleInjectGetStatus(TInject* Sender);
  void HandleInjectStatus(TStatusType Status, bool Authenticated);
  void HandleInjectGetQrCode(TInject* Sender, const TResultQRCodeClass& QrCode);
  void HandleInjectGetMyNumber(TInject* Sender);
  void HandleInjectMyNumber(const QString& Number);
  // Receipts and incoming messages; any thread, they return at once.
  void HandleInjectAck(const QString& MsgId, int Ack);
  void HandleInjectIncoming(const TIncomingMessage& Msg);
  // Where receipts and replies wait for the data source.
  TReceiptService& Receipts() { return *FReceipts; }

  TLogEvent OnLog;
  TStatusChangedEvent OnStatusChanged;
  TQrCodeEvent OnQrCode;
  TControllerNotifyEvent OnConnected;
  TControllerNotifyEvent OnDisconnected;
  TNumberChangedEvent OnNumberChanged;
  // Raised before OnQrCode with the code's text.
  TQrCodeTextEvent OnQrCodeText;
  // RequestLogin asks the component for a QR code now.
  std::function<void()> OnLoginRequested;
  // A dispatch tick, before its cycle starts.
  std::function<void()> OnDispatchTick;

 private:
  // Subscribes to the component's events; each is handled on the core's thread.
  void SubscribeComponent();
  // Runs Fn on the core's thread, in order; dropped once sending stopped unless
  // WhileStopping (receipts and replies, which the end still hands to the writer).
  void Post(std::function<void()> Fn, bool WhileStopping = false);
  // At once on the core's thread, else queued there.
  void OnHome(std::function<void()> Fn);
  void DoLog(const QString& Msg, bool IsError);
  // Steps found undone and run again (a table recreated by its producer).
  int RunMigrations();
  // Connects Config; raises when no dispatch cycle could run on it (see TryConnectDB).
  void ConnectReady(const TBankConfig& Config);
  // On the connected database: INTEGRACAO there, migrated, with every column.
  void RequireTable();
  // The data source answered: the receipt writer may run (OnLog is wired by now).
  void SourceConnected();

  TPanelState FPanel;  // first: outlives every service that reports into it
  std::unique_ptr<TWhatsAppService> FWhatsApp;
  std::unique_ptr<TMessageQueueService> FQueue;
  std::unique_ptr<TConfigRepository> FConfigRepo;
  std::unique_ptr<TDatabaseConnection> FDB;
  std::unique_ptr<TIntegracaoRepository> FIntegracao;
  std::unique_ptr<TFileAttachmentService> FAttachment;
  std::unique_ptr<TReceiptService> FReceipts;
  std::unique_ptr<TInject> FInjectOwned;
  TCoreTimers FTimers;
  bool FRunsTimers = false;  // the programs' core; tests that feed the events run none
  std::atomic<bool> FStopping{false};
  QObject FHome;  // lives on the core's thread: posted events and timers run there
  QTimer FDispatchTimer;
  QTimer FLoginTimer;
};
