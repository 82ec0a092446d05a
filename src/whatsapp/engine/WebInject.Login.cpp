#include <QJsonArray>
#include <cmath>

#include "whatsapp/engine/QrPng.h"
#include "whatsapp/engine/WebInject.Internal.h"

// The login state as the bridge reports it: QR codes, ready or not, the number, logouts and
// refusals of the session; receipts and incoming messages pass through.

using namespace kpweb;

namespace {
// Longer than the bridge's own wait for a download (MEDIA_WAIT_MS), which answers first.
constexpr auto kMediaWait = std::chrono::seconds(75);

// A whole number from the page; 0 when it is none an integer can hold (the page is
// WhatsApp's, and a double out of range does not convert).
qint64 WholeNumber(const QJsonValue& V) {
  const double d = V.toDouble();
  return std::isfinite(d) && d > -9.2e18 && d < 9.2e18 ? static_cast<qint64>(d) : 0;
}
}  // namespace

void TWebInject::ReportStatus(TStatusType Value, bool Always) {
  if (!Always && FStatus.load() == Value) return;
  FStatus = Value;
  if (OnGetStatus) OnGetStatus(this);
}

void TWebInject::RaiseConnected() {
  if (FServerConnected) return;
  FServerConnected = true;
  if (OnConnected) OnConnected(this);
}

void TWebInject::DeliverQr(const QString& Code) {
  if (!OnGetQrCode) return;
  TResultQRCodeClass qr;
  qr.AQrCode = Code;
  qr.AQrCodeImageStream = QrCodePng(Code);
  OnGetQrCode(this, qr);
}

void TWebInject::LoseSession(bool ByPhone) {
  FAuthenticated = false;
  FNumberReported = false;
  {
    std::lock_guard lock(FInfoLock);
    FMyNumber.clear();
  }
  if (ByPhone) {
    if (OnDisconnectedBrute) OnDisconnectedBrute(this);
  } else if (OnDisconnected) {
    OnDisconnected(this);
  }
}

