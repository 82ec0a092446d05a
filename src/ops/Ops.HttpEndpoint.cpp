#include "Ops.HttpEndpoint.h"

#include <microhttpd.h>
#include <sodium.h>

#include <QHostAddress>
#include <QNetworkInterface>
#include <QUrl>
#include <array>
#include <cstring>
#include <optional>

#include "ops/Ops.Settings.h"
#include "platform/Platform.Net.h"

namespace {

// Both sides are hashed first so that the comparison takes the same time whatever the
// length or the first differing byte.
bool SameSecret(const QByteArray& a, const QByteArray& b) {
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
    h = close < 0 ? QString() : h.mid(1, close - 1);
  } else if (h.count(QLatin1Char(':')) == 1) {
    h = h.left(h.indexOf(QLatin1Char(':')));
  }
  if (h.endsWith(QLatin1Char('.'))) h.chop(1);
  const QHostAddress a(h);
  return a.isNull() ? h : a.toString();
}

struct TReply {
  unsigned Status = MHD_HTTP_OK;
  QByteArray Body;
  QByteArray Type = "text/plain; charset=utf-8";
  bool NoStore = false;
  bool AskToken = false;
  bool Close = false;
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
  QByteArray Token;
  bool Loopback = true;
  QStringList Hosts;
  QString Address;  // as the operator opens it
  MHD_Daemon* Daemon = nullptr;

  static MHD_Result Handle(void* Cls, MHD_Connection* C, const char* Url, const char* Method,
                           const char*, const char*, size_t*, void**) {
    const TReply r = static_cast<TImpl*>(Cls)->Answer(C, Url, Method);
    MHD_Response* resp = MHD_create_response_from_buffer(
        size_t(r.Body.size()), const_cast<char*>(r.Body.constData()), MHD_RESPMEM_MUST_COPY);
    if (!resp) return MHD_NO;
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, r.Type.constData());
    if (r.NoStore) MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (r.AskToken)
      MHD_add_response_header(resp, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                              "Basic realm=\"KroParvolta\", charset=\"UTF-8\"");
    if (r.Status == MHD_HTTP_METHOD_NOT_ALLOWED)
      MHD_add_response_header(resp, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    // A body announced and refused is never read: the connection goes with the answer.
    if (r.Close) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(C, r.Status, resp);
    MHD_destroy_response(resp);
    return queued;
  }

  QByteArray Header(MHD_Connection* C, const char* Name) const {
    const char* v = MHD_lookup_connection_value(C, MHD_HEADER_KIND, Name);
    return v ? QByteArray(v) : QByteArray();
  }

  bool HasToken(MHD_Connection* C) const {
    if (Token.isEmpty()) return false;
    if (Authorized(Header(C, MHD_HTTP_HEADER_AUTHORIZATION), Token)) return true;
    const char* q = MHD_lookup_connection_value(C, MHD_GET_ARGUMENT_KIND, "token");
    const QByteArray given = q ? QByteArray(q) : QByteArray();
    const bool same = SameSecret(given, Token);
    return same && !given.isEmpty();
  }

  // Called once per request, as soon as its headers are in: every answer is given before
  // a byte of body is read.
  TReply Answer(MHD_Connection* C, const char* Url, const char* Method) const {
    const QByteArray length = Header(C, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if ((!length.isEmpty() && length.trimmed() != "0") ||
        !Header(C, MHD_HTTP_HEADER_TRANSFER_ENCODING).isEmpty()) {
      TReply r = Text(MHD_HTTP_CONTENT_TOO_LARGE, "Corpo de requisição não aceito.\n");
      r.Close = true;
      return r;
    }
    if (!HostAccepted(Header(C, MHD_HTTP_HEADER_HOST), Hosts))
      return Text(MHD_HTTP_MISDIRECTED_REQUEST,
                  "Host não aceito: use o endereço do serviço ou um nome de HttpHosts.\n");
    const QByteArray path(Url);
    const bool qr = path == "/qr" || path == "/" || path == "/qr.png";
    if ((qr || !Loopback) && !HasToken(C)) {
      TReply r = Text(MHD_HTTP_UNAUTHORIZED, "Token ausente ou incorreto.\n");
      r.AskToken = true;
      return r;
    }
    if (std::strcmp(Method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(Method, MHD_HTTP_METHOD_HEAD) != 0)
      return Text(MHD_HTTP_METHOD_NOT_ALLOWED, "Somente GET.\n");

    TReply r;
    if (path == "/health") {
      const TOpsState s = State();
      r.Body = HealthJson(s);
      r.Type = "application/json";
      r.NoStore = true;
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
    } else if (qr) {
      // Opened with the token in its address: the picture needs it too.
      const char* q = MHD_lookup_connection_value(C, MHD_GET_ARGUMENT_KIND, "token");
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
  if (sodium_init() < 0) qFatal("libsodium could not start");
  F->State = std::move(State);
  F->QrPng = std::move(QrPng);
}

THttpEndpoint::~THttpEndpoint() {
  // Waits for a request in hand; nothing is called after this.
  if (F->Daemon) MHD_stop_daemon(F->Daemon);
}

bool THttpEndpoint::Authorized(const QByteArray& Authorization, const QByteArray& Token) {
  QByteArray given;
  const QByteArray header = Authorization.trimmed();
  const int space = header.indexOf(' ');
  const QByteArray scheme = header.left(space).toLower();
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
  if (!F->Loopback && (Settings.HttpToken.isEmpty() || Settings.HttpTokenGerado)) {
    Error = QStringLiteral(
                "Endpoint HTTP recusado em %1: fora do loopback é preciso um token. "
                "Defina HttpToken em [Servico] de Config.ini ou use HttpEndereco=127.0.0.1.")
                .arg(Settings.HttpEndereco);
    return false;
  }
  F->Token = Settings.HttpToken.toUtf8();
  F->Hosts = AcceptedHosts(Settings.HttpEndereco, Settings.HttpHosts);

  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD;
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

QString THttpEndpoint::QrAddress() const {
  return F->Address + QStringLiteral("?token=") +
         QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(F->Token)));
}
