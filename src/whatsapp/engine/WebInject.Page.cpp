#include <QJsonDocument>
#include <QUrl>

#include "data/Errors.h"
#include "whatsapp/engine/CdpPipe.h"
#include "whatsapp/engine/WebInject.Internal.h"

// The page's life: navigation, the browser's own notices (new document, crash, close), the
// time limits of each stage and the recoveries: reload, then a restarted browser.

using namespace kpweb;

namespace {
// Chromium's network error (Page.navigate's errorText) in the operator's words.
QString UnreachableReason(const QString& NetError, const QString& Url, const QString& Proxy) {
  const QString e = NetError.section(QLatin1Char(' '), 0, 0);
  if (e.startsWith(QLatin1String("net::ERR_PROXY")) ||
      e == QLatin1String("net::ERR_TUNNEL_CONNECTION_FAILED") ||
      e == QLatin1String("net::ERR_MANDATORY_PROXY_CONFIGURATION_FAILED"))
    return QStringLiteral("o proxy %1 não deu acesso à página").arg(Proxy);
  if (e == QLatin1String("net::ERR_NAME_NOT_RESOLVED") ||
      e == QLatin1String("net::ERR_NAME_RESOLUTION_FAILED"))
    return QStringLiteral("o nome %1 não foi encontrado (DNS)").arg(QUrl(Url).host());
  if (e == QLatin1String("net::ERR_CONNECTION_REFUSED"))
    return QStringLiteral("a conexão foi recusada");
  if (e == QLatin1String("net::ERR_CONNECTION_TIMED_OUT") || e == QLatin1String("net::ERR_TIMED_OUT") ||
      e == QLatin1String("net::ERR_ADDRESS_UNREACHABLE") ||
      e == QLatin1String("net::ERR_INTERNET_DISCONNECTED") ||
      e == QLatin1String("net::ERR_NETWORK_ACCESS_DENIED"))
    return QStringLiteral("a rede não chega ao endereço (sem conexão ou bloqueado)");
  return QStringLiteral("a página não pôde ser alcançada");
}
}  // namespace

void TWebInject::Navigate(bool Report) {
  if (!FPipe || FSessionId.isEmpty()) return;
  FNavigated = true;
  FPageLoaded = false;
  FQrDeadline = {};
  FReadyDeadline = {};
  FPageDeadline = TClock::now() + FOpt.PageTimeout;
  FOwnNavigation = true;
  if (Report) ReportStatus(Inject_Initializing);
  const QString error = FPipe
                            ->Call(QStringLiteral("Page.navigate"),
                                   {{QStringLiteral("url"), FOpt.PageUrl}}, FSessionId)
                            .value(QStringLiteral("errorText"))
                            .toString();
  FLoadFailed = !error.isEmpty();
  if (FLoadFailed) {
    // No network or no answer: say so now; the page is tried again when its time is up.
    Warn(QStringLiteral("Não foi possível abrir %1: %2: %3; verifique a rede, o firewall e o "
                        "proxy ([WhatsApp] Proxy em Config.ini).")
             .arg(FOpt.PageUrl, error, UnreachableReason(error, FOpt.PageUrl, FOpt.Proxy)));
    ReportStatus(Server_TimeOut, true);
  }
}

void TWebInject::HandleCdpEvent(const QString& Method, const QJsonObject& Params,
                                const QString& SessionId) {
  if (Method == QStringLiteral("Runtime.bindingCalled")) {
    if (SessionId != FSessionId || Params.value(QStringLiteral("name")).toString() != BindingName)
      return;
    QJsonDocument doc =
        QJsonDocument::fromJson(Params.value(QStringLiteral("payload")).toString().toUtf8());
    if (doc.isObject()) HandleBridgeEvent(doc.object());
    return;
  }
  if (Method == QStringLiteral("Page.frameNavigated") && SessionId == FSessionId &&
      !FSessionId.isEmpty() &&
      !Params.value(QStringLiteral("frame")).toObject().contains(QStringLiteral("parentId"))) {
    HandleMainFrameNavigated();
    return;
  }
  if (Method == QStringLiteral("Inspector.targetCrashed") && SessionId == FSessionId &&
      !FSessionId.isEmpty()) {
    DropBrowser(QStringLiteral("A página do WhatsApp Web travou; reiniciando o navegador."));
    return;
  }
  if (Method == QStringLiteral("Target.detachedFromTarget") &&
      Params.value(QStringLiteral("sessionId")).toString() == FSessionId && !FSessionId.isEmpty()) {
    DropBrowser(QStringLiteral("A página do WhatsApp Web foi fechada; reiniciando o navegador."));
  }
}

// A new document in the main frame, our navigation or WhatsApp Web reloading itself: nothing
// can be sent until the new page is ready, and a send in flight will not answer from there.
void TWebInject::HandleMainFrameNavigated() {
  FPageLoaded = false;
  const bool ours = FOwnNavigation;
  FOwnNavigation = false;
  FLastQr.clear();
  OrphanSends();
  ReleaseHeldReplies(true);
  FUpdateAsked = false;
  if (!ours && FAuthenticated) {
    Warn(QStringLiteral("O WhatsApp Web recarregou a página; aguardando ficar pronto de novo."));
    FReadyDeadline = TClock::now() + FOpt.ReadyTimeout;
  }
  FMode.clear();
  if (FAuthenticated) {
    LoseSession(false);
    ReportStatus(Server_Connecting);
  }
}

