#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

#include "data/Model.AppConfig.h"
#include "data/Model.BankConfig.h"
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

// The one object through which the windows (and the headless service) reach the system.
// Builds, wires and owns the six services. Its events are raised on the thread of the
// source event (dispatch lines on the dispatch worker); receivers hand them over themselves.
class TMainController {
 public:
  TMainController(TInject* AInject, const QString& AppPath);
  // AWaiter paces the dispatch (pauses and the wait before removing a staged file);
  // empty: a real waiter. Tests pass one that does not wait.
  TMainController(TInject* AInject, const QString& AppPath, std::shared_ptr<TWaiter> AWaiter);
  // Ends in the order written down at its definition: the dispatch, the receipt writer,
  // then the connection. The component is not touched.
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
  void LogoutWhatsApp();
  bool IsWhatsAppAuthenticated() const;
  QString WhatsAppNumber() const;

  TWhatsAppStatus WhatsAppStatus() const;

  // Asks the data source how many messages wait, without sending; the answer (or the
  // failure) goes into DispatchStats. Any thread; waits behind a running statement.
  bool ProbeDataSource(QString& ErrorMsg);
  TDispatchStats& DispatchStats();

  // Starts a dispatch cycle on a worker unless one runs; returns at once.
  void ProcessMessageQueue();
  // The first step of the end: a running cycle stops at its next pause (a message handed
  // over is still recorded) and is waited for; no cycle starts after, and the component is
  // never called again, so that it may go before the controller while the receipts and
  // replies it raised are still taken in.
  void StopSending();
  bool IsQueueProcessing() const;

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

 private:
  void DoLog(const QString& Msg, bool IsError);
  // Steps found undone and run again (a table recreated by its producer).
  int RunMigrations();
  // Connects Config; raises when no dispatch cycle could run on it (see TryConnectDB).
  void ConnectReady(const TBankConfig& Config);
  // On the connected database: INTEGRACAO there, migrated, with every column.
  void RequireTable();
  // The data source answered: the receipt writer may run (OnLog is wired by now).
  void SourceConnected();

  std::unique_ptr<TWhatsAppService> FWhatsApp;
  std::unique_ptr<TMessageQueueService> FQueue;
  std::unique_ptr<TConfigRepository> FConfigRepo;
  std::unique_ptr<TDatabaseConnection> FDB;
  std::unique_ptr<TIntegracaoRepository> FIntegracao;
  std::unique_ptr<TFileAttachmentService> FAttachment;
  std::unique_ptr<TReceiptService> FReceipts;
};
