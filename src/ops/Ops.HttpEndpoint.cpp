#include "Ops.HttpEndpoint.h"

#include <sodium.h>

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QUrl>

#include "ops/Ops.Settings.h"

namespace {

using TStatus = QHttpServerResponder::StatusCode;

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

bool IsLoopback(const QHostAddress& a) {
  return a.isLoopback() && a != QHostAddress(QHostAddress::Any) &&
         a != QHostAddress(QHostAddress::AnyIPv6);
}

}  // namespace

THttpEndpoint::THttpEndpoint(TStateFn State, TQrPngFn QrPng, QObject* Parent)
    : QAbstractHttpServer(Parent), FState(std::move(State)), FQrPng(std::move(QrPng)) {
  if (sodium_init() < 0) qFatal("libsodium could not start");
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

bool THttpEndpoint::Start(const TOpsSettings& Settings, QString& Error) {
  Error.clear();
  QHostAddress address;
  if (Settings.HttpEndereco.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
    address = QHostAddress(QHostAddress::LocalHost);
  else if (!address.setAddress(Settings.HttpEndereco)) {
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
  if (!IsLoopback(address) && Settings.HttpToken.isEmpty()) {
    Error = QStringLiteral(
                "Endpoint HTTP recusado em %1: fora do loopback é preciso um token. "
                "Defina HttpToken em [Servico] de Config.ini ou use HttpEndereco=127.0.0.1.")
                .arg(Settings.HttpEndereco);
    return false;
  }
  FToken = Settings.HttpToken.toUtf8();
  FPort = listen(address, quint16(Settings.HttpPorta));
  if (FPort == 0) {
    Error = QStringLiteral("Endpoint HTTP não iniciado: não foi possível escutar em %1:%2.")
                .arg(Settings.HttpEndereco)
                .arg(Settings.HttpPorta);
    return false;
  }
  return true;
}

bool THttpEndpoint::handleRequest(const QHttpServerRequest& Request, QTcpSocket* Socket) {
  QHttpServerResponder responder = makeResponder(Request, Socket);
  if (!FToken.isEmpty() && !Authorized(Request.value("Authorization"), FToken)) {
    responder.write(QByteArray("Token ausente ou incorreto.\n"),
                    {{"Content-Type", "text/plain; charset=utf-8"},
                     {"WWW-Authenticate", "Basic realm=\"KroParvolta\", charset=\"UTF-8\""}},
                    TStatus::Unauthorized);
    return true;
  }
  if (Request.method() != QHttpServerRequest::Method::Get &&
      Request.method() != QHttpServerRequest::Method::Head) {
    responder.write(QByteArray("Somente GET.\n"),
                    {{"Content-Type", "text/plain; charset=utf-8"}, {"Allow", "GET, HEAD"}},
                    TStatus::MethodNotAllowed);
    return true;
  }
  const QString path = Request.url().path();
  const QByteArray noCache = "no-store";
  if (path == QLatin1String("/health")) {
    const TOpsState state = FState();
    responder.write(HealthJson(state),
                    {{"Content-Type", "application/json"}, {"Cache-Control", noCache}},
                    IsHealthy(state) ? TStatus::Ok : TStatus::ServiceUnavailable);
  } else if (path == QLatin1String("/metrics")) {
    responder.write(MetricsText(FState()),
                    {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}});
  } else if (path == QLatin1String("/qr") || path == QLatin1String("/")) {
    responder.write(QrPageHtml(FState()),
                    {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", noCache}});
  } else if (path == QLatin1String("/qr.png")) {
    const QByteArray png = FQrPng();
    if (png.isEmpty())
      responder.write(QByteArray("Nenhum QR Code aguardando leitura.\n"),
                      {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", noCache}},
                      TStatus::NotFound);
    else
      responder.write(png, {{"Content-Type", "image/png"}, {"Cache-Control", noCache}});
  } else {
    responder.write(QByteArray("Não encontrado.\n"), "text/plain; charset=utf-8",
                    TStatus::NotFound);
  }
  return true;
}

void THttpEndpoint::missingHandler(const QHttpServerRequest& Request, QTcpSocket* Socket) {
  makeResponder(Request, Socket).write(TStatus::NotFound);
}
