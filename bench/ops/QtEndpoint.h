#pragma once
// The endpoint as it was on Qt HTTP Server, /health and /metrics only: the baseline the
// libmicrohttpd one is measured against. It reads the whole request before answering and
// runs on the thread of an event loop.

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QUrl>
#include <functional>

#include "ops/Ops.Report.h"

namespace kpbench {

class TQtEndpoint : public QAbstractHttpServer {
 public:
  explicit TQtEndpoint(std::function<TOpsState()> State) : FState(std::move(State)) {}
  quint16 Start() { return listen(QHostAddress::LocalHost, 0); }

 protected:
  bool handleRequest(const QHttpServerRequest& Request, QTcpSocket* Socket) override {
    using TStatus = QHttpServerResponder::StatusCode;
    QHttpServerResponder responder = makeResponder(Request, Socket);
    const QString path = Request.url().path();
    if (path == QLatin1String("/health")) {
      const TOpsState state = FState();
      responder.write(HealthJson(state),
                      {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                      IsHealthy(state) ? TStatus::Ok : TStatus::ServiceUnavailable);
    } else if (path == QLatin1String("/metrics")) {
      responder.write(MetricsText(FState()),
                      {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}});
    } else {
      responder.write(QByteArray("Não encontrado.\n"), "text/plain; charset=utf-8",
                      TStatus::NotFound);
    }
    return true;
  }
  void missingHandler(const QHttpServerRequest& Request, QTcpSocket* Socket) override {
    makeResponder(Request, Socket).write(QHttpServerResponder::StatusCode::NotFound);
  }

 private:
  std::function<TOpsState()> FState;
};

}  // namespace kpbench
