#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "data/Model.InstanceConfig.h"
#include "ops/Ops.Alerts.h"
#include "ops/Ops.Report.h"
#include "ops/Ops.Settings.h"
#include "whatsapp/Inject.h"

struct TBankConfig;
class TMainController;

// The data source as the operator wrote it, for messages: "PG nada em 127.0.0.1:5432",
// "SQLITE /var/lib/kroparvolta/integracao.db".
QString SourceName(const TBankConfig& Bank);
class THttpEndpoint;
class TSystemdNotifier;

// What the window presents, without a window: console lines on a stream, the QR code in the
// terminal and in qrcode.png, and a data source that is retried every 30 seconds instead of
// asking. The core (TMainController) runs the rest: a dispatch cycle every 10 seconds while
// WhatsApp is connected, and a new login request 3 seconds after the session is lost. For
// the server operator ([Servico] in Config.ini): systemd notify, status and watchdog, the
// HTTP endpoint and the alerts. Lives on the thread of the Qt event loop, as the core does.
class THeadlessService : public QObject {
 public:
  // AppFolder: the application folder (Config.ini, Anexos, qrcode.png); Out: console;
  // RetryDelay: the wait before an unreachable data source is tried again.
  THeadlessService(const QString& AppFolder, FILE* Out,
                   std::chrono::milliseconds RetryDelay = std::chrono::seconds(30));
  ~THeadlessService() override;

  // Builds the component and the controller and starts the sequence. False, with the
  // reason logged, when the component cannot start: the program then ends with an error.
  bool Start();
  // "Encerrando aplicação...", then stops: a message in hand is finished and recorded, the
  // receipts and replies in hand are written or kept in their journal.
  void Shutdown();

  // A connect that did not end when the service stopped: its thread and the core it uses
  // were left as they are; the process must end without waiting for them.
  bool LeftTheDataSourceBehind() const { return FLeftBehind; }

  // The messaging component (null before Start).
  TInject* Inject() const;

  // Writes one console line "[hh:nn:ss] [INFO] text" (or [ERRO]); any thread. Under
  // journald, which stamps the time itself, "<6>[INFO] text" (or "<3>[ERRO]"), each line of
  // a multi-line text with the priority, so that error lines are errors there too.
  void LogConsole(const QString& Msg, bool IsError);

  // Where the lines go instead of Out (a Windows service has no console): each text, whole
  // lines, with whether it is an error line. Before Start.
  void SetLineSink(std::function<void(const QByteArray& Text, bool IsError)> Sink) {
    FSink = std::move(Sink);
  }

  // The service as the operator's tools see it; event loop's thread.
  TOpsState OpsState() const;
  // Port of the HTTP endpoint (0 when it does not run).
  quint16 HttpPort() const;

 private:
  void Write(const QByteArray& Text, bool IsError = false);
  // Off the event loop: a data source that hangs never holds up a stop request.
  void TestarConexaoInicial();
  // Back on the event loop with the outcome of TestarConexaoInicial.
  void ConexaoTestada(bool Ok, const QString& Error, bool Missing);
  // Cuts the connect test short and waits for it, briefly; false when it still hangs.
  bool EndConnectTest();
  // Tells where to scan the code and draws it in the terminal.
  void OnQrCode(const QString& Code);
  void OnStatus(const QString& Descricao);
  // Problem: what reading [Servico] went wrong with, logged first.
  void StartOps(const QString& Problem);
  void OpsTick();
  void StartProbe();
  void StopOps();
  // An action of the operator's page, on the event loop's thread.
  void PanelAction(const QString& Acao, bool Manter, const QString& Origem);
  // Lines in the receipts' dead-letter file (read again only when its size changed).
  int64_t SetAsideCount() const;
  // The end, in its one order (see the definition); also from the destructor.
  void Stop();
  // Hands the current state to the endpoint's thread.
  void PublishOps(const TOpsState& State);
  // Runs Fn on the event loop's thread while there is a controller, unless the service is
  // shutting down by then; WhileStopping: also then (receipts and replies, which the end
  // hands to the writer before the controller goes).
  template <class F>
  void Post(F&& Fn, bool WhileStopping = false);

  const QString FAppFolder;
  const TInstanceConfig FInstance;  // read once: its name marks every console line
  FILE* FOut;
  std::function<void(const QByteArray&, bool)> FSink;
  std::mutex FOutLock;
  std::unique_ptr<TMainController> FController;
  QTimer FRetryTimer;
  QString FLastStatus;
  bool FShuttingDown = false;
  std::thread FConnectThread;
  std::atomic<bool> FConnecting{false};
  bool FLeftBehind = false;

  const bool FJournald;
  std::atomic<int64_t> FLastErrorMs{0};
  TOpsSettings FOps;
  std::unique_ptr<TSystemdNotifier> FSystemd;
  std::unique_ptr<THttpEndpoint> FHttp;
  std::unique_ptr<TAlertRunner> FAlerts;
  std::unique_ptr<TOutageAlarm> FSessionAlarm;
  std::unique_ptr<TOutageAlarm> FSourceAlarm;
  QByteArray FQrPng;  // the code waiting to be scanned; empty once connected
  bool FSourceReady = false;
  int64_t FLastProbeMs = 0;
  int64_t FUnroutedToldMs = 0;  // when the rows routed to nobody were last told; 0: never
  std::atomic<bool> FProbing{false};
  QThreadPool FProbePool;  // one probe of the data source at a time, off the event loop
  QTimer FOpsTimer;
  std::mutex FPublishedLock;  // guards the two below, read by the endpoint's thread
  TOpsState FPublished;
  QByteArray FPublishedPng;
  mutable int64_t FSetAsideSize = -1;
  mutable int64_t FSetAsideLines = 0;
};
