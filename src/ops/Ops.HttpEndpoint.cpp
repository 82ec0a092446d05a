/*
 * Serves the operator's HTTP endpoint through libmicrohttpd on the daemon's own thread, so State,
 * QrPng, Panel and Action are called from there. Start checks the address and token, builds the
 * list of Host names accepted, and starts the daemon; SetPanel should come before it, as TImpl
 * reads the callbacks while answering. Each request goes Handle → Answer → AnswerPanel, which
 * return a TReply that Handle turns into a response with fixed protective headers. Tokens come in
 * a Basic or Bearer Authorization header or, for the page and QR addresses, a token query
 * argument, and are compared through hashes.
 */
#include "Ops.HttpEndpoint.h"

#include <microhttpd.h>
#include <sodium.h>

#include <QHostAddress>
#include <QNetworkInterface>
#include <QUrl>
#include <array>
#include <cstring>
#include <optional>

#include "ops/Ops.Page.h"
#include "ops/Ops.Settings.h"
#include "platform/Platform.Net.h"

namespace {

// Both sides are hashed first so that the comparison takes the same time whatever the
// length or the first differing byte.
bool SameSecret(const QByteArray& a, const QByteArray& b) {
  // Both digests have the same fixed length, so sodium_memcmp always compares equal-size buffers,
  // whatever the input lengths.
  unsigned char ha[crypto_generichash_BYTES];
  unsigned char hb[crypto_generichash_BYTES];
  crypto_generichash(ha, sizeof ha, reinterpret_cast<const unsigned char*>(a.constData()),
                     size_t(a.size()), nullptr, 0);
  crypto_generichash(hb, sizeof hb, reinterpret_cast<const unsigned char*>(b.constData()),
                     size_t(b.size()), nullptr, 0);
  return sodium_memcmp(ha, hb, sizeof ha) == 0;
}

bool IsWildcard(const QHostAddress& a) {
  return a == QHostAddress(QHostAddress::Any) || a == QHostAddress(QHostAddress::AnyIPv6) ||
         a == QHostAddress(QHostAddress::AnyIPv4);
}

// Wildcard addresses are kept out, so listening on every address is treated as outside loopback
// and needs a token.
bool IsLoopback(const QHostAddress& a) { return a.isLoopback() && !IsWildcard(a); }

QHostAddress AddressOf(const QString& Endereco) {
  if (Endereco.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
    return QHostAddress(QHostAddress::LocalHost);
  return QHostAddress(Endereco);
}

// The host part of a Host header: no port, no brackets, no final dot, lower case; an
// address in its usual form.
QString HostName(const QByteArray& Host) {
  QString h = QString::fromLatin1(Host.trimmed()).toLower();
  if (h.startsWith(QLatin1Char('['))) {
    const int close = h.indexOf(QLatin1Char(']'));
    // A bracket never closed leaves an empty name, which HostAccepted refuses.
    h = close < 0 ? QString() : h.mid(1, close - 1);
  } else if (h.count(QLatin1Char(':')) == 1) {
    h = h.left(h.indexOf(QLatin1Char(':')));
  }
  if (h.endsWith(QLatin1Char('.'))) h.chop(1);
  const QHostAddress a(h);
  // Addresses are rewritten in their usual form, so "0:0::1" and "::1" both give "::1" and match
  // the list built the same way.
  return a.isNull() ? h : a.toString();
}

struct TReply {
  unsigned Status = MHD_HTTP_OK;
  QByteArray Body;
  QByteArray Type = "text/plain; charset=utf-8";
  bool NoStore = false;
  bool AskToken = false;
  bool Close = false;
  bool Page = false;        // the operator's page: its content policy
  // Sent only with a 405 answer.
  const char* Allow = "GET, HEAD";
};

TReply Text(unsigned Status, const char* Body) {
  TReply r;
  r.Status = Status;
  r.Body = Body;
  return r;
}

}  // namespace

struct THttpEndpoint::TImpl {
  TStateFn State;
  TQrPngFn QrPng;
  TPanelFn Panel;
  TActionFn Action;
  QByteArray Token;
  bool Loopback = true;
  QStringList Hosts;
  QString Address;  // as the operator opens it
  MHD_Daemon* Daemon = nullptr;

