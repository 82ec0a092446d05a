#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>

// Status reports of the messaging component.
enum TStatusType : uint8_t {
  Inject_Initialized = 0,
  Inject_Initializing = 1,
  Inject_Destroying = 2,
  Inject_Destroy = 3,
  Server_Disconnected = 4,
  Server_Disconnecting = 5,
  Server_Connected = 6,
  Server_ConnectedDown = 7,
  Server_Connecting = 8,
  Server_ConnectingNoPhone = 9,
  Server_ConnectingReaderCode = 10,
  Server_TimeOut = 11,
};

enum TFormQrCodeType : uint8_t { Ft_Desktop = 0, Ft_Http = 1, Ft_None = 2 };

// A QR code as the component delivers it. A null image means "no image".
struct TResultQRCodeClass {
  QString AQrCode;                // the code text
  QByteArray AQrCodeImageStream;  // PNG bytes
};

class TInject;
using TInjectNotifyEvent = std::function<void(TInject* Sender)>;
using TInjectQrCodeEvent = std::function<void(TInject* Sender, const TResultQRCodeClass& QrCode)>;
using TInjectWarningEvent = std::function<void(const QString& Msg)>;
// A receipt of one of the account's messages: its id and WhatsApp's ack number
// (TEstadoEntrega).
using TInjectAckEvent = std::function<void(const QString& MsgId, int Ack)>;
// A message received in a one-to-one chat (never groups, status, broadcasts or channels,
// nor what the account itself sent from the phone).
struct TIncomingMessage {
  QString From;          // phone number digits, or the privacy id when unmapped
  bool FromLid = false;  // From is a privacy id (@lid)
  QString Text;          // body, or the caption of media
  QString FileName;      // media only
  QString MimeType;      // media only
  QByteArray Media;      // media bytes; empty when none or when above the size limit
  qint64 MediaSize = 0;  // size WhatsApp announced for the media
  qint64 Timestamp = 0;  // seconds since the epoch, WhatsApp's
  QString MsgId;
  QString QuotedMsgId;  // id of the message it quotes, empty when none
};
using TInjectIncomingEvent = std::function<void(const TIncomingMessage& Msg)>;

// The messaging component: the one object that drives a WhatsApp account. Engines
// (browser, sandbox) implement it; the system reaches it only through this surface.
// Failures are raised as EKpError. Events may arrive on any thread.
class TInject {
 public:
  virtual ~TInject() = default;

  // Read by the controller.
  virtual TStatusType Status() const = 0;
  virtual bool Authenticated() const = 0;
  virtual QString MyNumber() const = 0;

  // Login, logout and sends.
  virtual void SetFormQrCodeType(TFormQrCodeType Value) = 0;
  virtual void FormQrCodeStart(bool PViewForm) = 0;
  virtual void SetFormQrCodeShowing(bool Value) = 0;
  virtual void Logtout() = 0;
  // Both are called from the dispatch worker; they return once the message is handed over,
  // with the id WhatsApp gave it (the message key's own id; empty when the engine has none).
  virtual QString Send(const QString& PNumberPhone, const QString& PMessage,
                       const QString& PEtapa) = 0;
  virtual QString SendFile(const QString& PNumberPhone, const QString& PFileName,
                           const QString& PMessage) = 0;
  virtual void GetMe() = 0;

  // Starts the engine's runtime (the browser for the real engine). False with a
  // Portuguese message when it cannot start.
  virtual bool StartMainProcess(QString& ErrorMsg) = 0;
  // A short text that says which engine runs (the sandbox must never pass for a real account).
  virtual QString EngineName() const = 0;
  // How many times the engine had to start its browser again; any thread.
  virtual uint64_t BrowserRestarts() const { return 0; }

  TInjectNotifyEvent OnConnected;
  TInjectNotifyEvent OnDisconnected;
  TInjectNotifyEvent OnDisconnectedBrute;
  TInjectNotifyEvent OnGetStatus;
  TInjectNotifyEvent OnGetMyNumber;
  TInjectQrCodeEvent OnGetQrCode;
  // Things the operator must see that change no state (a send without confirmation, a
  // browser restart); the window and the service log them as errors.
  TInjectWarningEvent OnWarning;
  // Receipts and incoming messages; raised on an engine thread.
  TInjectAckEvent OnAck;
  TInjectIncomingEvent OnIncoming;
};
