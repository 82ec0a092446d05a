#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "ops/Ops.Report.h"

struct TOpsSettings;

// The operator's HTTP endpoint: /health (JSON; 200 healthy, 503 not), /metrics (Prometheus
// text), /qr (login page) and /qr.png (the current QR code), served by libmicrohttpd on its
// own thread with the limits below, so that hostile clients cost the dispatcher neither
// file descriptors nor memory.
//
// The operator's page "/" (painel.js and painel.css beside it hold nothing but code) reads
// /api/estado and /api/qr.png and posts /api/pausar, /api/retomar and /api/encerrar-sessao;
// /api/ takes the token only as "Authorization: Bearer", so no other site can make a browser
// send it (there is no cookie or remembered login to ride on).
//
// The QR code logs a phone into the account: /qr and /qr.png always need the token. /health
// and /metrics need it only outside loopback. The token comes as "Authorization: Bearer
// <token>", as the password of HTTP basic authentication (what a browser sends) or as
// ?token= in the address printed on the console; compared in constant time. A request
// whose Host is not the listening address, localhost or a name of HttpHosts is refused
// (DNS rebinding), and so is any request that carries a body.
class THttpEndpoint {
 public:
  // Called on the endpoint's thread: both must be safe to call from any thread.
  using TStateFn = std::function<TOpsState()>;
  using TQrPngFn = std::function<QByteArray()>;
  // The page's state as JSON, with the console lines after AfterSeq.
  using TPanelFn = std::function<QByteArray(uint64_t AfterSeq)>;
  // An action of the page: "pausar" (Manter: also after a restart), "retomar" or
  // "encerrar-sessao"; Origem says where it came from, for the console. Returns at once.
  using TActionFn = std::function<void(const QString& Acao, bool Manter, const QString& Origem)>;

  // At most this many connections at a time, this many from one address, this many
  // bytes of request line and headers each, and this many seconds of silence.
  static constexpr unsigned kMaxConnections = 32;
  static constexpr unsigned kMaxPerAddress = 8;
  static constexpr size_t kMaxRequestBytes = 8 * 1024;
  static constexpr unsigned kIdleSeconds = 10;

  THttpEndpoint(TStateFn State, TQrPngFn QrPng);
  ~THttpEndpoint();
  THttpEndpoint(const THttpEndpoint&) = delete;
  THttpEndpoint& operator=(const THttpEndpoint&) = delete;

  // The operator's page; before Start. Without it "/" answers 404.
  void SetPanel(TPanelFn Panel, TActionFn Action);

  // Listens as the settings say. False with a Portuguese Error when the address is not
  // loopback and the operator set no token, when the token could not be opened, or when
  // the address cannot be bound.
  bool Start(const TOpsSettings& Settings, QString& Error);
  quint16 Port() const { return FPort; }
  // The address of the login page with the token, to be shown to the operator only.
  QString QrAddress() const;
  // The operator's page, without the token.
  QString PageAddress() const;

  // True when Authorization carries Token; exposed for its tests.
  static bool Authorized(const QByteArray& Authorization, const QByteArray& Token);
  // The names a request's Host may give: the listening address (every address of the
  // machine when it listens on all of them), localhost, and Extra.
  static QStringList AcceptedHosts(const QString& Listening, const QStringList& Extra);
  // True when Host, as the request sent it (port included), is one of Accepted.
  static bool HostAccepted(const QByteArray& Host, const QStringList& Accepted);

  struct TImpl;

 private:
  std::unique_ptr<TImpl> F;
  quint16 FPort = 0;
};