  static MHD_Result Handle(void* Cls, MHD_Connection* C, const char* Url, const char* Method,
                           const char*, const char*, size_t*, void**) {
    // Answered on the first call, as soon as the headers are in, so any request body is never
    // read; the body is copied because the reply is local to this call.
    const TReply r = static_cast<TImpl*>(Cls)->Answer(C, Url, Method);
    MHD_Response* resp = MHD_create_response_from_buffer(
        size_t(r.Body.size()), const_cast<char*>(r.Body.constData()), MHD_RESPMEM_MUST_COPY);
    // MHD_NO makes the library drop the connection.
    if (!resp) return MHD_NO;
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, r.Type.constData());
    if (r.NoStore) MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    // Nothing of ours is shown inside another site's page, guessed as another type, or
    // tells the next site the address it was opened with.
    MHD_add_response_header(resp, "X-Frame-Options", "DENY");
    MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(resp, "Referrer-Policy", "no-referrer");
    if (r.Page) MHD_add_response_header(resp, "Content-Security-Policy", kPanelCsp);
    if (r.AskToken)
      MHD_add_response_header(resp, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                              "Basic realm=\"KroParvolta\", charset=\"UTF-8\"");
    if (r.Status == MHD_HTTP_METHOD_NOT_ALLOWED)
      MHD_add_response_header(resp, MHD_HTTP_HEADER_ALLOW, r.Allow);
    // A body announced and refused is never read: the connection goes with the answer.
    if (r.Close) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(C, r.Status, resp);
    // The queued response keeps its own reference, so it is released here.
    MHD_destroy_response(resp);
    return queued;
  }

  QByteArray Header(MHD_Connection* C, const char* Name) const {
    const char* v = MHD_lookup_connection_value(C, MHD_HEADER_KIND, Name);
    return v ? QByteArray(v) : QByteArray();
  }

  bool HasToken(MHD_Connection* C) const {
    // Without a configured token nothing counts as having one, so the token-guarded addresses
    // refuse every request.
    if (Token.isEmpty()) return false;
    if (Authorized(Header(C, MHD_HTTP_HEADER_AUTHORIZATION), Token)) return true;
    const char* q = MHD_lookup_connection_value(C, MHD_GET_ARGUMENT_KIND, "token");
    const QByteArray given = q ? QByteArray(q) : QByteArray();
    const bool same = SameSecret(given, Token);
    // The comparison runs before the emptiness test, so an empty argument costs the same time as a
    // wrong one.
    return same && !given.isEmpty();
  }

  // The token only in the Authorization header, as the page sends it: never remembered by
  // the browser, so never sent for another site's page.
  bool HasBearer(MHD_Connection* C) const {
    const QByteArray h = Header(C, MHD_HTTP_HEADER_AUTHORIZATION).trimmed();
    // Only the Bearer scheme, case-insensitive; Authorized then takes the credentials from the
    // same header.
    return !Token.isEmpty() && h.left(7).toLower() == "bearer " && Authorized(h, Token);
  }

  // An action from a page of another origin is refused even before its token is looked
  // at; browsers say where a request comes from in Origin and Sec-Fetch-Site.
  bool SameOrigin(MHD_Connection* C) const {
    const QByteArray site = Header(C, "Sec-Fetch-Site");
    // "none" is an address typed or opened directly; a missing header, as from tools outside a
    // browser, is let through.
    if (!site.isEmpty() && site != "same-origin" && site != "none") return false;
    const QByteArray origin = Header(C, "Origin");
    return origin.isEmpty() || origin == "http://" + Header(C, MHD_HTTP_HEADER_HOST).trimmed();
  }

