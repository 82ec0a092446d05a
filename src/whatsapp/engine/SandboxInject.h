#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "whatsapp/Inject.h"

// Settings of the sandbox, from the [WhatsApp] section of <appFolder>/Config.ini.
struct TSandboxSettings {
  QString Numero = QStringLiteral("5511900000000");  // SandboxNumero, digits only
  QStringList Recusar;                               // SandboxRecusar, digit strings
  // Receipts of an accepted send, counted from the send ([WhatsApp] SandboxEntregueMs and
  // SandboxLidaMs); negative: that receipt never comes.
  int EntregueMs = 2000;
  int LidaMs = 5000;
};
// A missing file, section or key gives the defaults.
TSandboxSettings LoadSandboxSettings(const QString& appFolder);

// A simulated WhatsApp account, for trying an integration without a phone. Seen from
// outside it behaves like the browser engine: it reports initialising, shows a real QR code,
// "scans itself" shortly after the login request, reports its number and accepts sends.
// Each accepted send appends one JSON line to <appFolder>/sandbox/enviadas.jsonl:
//   {"quando": local time ISO-8601 with offset, "destino": address, "texto": text,
//    "arquivo": file name or null, "bytes": file size, "sha256": hex of the file}
// A text send has "arquivo": null, "bytes": 0 and "sha256": null. "id" is the message's
// WhatsApp id: receipts name it (on the server at once, then delivered and read after the
// delays of TSandboxSettings), and a reply quotes it.
// Incoming messages: each *.json file in <appFolder>/sandbox/recebidas/ is taken as one
// message to the account and removed ({"de": number, "texto": text, "citada": id of the
// message it quotes, "arquivo": path of a file to attach, "lid": true when "de" is a
// privacy id}). Write it under another name and rename it, so it is never read half-way.
// Events are raised on an engine thread of its own, never on the caller's thread; the
// destructor joins that thread. Do not free the component from inside one of its events.
class TSandboxInject : public TInject {
 public:
  // scanDelay: how long after the login request the code is "scanned".
  explicit TSandboxInject(const QString& appFolder,
                          std::chrono::milliseconds scanDelay = std::chrono::seconds(1));
  ~TSandboxInject() override;
  TSandboxInject(const TSandboxInject&) = delete;
  TSandboxInject& operator=(const TSandboxInject&) = delete;

  TStatusType Status() const override { return FStatus.load(); }
  bool Authenticated() const override { return FAuthenticated.load(); }
  QString MyNumber() const override;

  void SetFormQrCodeType(TFormQrCodeType Value) override { FFormQrCodeType = Value; }
  void FormQrCodeStart(bool PViewForm) override;
  void SetFormQrCodeShowing(bool Value) override { FFormQrCodeShowing = Value; }
  void Logtout() override;
  // Both write their line, flushed to disk, before they return. Failures raise EKpError.
  QString Send(const QString& PNumberPhone, const QString& PMessage,
               const QString& PEtapa) override;
  QString SendFile(const QString& PNumberPhone, const QString& PFileName,
                   const QString& PMessage) override;
  void GetMe() override {}  // its answer (OnGetMe) has no subscriber in this system

  bool StartMainProcess(QString& ErrorMsg) override;
  QString EngineName() const override { return QStringLiteral("SANDBOX"); }

  // Test hooks: the phone ends the session (OnDisconnectedBrute), or the connection drops
  // (OnDisconnected). Both end the session.
  void SimulatePhoneLogout();
  void SimulateConnectionDrop();

  // Where accepted sends are recorded.
  QString SentLogPath() const;
  // Where incoming messages are dropped; looked at every second while logged in.
  QString IncomingFolder() const;


 private:
  using TClock = std::chrono::steady_clock;
  struct TTask {
    TClock::time_point Due;
    std::function<void()> Run;
  };
  // Owned jointly with the engine thread, which may outlive the object when it is let go.
  struct TEngineQueue {
    std::mutex Lock;
    std::condition_variable Wake;
    std::deque<TTask> Tasks;  // sorted by Due, FIFO among equal times
    bool Stopping = false;
  };

  void Post(std::function<void()> Run, std::chrono::milliseconds delay = {});
  static void EngineLoop(const std::shared_ptr<TEngineQueue>& Queue);
  void Raise(const TInjectNotifyEvent& Event);
  void EndSession();
  // Raises EKpError when the send cannot be accepted.
  void CheckSend(const QString& PNumberPhone);
  // Returns the message's id.
  QString AppendSent(const QString& Destino, const QString& Texto, const QString& FilePath);
  void ScheduleReceipts(const QString& Id);
  void ReadIncoming();
  void SchedulePoll(uint64_t Generation);

  const QString FAppFolder;
  const std::chrono::milliseconds FScanDelay;

  std::atomic<TStatusType> FStatus{Server_Disconnected};
  std::atomic<bool> FAuthenticated{false};
  mutable std::mutex FNumberLock;
  QString FMyNumber;
  std::atomic<TFormQrCodeType> FFormQrCodeType{Ft_Desktop};
  std::atomic<bool> FFormQrCodeShowing{false};
  // Bumped by every login request and logout, so that a pending scan of an older QR code
  // does nothing.
  std::atomic<uint64_t> FLoginGeneration{0};

  std::mutex FSendLock;  // one append at a time

  std::shared_ptr<TEngineQueue> FQueue = std::make_shared<TEngineQueue>();
  std::thread FThread;  // last: started when everything above exists
};