void TWebInject::HandleBridgeEvent(const QJsonObject& Ev) {
  const QString event = Ev.value(QStringLiteral("event")).toString();
  const auto now = TClock::now();

  if (event == QStringLiteral("loaded")) {
    FPageLoaded = true;
    FPageDeadline = {};
    FRestartCount = 0;
    // Our logout was cut short by a reload that came back without the session: it is done.
    if (FLogoutRequested && !Ev.value(QStringLiteral("authenticated")).toBool()) {
      FLogoutRequested = false;
      LoseSession(false);
    }
    // wa-js reports its events from injection on, so the page may be showing its QR code or
    // be ready already (a kept session often is, before wa-js calls itself ready); a new
    // document was noticed when it was navigated to.
    if (FAuthenticated) {
      // nothing to wait for
    } else if (Ev.value(QStringLiteral("authenticated")).toBool()) {
      ReportStatus(Inject_Initialized);
      if (!IsSet(FReadyDeadline)) FReadyDeadline = now + FOpt.ReadyTimeout;
    } else if (FLastQr.isEmpty()) {
      ReportStatus(Inject_Initialized);
      FQrDeadline = now + FOpt.QrTimeout;
    }
    Evaluate(QStringLiteral("__kpBridge.hello()"));
  } else if (event == QStringLiteral("qr")) {
    const QString code = Ev.value(QStringLiteral("code")).toString();
    // wa-js hands the same code over several ways (auth_code_change, require_auth, the QR
    // mode): shown once.
    if (code.isEmpty() || code == FLastQr) return;
    FLastQr = code;
    FQrDeadline = {};
    // A login code: this browser holds no session, and the sends a page that went away handed
    // over were lost with the last one's data unless the server had them.
    EndSends(true);
    RaiseConnected();
    ReportStatus(Server_Connected);
    if (FQrWanted) DeliverQr(code);
  } else if (event == QStringLiteral("qr_idle")) {
    FQrDeadline = {};
    FLastQr.clear();
    ReportStatus(Server_TimeOut, true);
    if (FQrWanted) {
      // Unattended (the service has nobody to click): a code that expired unread is renewed.
      Warn(QStringLiteral("O QR Code expirou sem ser lido; um novo será mostrado."));
      FQrDeadline = now + FOpt.QrTimeout;
      Evaluate(QStringLiteral("window.__kpBridge && __kpBridge.refreshQr()"));
    }
  } else if (event == QStringLiteral("authenticated") || event == QStringLiteral("syncing")) {
    FQrDeadline = {};
    FLastQr.clear();
    if (!IsSet(FReadyDeadline) && !FAuthenticated) FReadyDeadline = now + FOpt.ReadyTimeout;
    if (!FAuthenticated) ReportStatus(Server_Connecting);
  } else if (event == QStringLiteral("ready")) {
    FQrDeadline = {};
    FReadyDeadline = {};
    FTakeoverAt = {};
    FReloads = 0;
    FAboutAsked = false;
    FLastQr.clear();
    FQrWanted = false;
    if (FLogoutRequested) {
      // The page came back (a reload) before our logout went through: ask again.
      RequestLogout();
      return;
    }
    const QString me = Ev.value(QStringLiteral("me")).toString();
    if (!me.isEmpty()) {
      std::lock_guard lock(FInfoLock);
      FMyNumber = me;
    }
    FAuthenticated = true;
    if (FOpt.RepliesMediaMax > 0)
      Evaluate(QStringLiteral("(function(){var b=window.__kpBridge;if(b)b.setMediaLimit(%1);})()")
                   .arg(FOpt.RepliesMediaMax));
    RaiseConnected();
    ReportStatus(Server_Connected, true);
    if (!me.isEmpty() && !FNumberReported) {
      FNumberReported = true;
      if (OnGetMyNumber) OnGetMyNumber(this);
    }
    SettleOrphans();
  } else if (event == QStringLiteral("needs_update")) {
    HandleNeedsUpdate(Ev.value(QStringLiteral("value")).toBool());
  } else if (event == QStringLiteral("hello")) {
    const QString me = Ev.value(QStringLiteral("me")).toString();
    bool changed = false;
    {
      std::lock_guard lock(FInfoLock);
      FWaJsVersion = Ev.value(QStringLiteral("wajs")).toString();
      if (FAuthenticated && !me.isEmpty() && me != FMyNumber) {
        FMyNumber = me;
        changed = true;
      }
    }
    if (FAuthenticated && !me.isEmpty() && (changed || !FNumberReported)) {
      FNumberReported = true;
      if (OnGetMyNumber) OnGetMyNumber(this);
    }
  } else if (event == QStringLiteral("mode")) {
    FMode = Ev.value(QStringLiteral("mode")).toString();
  } else if (event == QStringLiteral("not_ready")) {
    // The stream left MAIN: offline or syncing again, or back on the QR page.
    const QString mode = Ev.value(QStringLiteral("mode")).toString();
    if (mode == QStringLiteral("QR")) {
      FQrWanted = true;
      if (FAuthenticated) LoseSession(false);
      ReportStatus(Server_Connected, true);
    } else if (FAuthenticated) {
      FReadyDeadline = now + FOpt.ReadyTimeout;
      ReportStatus(Server_Connecting);
    }
  } else if (event == QStringLiteral("sending")) {
    auto it = FRequests.find(Ev.value(QStringLiteral("reqId")).toString());
    if (it != FRequests.end()) {
      std::lock_guard lock(it->second->Lock);
      it->second->MsgId = Ev.value(QStringLiteral("msgId")).toString();
      it->second->KeyId = Ev.value(QStringLiteral("key")).toString();
      // A chat under a privacy id is this number's: replies from that id are its.
      const QString to = Ev.value(QStringLiteral("to")).toString();
      if (to.endsWith(QStringLiteral("@lid")))
        FLidNumbers[to.section(QLatin1Char('@'), 0, 0)] =
            it->second->Address.section(QLatin1Char('@'), 0, 0);
    }
  } else if (event == QStringLiteral("ack")) {
    // wa-js's own value (ACK -7 to 5): what a negative one means is the receiver's to say.
    const int ack = Ev.value(QStringLiteral("ack")).toInt();
    for (const QJsonValue& id : Ev.value(QStringLiteral("ids")).toArray()) {
      if (id.toString().isEmpty()) continue;
      for (const auto& [reqId, req] : FRequests) {
        std::lock_guard lock(req->Lock);
        if (req->KeyId == id.toString() && ack > req->Ack) req->Ack = ack;
      }
      if (OnAck) OnAck(id.toString(), ack);
    }
  } else if (event == QStringLiteral("busy")) {
    HandleBusy(Ev.value(QStringLiteral("reqId")).toString());
  } else if (event == QStringLiteral("warning")) {
    Warn(QStringLiteral("WhatsApp Web: ") + Ev.value(QStringLiteral("text")).toString());
  } else if (event == QStringLiteral("incoming")) {
    HandleIncoming(Ev);
  } else if (event == QStringLiteral("incoming_media")) {
    HandleIncomingMedia(Ev);
  } else if (event == QStringLiteral("about")) {
    const QString whatsapp = Ev.value(QStringLiteral("whatsapp")).toString();
    Warn(QStringLiteral("WhatsApp Web %1, wa-js %2 (suporta WhatsApp Web %3)%4. Se a página não "
                        "fica pronta, atualize o wa-js (veja o README).")
             .arg(whatsapp.isEmpty() ? QStringLiteral("(versão desconhecida)") : whatsapp,
                  Ev.value(QStringLiteral("wajs")).toString(),
                  Ev.value(QStringLiteral("supported")).toString(),
                  Ev.value(QStringLiteral("injected")).toBool()
                      ? QString()
                      : QStringLiteral("; o wa-js não conseguiu se ligar à página")));
  } else if (event == QStringLiteral("online")) {
    if (Ev.value(QStringLiteral("value")).toBool()) {
      RaiseConnected();
      if (FAuthenticated) ReportStatus(Server_Connected);
    } else {
      FServerConnected = false;
      ReportStatus(Server_Connecting);
    }
  } else if (event == QStringLiteral("logout")) {
    const bool ours = FLogoutRequested || Ev.value(QStringLiteral("byUs")).toBool();
    const bool had = FAuthenticated || FLogoutRequested;
    FLogoutRequested = false;
    FReadyDeadline = {};
    FStatus = Server_Disconnected;
    const QString reason = Ev.value(QStringLiteral("reason")).toString();
    if (had && !ours && !reason.isEmpty() && reason != QStringLiteral("user_initiated"))
      Warn(QStringLiteral("O WhatsApp encerrou a sessão (%1).").arg(reason));
    // Unlinked from the phone: nobody asked, but the new page's codes must reach the screen.
    if (had && !ours) FQrWanted = true;
    EndSends(false);
    if (had) LoseSession(!ours);
  } else if (event == QStringLiteral("blocked")) {
    const QString mode = Ev.value(QStringLiteral("mode")).toString();
    QString why = mode;
    if (mode == QStringLiteral("deprecated_version"))
      why = QStringLiteral(
          "o WhatsApp Web pede uma versão mais nova (atualize o navegador ou o wa-js)");
    else if (mode == QStringLiteral("conflict"))
      why = QStringLiteral("a conta foi aberta em outro lugar");
    else if (mode == QStringLiteral("proxyblock"))
      why = QStringLiteral("a rede bloqueou o acesso ao WhatsApp");
    else if (mode.contains(QStringLiteral("tos")))
      why = QStringLiteral("a conta foi bloqueada pelo WhatsApp");
    Warn(QStringLiteral("WhatsApp Web recusou a sessão: %1.").arg(why));
    if (FAuthenticated) LoseSession(false);
    ReportStatus(Server_Disconnected, true);
    if (mode == QStringLiteral("conflict")) {
      // Unattended: the other window may have been a moment's look; take the session back.
      FTakeoverAt = now + FOpt.ConflictPause;
      Warn(QStringLiteral("O WhatsApp será retomado neste computador em %1 s (\"usar aqui\").")
               .arg(std::chrono::duration_cast<std::chrono::seconds>(FOpt.ConflictPause).count()));
    }
  } else if (event == QStringLiteral("result")) {
    const QString id = Ev.value(QStringLiteral("reqId")).toString();
    const bool ok = Ev.value(QStringLiteral("ok")).toBool();
    if (id.startsWith(QStringLiteral("logout-"))) {
      if (!ok)
        Warn(QStringLiteral("Falha ao sair do WhatsApp: %1")
                 .arg(Ev.value(QStringLiteral("detail")).toString()));
      return;
    }
    FinishRequest(id, ok, Ev.value(QStringLiteral("error")).toString(),
                  Ev.value(QStringLiteral("detail")).toString());
  }
}

