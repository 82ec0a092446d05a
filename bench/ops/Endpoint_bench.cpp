// What one scrape of /health and of /metrics costs on the libmicrohttpd endpoint against
// the Qt HTTP Server endpoint it replaced, both in this process on loopback, each request
// on a new connection as the tests' client makes it. The two are asked in turn within
// every iteration, so that both see the same machine at the same moment; the counters are
// the median time of a request to each and "novo/antigo", the ratio of those medians (a
// median, because on a busy machine a few requests wait for the scheduler far longer than
// either server works). Target: at most 1.0 (no slower).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "BenchReporter.h"
#include "QtEndpoint.h"
#include "ops/Ops.HttpEndpoint.h"
#include "ops/Ops.Settings.h"
#include "ops/OpsSupport.h"

namespace {

// A service with some history: every line of both answers filled in.
TOpsState SampleState() {
  TOpsState s;
  s.Dispatch.FonteConhecida = true;
  s.Dispatch.FonteOk = true;
  s.Dispatch.Pendentes = 12;
  s.Dispatch.Enviadas = 3456;
  s.Dispatch.Falhas = 7;
  s.Dispatch.Ciclos = 890;
  s.Dispatch.SegundosCiclos = 123.4;
  s.Dispatch.UltimoEnvio = QDateTime::currentDateTime();
  s.WhatsApp = wasOnline;
  s.WhatsAppDescricao = QStringLiteral("ONLINE");
  s.WhatsAppOnline = true;
  s.Numero = QStringLiteral("5511900000000");
  s.Motor = QStringLiteral("SANDBOX");
  s.Instancia = QStringLiteral("loja1");
  return s;
}

// Both endpoints, the old one on its own event loop thread as in the service it ran in.
struct TEndpoints {
  TEndpoints() {
    QString error;
    TOpsSettings settings;  // loopback, any port, no token: /health and /metrics open
    if (!New.Start(settings, error)) std::fprintf(stderr, "%s\n", qPrintable(error));
    OldThread.start();
    Context.moveToThread(&OldThread);
    QMetaObject::invokeMethod(
        &Context,
        [this] {
          Old = new kpbench::TQtEndpoint([] { return SampleState(); });
          OldPort = Old->Start();
        },
        Qt::BlockingQueuedConnection);
  }
  ~TEndpoints() {
    QMetaObject::invokeMethod(
        &Context, [this] { delete Old; }, Qt::BlockingQueuedConnection);
    OldThread.quit();
    OldThread.wait();
  }
  THttpEndpoint New{[] { return SampleState(); }, [] { return QByteArray(); }};
  QThread OldThread;
  QObject Context;
  kpbench::TQtEndpoint* Old = nullptr;
  quint16 OldPort = 0;
};

TEndpoints& Endpoints() {
  static TEndpoints e;
  return e;
}

void Compare(benchmark::State& state, const QByteArray& Path) {
  TEndpoints& e = Endpoints();
  if (e.New.Port() == 0 || e.OldPort == 0) {
    state.SkipWithError("an endpoint did not start");
    return;
  }
  using TClock = std::chrono::steady_clock;
  const auto us = [](TClock::duration d) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1000;
  };
  std::vector<double> oldUs, newUs;
  for (auto _ : state) {
    const auto t0 = TClock::now();
    const kptest::THttpReply old = kptest::HttpGet(e.OldPort, Path);
    const auto t1 = TClock::now();
    const kptest::THttpReply now = kptest::HttpGet(e.New.Port(), Path);
    const auto t2 = TClock::now();
    oldUs.push_back(us(t1 - t0));
    newUs.push_back(us(t2 - t1));
    // The same answer from both, or the times compare different work.
    if (old.Status != 200 || now.Status != 200 || old.Body.isEmpty()) {
      state.SkipWithError("a request was not answered with 200");
      return;
    }
    if (Path == "/metrics" && old.Body != now.Body) {
      state.SkipWithError("the two endpoints answered differently");
      return;
    }
  }
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double oldMedian = median(oldUs), newMedian = median(newUs);
  state.counters["antigo_us"] = oldMedian;
  state.counters["novo_us"] = newMedian;
  state.counters["novo/antigo"] = newMedian / oldMedian;
}

void BM_Health(benchmark::State& state) { Compare(state, "/health"); }
BENCHMARK(BM_Health)->Unit(benchmark::kMicrosecond);

void BM_Metrics(benchmark::State& state) { Compare(state, "/metrics"); }
BENCHMARK(BM_Metrics)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the old endpoint's sockets need one
  return RunBenchmarks(argc, argv);
}