  static QString ClientOf(MHD_Connection* C) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(C, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return QStringLiteral("?");
    QHostAddress a(info->client_addr);
    bool v4 = false;
    const quint32 ip4 = a.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip4).toString() : a.toString();
  }

  TReply AnswerPanel(MHD_Connection* C, const QByteArray& Path, const char* Method,
                     bool Get) const {
    // Without a panel every panel path answers 404.
    if (!Panel) return Text(MHD_HTTP_NOT_FOUND, "Não encontrado.\n");
    TReply r;
    // Code only, the same for everybody: no token needed.
    if (Path == "/painel.js" || Path == "/painel.css") {
      if (!Get) return Text(MHD_HTTP_METHOD_NOT_ALLOWED, "Somente GET.\n");
      r.Body = Path == "/painel.js" ? PanelScript() : PanelStyle();
      r.Type = Path == "/painel.js" ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8";
      r.NoStore = true;
      return r;
    }
    if (Path == "/") {
      // Opened with ?token= (the address the service printed) or the header; the script
      // takes the token over and clears it from the address bar.
      if (!HasToken(C)) return Text(MHD_HTTP_UNAUTHORIZED, "Token ausente ou incorreto.\n");
      if (!Get) return Text(MHD_HTTP_METHOD_NOT_ALLOWED, "Somente GET.\n");
      r.Body = PanelPageHtml();
      r.Type = "text/html; charset=utf-8";
      r.NoStore = true;
      r.Page = true;
      return r;
    }
    // Only actions change state, so only they must be POST and pass the origin check.
    const bool post = std::strcmp(Method, MHD_HTTP_METHOD_POST) == 0;
    const bool action =
        Path == "/api/pausar" || Path == "/api/retomar" || Path == "/api/encerrar-sessao";
    if (!action && Path != "/api/estado" && Path != "/api/qr.png")
      return Text(MHD_HTTP_NOT_FOUND, "Não encontrado.\n");
    if (action && !SameOrigin(C))
      return Text(MHD_HTTP_FORBIDDEN, "Ação recusada: pedido de outra origem.\n");
    if (!HasBearer(C))
      return Text(MHD_HTTP_UNAUTHORIZED, "Token ausente ou incorreto (Authorization: Bearer).\n");
    // An action sent with GET gets 405 with Allow: POST; POST to /api/estado or /api/qr.png gets
    // 405 with Allow: GET, HEAD.
    if (action != post) {
      r = Text(MHD_HTTP_METHOD_NOT_ALLOWED, action ? "Somente POST.\n" : "Somente GET.\n");
      r.Allow = action ? "POST" : "GET, HEAD";
      return r;
    }
    r.NoStore = true;
    if (action) {
      const char* keep = MHD_lookup_connection_value(C, MHD_GET_ARGUMENT_KIND, "manter");
      // mid(5) strips "/api/": "/api/pausar" gives "pausar". manter counts only when exactly "1".
      Action(QString::fromLatin1(Path.mid(5)), keep && std::strcmp(keep, "1") == 0,
             QStringLiteral("página do operador, %1").arg(ClientOf(C)));
      // 202: Action returns nothing here, so the reply says only that the request was taken.
      r.Status = MHD_HTTP_ACCEPTED;
      r.Body = "{\"aceito\":true}";
      r.Type = "application/json";
      return r;
    }
    if (Path == "/api/qr.png") {
      r.Body = QrPng();
      if (r.Body.isEmpty()) return Text(MHD_HTTP_NOT_FOUND, "Nenhum QR Code aguardando leitura.\n");
      r.Type = "image/png";
      r.NoStore = true;
      return r;
    }
    const char* after = MHD_lookup_connection_value(C, MHD_GET_ARGUMENT_KIND, "desde");
    // A missing or non-numeric desde gives 0.
    r.Body = Panel(after ? QByteArray(after).toULongLong() : 0);
    r.Type = "application/json";
    return r;
  }

  // Called once per request, as soon as its headers are in: every answer is given before
  // a byte of body is read.
  TReply Answer(MHD_Connection* C, const char* Url, const char* Method) const {
    const QByteArray length = Header(C, MHD_HTTP_HEADER_CONTENT_LENGTH);
    // Any non-zero Content-Length or any Transfer-Encoding is refused with 413, and the connection
    // is closed so unread body bytes are not taken as the next request.
    if ((!length.isEmpty() && length.trimmed() != "0") ||
        !Header(C, MHD_HTTP_HEADER_TRANSFER_ENCODING).isEmpty()) {
      TReply r = Text(MHD_HTTP_CONTENT_TOO_LARGE, "Corpo de requisição não aceito.\n");
      r.Close = true;
      return r;
    }
    // A Host naming none of the accepted names gets 421 before any path is looked at.
    if (!HostAccepted(Header(C, MHD_HTTP_HEADER_HOST), Hosts))
      return Text(MHD_HTTP_MISDIRECTED_REQUEST,
                  "Host não aceito: use o endereço do serviço ou um nome de HttpHosts.\n");
    const QByteArray path(Url);
    const bool get = std::strcmp(Method, MHD_HTTP_METHOD_GET) == 0 ||
                     std::strcmp(Method, MHD_HTTP_METHOD_HEAD) == 0;
    if (path == "/" || path.startsWith("/api/") || path == "/painel.js" || path == "/painel.css")
      return AnswerPanel(C, path, Method, get);
    const bool qr = path == "/qr" || path == "/qr.png";
    // On loopback /health and /metrics need no token; the QR addresses always do, and off loopback
    // every path does. AskToken makes a browser prompt for Basic credentials.
    if ((qr || !Loopback) && !HasToken(C)) {
      TReply r = Text(MHD_HTTP_UNAUTHORIZED, "Token ausente ou incorreto.\n");
      r.AskToken = true;
      return r;
    }
    if (!get) return Text(MHD_HTTP_METHOD_NOT_ALLOWED, "Somente GET.\n");

    TReply r;
    if (path == "/health") {
      const TOpsState s = State();
      r.Body = HealthJson(s);
      r.Type = "application/json";
      r.NoStore = true;
      // An unhealthy state gives 503, so a probe can judge by the status alone.
      r.Status = IsHealthy(s) ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE;
    } else if (path == "/metrics") {
      r.Body = MetricsText(State());
      r.Type = "text/plain; version=0.0.4; charset=utf-8";
    } else if (path == "/qr.png") {
      r.Body = QrPng();
      r.NoStore = true;
      if (r.Body.isEmpty())
        r = Text(MHD_HTTP_NOT_FOUND, "Nenhum QR Code aguardando leitura.\n");
      else
        r.Type = "image/png";
    } else if (path == "/qr") {
      // Opened with the token in its address: the picture needs it too.
      const char* q = MHD_lookup_connection_value(C, MHD_GET_ARGUMENT_KIND, "token");
      // The token from the address is re-encoded into the picture's link, so the browser's request
      // for the image carries it too.
      r.Body = QrPageHtml(State(),
                          q ? QStringLiteral("qr.png?token=") +
                                  QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(q)))
                            : QStringLiteral("qr.png"));
      r.Type = "text/html; charset=utf-8";
      r.NoStore = true;
    } else {
      r = Text(MHD_HTTP_NOT_FOUND, "Não encontrado.\n");
    }
    return r;
  }
};

