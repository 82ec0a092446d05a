/*
 * Keeps the session state the system shows and passes outgoing messages to the messaging
 * component. The controller forwards the component's events into the Handle* methods, which update
 * the authenticated flag, connected number and status, then raise this object's events
 * synchronously. Sends are refused until a status report has set the authenticated flag. The
 * number is guarded by a mutex, while the flag and status are atomics read across threads.
 */
#include "whatsapp/Service.WhatsApp.h"

#include <QFileInfo>

TWhatsAppService::TWhatsAppService(TInject* AInject) : FInject(AInject) {}

QString TWhatsAppService::ConnectedNumber() const {
  std::lock_guard lock(FNumberLock);
  return FConnectedNumber;
}

void TWhatsAppService::SetConnectedNumber(const QString& Number) {
  std::lock_guard lock(FNumberLock);
  FConnectedNumber = Number;
}

void TWhatsAppService::DoLog(const QString& Msg, bool IsError) {
  if (OnLog) OnLog(Msg, IsError);
}

void TWhatsAppService::ChangeStatus(TWhatsAppStatus Status, const QString& Descricao) {
  // The status is stored before the event is raised, so a handler that reads CurrentStatus already
  // sees the new value.
  FCurrentStatus.store(Status);
  if (OnStatus) OnStatus(Status, Descricao);
}

void TWhatsAppService::RequestAuth() {
  if (!FInject) return;
  // The QR code reaches the window through the component's event, never a form of its own.
  FInject->SetFormQrCodeType(Ft_None);
  FInject->FormQrCodeStart(true);
  FInject->SetFormQrCodeShowing(true);
}

void TWhatsAppService::Logout() {
  if (!FInject) return;
  // The flag and number are cleared before the component is told to log out, so any send that
  // checks after this point is refused.
  FIsAuthenticated.store(false);
  SetConnectedNumber(QString());
  FInject->Logtout();
}

bool TWhatsAppService::SendText(const QString& Destino, const QString& Texto, QString* IdWhatsApp) {
  // Returns false without calling the component when it is detached or no status report has
  // authenticated the session.
  if (!FInject || !FIsAuthenticated.load()) return false;
  const QString id = FInject->Send(Destino, Texto, QString());
  if (IdWhatsApp) *IdWhatsApp = id;
  return true;
}

bool TWhatsAppService::SendFile(const QString& Destino, const QString& FilePath,
                                const QString& Texto, QString* IdWhatsApp) {
  if (!FInject || !FIsAuthenticated.load()) return false;
  // QFileInfo follows symbolic links: a link counts by its target.
  const QFileInfo info(FilePath);
  // An empty path, a missing file or a directory returns false before the component is called,
  // leaving IdWhatsApp untouched.
  if (FilePath.isEmpty() || !info.exists() || !info.isFile()) return false;
  const QString id = FInject->SendFile(Destino, FilePath, Texto);
  if (IdWhatsApp) *IdWhatsApp = id;
  return true;
}

void TWhatsAppService::HandleConnected() {
  // The network connection only; authentication comes with a status report.
  DoLog(QStringLiteral("WhatsApp: conexão TCP estabelecida."), false);
}

void TWhatsAppService::SessionLost(const QString& LogMsg) {
  // Both disconnect kinds end here; state is cleared before the events, so handlers already see
  // the session as gone.
  FIsAuthenticated.store(false);
  SetConnectedNumber(QString());
  ChangeStatus(wasOffline, QStringLiteral("OFFLINE"));
  DoLog(LogMsg, true);
  if (OnDisconnected) OnDisconnected(this);
}

void TWhatsAppService::HandleDisconnected() {
  SessionLost(QStringLiteral("WhatsApp desconectado."));
}

void TWhatsAppService::HandleDisconnectedBrute() {
  SessionLost(QStringLiteral("Desconexão forçada pelo aparelho."));
}

void TWhatsAppService::HandleGetStatus(TStatusType AStatus, bool AIsAuthenticated) {
  switch (AStatus) {
    case Inject_Initialized:
    case Server_Connected:
      // Only an authenticated report sets the flag; GetMe's answer arrives later through
      // HandleGetMyNumber. An unauthenticated report never clears the flag here.
      if (AIsAuthenticated) {
        FIsAuthenticated.store(true);
        if (FInject) FInject->GetMe();
        if (OnConnected) OnConnected(this);
        ChangeStatus(wasOnline, QStringLiteral("ONLINE"));
      } else if (AStatus == Inject_Initialized) {
        ChangeStatus(wasInicializado, QStringLiteral("Inicializado"));
      } else {
        ChangeStatus(wasConectado, QStringLiteral("Conectado"));
      }
      return;
    case Inject_Initializing:
      ChangeStatus(wasInicializando, QStringLiteral("Inicializando..."));
      return;
    case Server_Disconnected:
      ChangeStatus(wasDesconectado, QStringLiteral("Desconectado"));
      return;
    case Server_Connecting:
      ChangeStatus(wasConectando, QStringLiteral("Conectando..."));
      return;
    case Server_TimeOut:
      DoLog(QStringLiteral("Timeout na conexão WhatsApp."), true);
      ChangeStatus(wasTimeout, QStringLiteral("Timeout"));
      return;
    // Reports such as Server_ConnectedDown show as Desconectado while the flag and number stay as
    // they were.
    default:
      ChangeStatus(wasDesconectado, QStringLiteral("Desconhecido"));
      return;
  }
}

void TWhatsAppService::HandleGetQrCode(const QByteArray& QrCodeImage) {
  // Empty images are dropped, so the window is never handed a blank QR code.
  if (!OnQrCode || QrCodeImage.isEmpty()) return;
  OnQrCode(QrCodeImage);
}

void TWhatsAppService::HandleGetMyNumber(const QString& ANumber) {
  SetConnectedNumber(ANumber);
  DoLog(QStringLiteral("WhatsApp autenticado: ") + ANumber, false);
  if (OnNumber) OnNumber(ANumber);
}
