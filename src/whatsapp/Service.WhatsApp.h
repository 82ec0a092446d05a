#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "whatsapp/Inject.h"

// The session states as the system shows them (the main window colours its status line by them).
enum TWhatsAppStatus : uint8_t {
  wasDesconectado = 0,
  wasConectando = 1,
  wasConectado = 2,
  wasOnline = 3,
  wasOffline = 4,
  wasTimeout = 5,
  wasInicializando = 6,
  wasInicializado = 7,
};

using TWhatsAppLogEvent = std::function<void(const QString& Msg, bool IsError)>;
using TWhatsAppStatusEvent = std::function<void(TWhatsAppStatus Status, const QString& Descricao)>;
// PNG bytes of the QR code; the receiver keeps its own copy.
using TWhatsAppQrCodeEvent = std::function<void(const QByteArray& QrCodeImage)>;
using TWhatsAppNumberEvent = std::function<void(const QString& Number)>;
// Sender is the object that raises the event.
using TWhatsAppNotifyEvent = std::function<void(void* Sender)>;

// Session state between the system and the messaging component: authenticated flag,
// connected number and status, the QR login and logout, and the only way messages leave.
// It calls the component but never subscribes to it; the controller feeds it the
// component's events through the Handle* operations. Events are raised synchronously
// on the caller's thread. Failures raised by the component pass through unchanged.
class TWhatsAppService {
 public:
  explicit TWhatsAppService(TInject* AInject);
  TWhatsAppService(const TWhatsAppService&) = delete;
  TWhatsAppService& operator=(const TWhatsAppService&) = delete;

  // The component is no longer called (it is about to go); what needs it does nothing.
  // Only once nothing else calls this object from another thread.
  void DetachComponent() { FInject = nullptr; }

  void RequestAuth();
  void Logout();
  // Called from the dispatch worker. True means handed to the component, not delivered;
  // IdWhatsApp, when given, receives the id WhatsApp gave the message (may be empty).
  bool SendText(const QString& Destino, const QString& Texto, QString* IdWhatsApp = nullptr);
  bool SendFile(const QString& Destino, const QString& FilePath, const QString& Texto,
                QString* IdWhatsApp = nullptr);

  void HandleConnected();
  void HandleDisconnected();
  void HandleDisconnectedBrute();
  void HandleGetStatus(TStatusType AStatus, bool AIsAuthenticated);
  void HandleGetQrCode(const QByteArray& QrCodeImage);
  void HandleGetMyNumber(const QString& ANumber);

  bool IsAuthenticated() const { return FIsAuthenticated.load(); }
  QString ConnectedNumber() const;
  TWhatsAppStatus CurrentStatus() const { return FCurrentStatus.load(); }

  TWhatsAppLogEvent OnLog;
  TWhatsAppStatusEvent OnStatus;
  TWhatsAppQrCodeEvent OnQrCode;
  TWhatsAppNotifyEvent OnConnected;
  TWhatsAppNotifyEvent OnDisconnected;
  TWhatsAppNumberEvent OnNumber;

 private:
  void DoLog(const QString& Msg, bool IsError);
  void ChangeStatus(TWhatsAppStatus Status, const QString& Descricao);
  void SetConnectedNumber(const QString& Number);
  void SessionLost(const QString& LogMsg);

  TInject* FInject;  // not owned; may be null
  std::atomic<bool> FIsAuthenticated{false};
  // Written from the component's thread, read from the interface thread.
  mutable std::mutex FNumberLock;
  QString FConnectedNumber;
  std::atomic<TWhatsAppStatus> FCurrentStatus{wasDesconectado};
};