void TWebInject::HandleIncoming(const QJsonObject& Ev) {
  if (!OnIncoming) return;
  TIncomingMessage m;
  m.From = Ev.value(QStringLiteral("from")).toString();
  m.FromLid = Ev.value(QStringLiteral("lid")).toBool();
  m.MsgId = Ev.value(QStringLiteral("id")).toString();
  if (m.From.isEmpty() || m.MsgId.isEmpty()) return;
  m.Text = Ev.value(QStringLiteral("text")).toString();
  m.Timestamp = WholeNumber(Ev.value(QStringLiteral("t")));
  m.QuotedMsgId = Ev.value(QStringLiteral("quoted")).toString();
  m.FileName = Ev.value(QStringLiteral("fileName")).toString();
  m.MimeType = Ev.value(QStringLiteral("mime")).toString();
  m.MediaSize = WholeNumber(Ev.value(QStringLiteral("size")));
  m.Media = QByteArray::fromBase64(Ev.value(QStringLiteral("media")).toString().toLatin1());
  // An unmapped privacy id whose chat one of our sends went to.
  if (m.FromLid) {
    auto lid = FLidNumbers.find(m.From);
    if (lid != FLidNumbers.end()) {
      m.From = lid->second;
      m.FromLid = false;
    }
  }
  // Its media follows: held meanwhile, and raised without it if the page goes first.
  if (Ev.value(QStringLiteral("mediaPending")).toBool()) {
    FHeldReplies[m.MsgId] = {m, TClock::now() + kMediaWait};
    return;
  }
  OnIncoming(m);
}