THttpEndpoint::THttpEndpoint(TStateFn State, TQrPngFn QrPng) : F(std::make_unique<TImpl>()) {
  // libsodium must be initialised before crypto_generichash is used; failing that, the process
  // stops.
  if (sodium_init() < 0) qFatal("libsodium could not start");
  F->State = std::move(State);
  F->QrPng = std::move(QrPng);
}

void THttpEndpoint::SetPanel(TPanelFn Panel, TActionFn Action) {
  F->Panel = std::move(Panel);
  F->Action = std::move(Action);
}

THttpEndpoint::~THttpEndpoint() {
  // Waits for a request in hand; nothing is called after this.
  if (F->Daemon) MHD_stop_daemon(F->Daemon);
}

bool THttpEndpoint::Authorized(const QByteArray& Authorization, const QByteArray& Token) {
  QByteArray given;
  // Examples: "Bearer abc" gives "abc"; "Basic " with the base64 of "x:abc" gives "abc"; another
  // scheme, or Basic without a colon, leaves nothing, which never matches.
  const QByteArray header = Authorization.trimmed();
  const int space = header.indexOf(' ');
  const QByteArray scheme = header.left(space).toLower();
  // With no space, left(-1) takes the whole header as the scheme and the credentials stay empty.
  const QByteArray credentials = space < 0 ? QByteArray() : header.mid(space + 1).trimmed();
  if (scheme == "bearer") {
    given = credentials;
  } else if (scheme == "basic") {
    // user:password; the user name is not checked.
    const QByteArray decoded = QByteArray::fromBase64(credentials);
    const int colon = decoded.indexOf(':');
    if (colon >= 0) given = decoded.mid(colon + 1);
  }
  // Compared even when nothing usable came, so that a refusal costs the same time.
  const bool same = SameSecret(given, Token);
  return same && !given.isEmpty();
}

