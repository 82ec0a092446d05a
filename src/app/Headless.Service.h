#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <mutex>

#include "whatsapp/Inject.h"

class TMainController;

// What the window runs, without a window: console lines on a stream, the QR code in the
// terminal and in qrcode.png, a data source that is retried every 30 seconds instead of
// asking, a dispatch cycle every 10 seconds while WhatsApp is connected, and a new login
// request 3 seconds after the session is lost.
// Lives on the thread of the Qt event loop; component events are handed over to it.
class THeadlessService : public QObject {
 public:
  // AppFolder: the application folder (Config.ini, Anexos, qrcode.png); Out: console.
  THeadlessService(const QString& AppFolder, FILE* Out);
  ~THeadlessService() override;

  // Builds the component and the controller and starts the sequence. False, with the
  // reason logged, when the component cannot start: the program then ends with an error.
  bool Start();
  // "Encerrando aplicação...", then stops: a message in hand is finished and recorded.
  void Shutdown();

  // The messaging component (null before Start).
  TInject* Inject() const { return FInject.get(); }

  // Writes one console line "[hh:nn:ss] [INFO] text" (or [ERRO]); any thread.
  void LogConsole(const QString& Msg, bool IsError);

 private:
  void SubscribeComponent();
  void TestarConexaoInicial();
  void SolicitarLogin();
  void OnQrCode(const QString& Code, const QByteArray& Png);
  void OnStatus(const QString& Descricao);
  // Runs Fn on the event loop's thread, unless the service is shutting down by then.
  template <class F>
  void Post(F&& Fn);

  const QString FAppFolder;
  FILE* FOut;
  std::mutex FOutLock;
  std::unique_ptr<TInject> FInject;
  std::unique_ptr<TMainController> FController;
  QTimer FDispatchTimer;
  QTimer FRetryTimer;
  QTimer FLoginTimer;
  QString FLastStatus;
  bool FShuttingDown = false;
};
