#pragma once

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QString>
#include <functional>

#include "ops/Ops.Report.h"

struct TOpsSettings;

// The operator's HTTP endpoint: /health (JSON; 200 healthy, 503 not), /metrics (Prometheus
// text), /qr (login page) and /qr.png (the current QR code). Runs on the event loop's
// thread. With a token every request must carry it, as "Authorization: Bearer <token>" or
// as the password of HTTP basic authentication (what a browser sends), compared in
// constant time.
class THttpEndpoint : public QAbstractHttpServer {
 public:
  using TStateFn = std::function<TOpsState()>;
  using TQrPngFn = std::function<QByteArray()>;

  THttpEndpoint(TStateFn State, TQrPngFn QrPng, QObject* Parent = nullptr);

  // Listens as the settings say. False with a Portuguese Error when the address is not
  // loopback and no token is set, when the token could not be opened, or when the address
  // cannot be bound.
  bool Start(const TOpsSettings& Settings, QString& Error);
  quint16 Port() const { return FPort; }

  // True when Authorization carries Token; exposed for its tests.
  static bool Authorized(const QByteArray& Authorization, const QByteArray& Token);

 protected:
  bool handleRequest(const QHttpServerRequest& Request, QTcpSocket* Socket) override;
  void missingHandler(const QHttpServerRequest& Request, QTcpSocket* Socket) override;

 private:
  TStateFn FState;
  TQrPngFn FQrPng;
  QByteArray FToken;
  quint16 FPort = 0;
};