QStringList THttpEndpoint::AcceptedHosts(const QString& Listening, const QStringList& Extra) {
  // The accepted names: localhost, the listening value itself, its address, or every interface
  // address when it is a wildcard, then the extra names, each normalised as HostName does.
  QStringList hosts{QStringLiteral("localhost"), HostName(Listening.toLatin1())};
  const QHostAddress address = AddressOf(Listening);
  if (IsWildcard(address)) {
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
      hosts << a.toString().section(QLatin1Char('%'), 0, 0);
  } else if (!address.isNull()) {
    hosts << address.toString();
  }
  for (const QString& e : Extra) hosts << HostName(e.toUtf8());
  hosts.removeDuplicates();
  return hosts;
}

bool THttpEndpoint::HostAccepted(const QByteArray& Host, const QStringList& Accepted) {
  const QString name = HostName(Host);
  // An empty name never matches, even if the list holds one.
  return !name.isEmpty() && Accepted.contains(name);
}

bool THttpEndpoint::Start(const TOpsSettings& Settings, QString& Error) {
  Error.clear();
  const QHostAddress address = AddressOf(Settings.HttpEndereco);
  if (address.isNull()) {
    Error = QStringLiteral("Endpoint HTTP não iniciado: HttpEndereco \"%1\" não é um endereço IP.")
                .arg(Settings.HttpEndereco);
    return false;
  }
  if (Settings.HttpTokenIlegivel) {
    Error = QStringLiteral(
        "Endpoint HTTP não iniciado: o HttpToken de [Servico] não pôde ser "
        "aberto.");
    return false;
  }
  // Outside loopback the operator must know the token: one the service made is shown
  // only with a QR code.
  F->Loopback = IsLoopback(address);
  // Off loopback a token the service generated is refused too, since the operator would only ever
  // see it through the QR address.
  if (!F->Loopback && (Settings.HttpToken.isEmpty() || Settings.HttpTokenGerado)) {
    Error = QStringLiteral(
                "Endpoint HTTP recusado em %1: fora do loopback é preciso um token. "
                "Defina HttpToken em [Servico] de Config.ini ou use HttpEndereco=127.0.0.1.")
                .arg(Settings.HttpEndereco);
    return false;
  }
  F->Token = Settings.HttpToken.toUtf8();
  F->Hosts = AcceptedHosts(Settings.HttpEndereco, Settings.HttpHosts);

  // The daemon runs its own thread; every callback above runs on it.
  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD;
  // The address is kept in storage until the daemon has started, so it binds exactly the
  // configured address and not every one.
  std::optional<platform::TSocketAddress> storage;
  if (address.protocol() == QAbstractSocket::IPv6Protocol) {
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    std::array<uint8_t, 16> raw{};
    std::memcpy(raw.data(), &bytes, raw.size());
    storage.emplace(raw, quint16(Settings.HttpPorta));
    flags |= MHD_USE_IPv6;
  } else {
    storage.emplace(address.toIPv4Address(), quint16(Settings.HttpPorta));
  }
  F->Daemon = MHD_start_daemon(flags, quint16(Settings.HttpPorta), nullptr, nullptr, &TImpl::Handle,
                               F.get(), MHD_OPTION_SOCK_ADDR, storage->Data(),
                               MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
                               MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxPerAddress,
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMaxRequestBytes,
                               MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_END);
  // A failed start or a port read back as 0 counts as not listening. With HttpPorta 0 the system
  // picks a port, and the real one is read here.
  const MHD_DaemonInfo* info =
      F->Daemon ? MHD_get_daemon_info(F->Daemon, MHD_DAEMON_INFO_BIND_PORT) : nullptr;
  if (!info || info->port == 0) {
    if (F->Daemon) MHD_stop_daemon(F->Daemon);
    F->Daemon = nullptr;
    Error = QStringLiteral("Endpoint HTTP não iniciado: não foi possível escutar em %1:%2.")
                .arg(Settings.HttpEndereco)
                .arg(Settings.HttpPorta);
    return false;
  }
  FPort = info->port;
  // Listening on every address: the operator opens it through a tunnel to loopback.
  QString host = IsWildcard(address) ? QStringLiteral("127.0.0.1") : Settings.HttpEndereco;
  if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
  F->Address = QStringLiteral("http://%1:%2/qr").arg(host).arg(FPort);
  return true;
}

QString THttpEndpoint::PageAddress() const { return F->Address.chopped(2); }

QString THttpEndpoint::QrAddress() const {
  // The token is percent-encoded so characters such as & or # do not cut the address short.
  return F->Address + QStringLiteral("?token=") +
         QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(F->Token)));
}