void TWebInject::HandleDeadlines() {
  const auto now = TClock::now();
  auto seconds = [](std::chrono::milliseconds D) {
    return std::chrono::duration_cast<std::chrono::seconds>(D).count();
  };
  // Unattended: each time-out is reported, then the page is tried again rather than waiting
  // for the operator.
  if (IsSet(FPageDeadline) && now >= FPageDeadline) {
    FPageDeadline = {};
    ReportStatus(Server_TimeOut, true);
    Recover(QStringLiteral("O WhatsApp Web não carregou em %1 s.").arg(seconds(FOpt.PageTimeout)));
  }
  if (IsSet(FQrDeadline) && now >= FQrDeadline) {
    FQrDeadline = {};
    ReportStatus(Server_TimeOut, true);
    Recover(QStringLiteral("O WhatsApp Web não mostrou o QR Code em %1 s.")
                .arg(seconds(FOpt.QrTimeout)));
  }
  if (IsSet(FReadyDeadline) && now >= FReadyDeadline) {
    FReadyDeadline = {};
    ReportStatus(Server_TimeOut, true);
    Recover((FUpdateAsked ? QStringLiteral("O WhatsApp Web continua pedindo uma versão mais nova "
                                           "após %1 s.")
                          : QStringLiteral("O WhatsApp Web não ficou pronto em %1 s."))
                .arg(seconds(FOpt.ReadyTimeout)));
  }
  if (!FHeldReplies.empty()) ReleaseHeldReplies(false);
  if (IsSet(FTakeoverAt) && now >= FTakeoverAt) {
    FTakeoverAt = {};
    Warn(QStringLiteral("Retomando a sessão do WhatsApp neste computador (\"usar aqui\")."));
    FReadyDeadline = now + FOpt.ReadyTimeout;
    Evaluate(QStringLiteral("window.__kpBridge && __kpBridge.takeover()"));
  }
  if (IsSet(FRestartAt) && now >= FRestartAt) {
    FRestartAt = {};
    QString err;
    if (!LaunchBrowser(err)) {
      Warn(err);
      ScheduleRestart();
      return;
    }
    try {
      SetUpPage();
      if (FPageWanted) Navigate(true);
    } catch (const std::exception& e) {
      Warn(QStringLiteral("O navegador não abriu o WhatsApp Web: %1").arg(ExceptionMessage(e)));
      CloseBrowser();
      ScheduleRestart();
    }
  }
}

void TWebInject::Recover(const QString& Why) {
  if (!FPipe) return;  // a restart is due already
  // A page never reached says nothing of wa-js: its advice is for a page that loads.
  if (!FAboutAsked && !FLoadFailed) {
    // Once per stretch of failures: which WhatsApp Web the page got and what wa-js supports.
    FAboutAsked = true;
    Evaluate(QStringLiteral("window.__kpBridge && __kpBridge.about()"));
  }
  if (FReloads >= FOpt.ReloadsBeforeRestart) {
    FReloads = 0;
    DropBrowser(Why + QStringLiteral(" Reiniciando o navegador."));
    return;
  }
  ++FReloads;
  Warn(Why + QStringLiteral(" Recarregando a página (tentativa %1 de %2).")
                 .arg(FReloads)
                 .arg(FOpt.ReloadsBeforeRestart));
  Navigate(false);
}

void TWebInject::ScheduleRestart() {
  // 1x, 2x, 4x... the delay, at most 16x: a browser that keeps dying is not hammered.
  int factor = 1 << std::min(FRestartCount, 4);
  ++FRestartCount;
  ++FRestartsTotal;
  FRestartAt = TClock::now() + FOpt.RestartDelay * factor;
}

void TWebInject::HandleBrowserGone(int Generation) {
  if (Generation != FGeneration) return;
  DropBrowser(QStringLiteral("O navegador do WhatsApp fechou; reiniciando com a mesma sessão."));
}

void TWebInject::DropBrowser(const QString& Why) {
  CloseBrowser();
  FPageLoaded = false;
  FNavigated = false;
  FServerConnected = false;
  FPageDeadline = {};
  FQrDeadline = {};
  FReadyDeadline = {};
  OrphanSends();
  ReleaseHeldReplies(true);
  Warn(Why);
  if (FAuthenticated) LoseSession(false);
  ReportStatus(Server_Disconnected, true);
  ScheduleRestart();
}

// WhatsApp Web asks for a newer version, or stopped asking: the bridge is not ready while it
// asks (sends wait), and a page that keeps asking is reloaded, then the browser restarted.
void TWebInject::HandleNeedsUpdate(bool Asked) {
  if (Asked == FUpdateAsked) return;
  FUpdateAsked = Asked;
  if (Asked) {
    Warn(QStringLiteral("O WhatsApp Web pede uma versão mais nova; envios suspensos enquanto ele "
                        "pedir (nova tentativa de abrir a página em %1 s).")
             .arg(std::chrono::duration_cast<std::chrono::seconds>(FOpt.ReadyTimeout).count()));
    if (!IsSet(FReadyDeadline)) FReadyDeadline = TClock::now() + FOpt.ReadyTimeout;
  } else {
    Warn(QStringLiteral("O WhatsApp Web não pede mais uma versão mais nova; envios retomados."));
  }
}