void TWebInject::HandleIncomingMedia(const QJsonObject& Ev) {
  auto it = FHeldReplies.find(Ev.value(QStringLiteral("id")).toString());
  if (it == FHeldReplies.end()) return;
  TIncomingMessage m = std::move(it->second.Msg);
  FHeldReplies.erase(it);
  m.Media = QByteArray::fromBase64(Ev.value(QStringLiteral("media")).toString().toLatin1());
  if (OnIncoming) OnIncoming(m);
}

void TWebInject::ReleaseHeldReplies(bool All) {
  const auto now = TClock::now();
  for (auto it = FHeldReplies.begin(); it != FHeldReplies.end();) {
    if (!All && now < it->second.Until) {
      ++it;
      continue;
    }
    const TIncomingMessage m = std::move(it->second.Msg);
    it = FHeldReplies.erase(it);
    if (OnIncoming) OnIncoming(m);
  }
}

void TWebInject::RequestLogout() {
  const QString id = QStringLiteral("logout-%1").arg(FNextReq++);
  bool called = false;
  try {
    called = Evaluate(
        QStringLiteral("(function(){var b=window.__kpBridge;if(!b)return false;b.logout(%1);"
                       "return true;})()")
            .arg(Js(id)));
  } catch (const std::exception&) {
    called = false;
  }
  // Between two documents there is no bridge yet; the next page asks again (ready).
  if (!called && !FNavigated) {
    FLogoutRequested = false;
    Warn(QStringLiteral("Não foi possível sair do WhatsApp: o WhatsApp Web não está aberto."));
  }
}
