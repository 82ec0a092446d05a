// kroparvolta-service on the WEB engine (Chromium, the fake WhatsApp Web on 127.0.0.1) sends
// one row of its SQLite table with an attachment of 1, 16 and 64 MB. Measured: the service's
// peak resident memory while it sends, above what it held before, and that as a ratio of the
// attachment's size (goal: at most 2). A row without attachment gives the service's own cost
// of one send in the same run. Fails when the page did not get the file whole: its size and
// SHA-256 as the fake page read them from the File it was handed.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <memory>

#include "BenchReporter.h"
#include "FakeWhatsAppServer.h"
#include "support/ServiceProcess.h"
#include "whatsapp/engine/WebInject.h"

namespace {

using namespace kptest;

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when absent.
double StatusKb(qint64 Pid, const char* Key) {
  QFile f(QStringLiteral("/proc/%1/status").arg(Pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray prefix = QByteArray(Key) + ':';
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(prefix)) return line.mid(prefix.size()).trimmed().split(' ')[0].toDouble();
  return -1;
}

// Starts the process's peak resident memory (VmHWM) again from its current one.
bool ResetPeak(qint64 Pid) {
  QFile refs(QStringLiteral("/proc/%1/clear_refs").arg(Pid));
  return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

QString Sha256Of(const QString& Path) {
  QFile f(Path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
}

// The service as installed, logged in on the fake page, with its table; started once.
struct TRig {
  QTemporaryDir Tmp;
  std::unique_ptr<TFakeWhatsAppServer> Server;
  std::unique_ptr<TTestDb> Db;
  std::unique_ptr<TServiceRun> Svc;
  QString Error;

  TRig() {
    if (FindBrowser(QString()).isEmpty()) {
      Error = QStringLiteral("no chromium, google-chrome or msedge on the PATH");
      return;
    }
    Server = std::make_unique<TFakeWhatsAppServer>(QStringLiteral(KP_TEST_DATA_DIR "/fake-whatsapp"));
    const QString bin = Tmp.path() + QStringLiteral("/bin/");
    const QString app = Tmp.path() + QStringLiteral("/app/");
    if (!QDir().mkpath(bin) || !QDir().mkpath(app) ||
        !QFile::copy(QStringLiteral(KP_SERVICE_EXE), bin + QStringLiteral("kroparvolta-service")) ||
        !QFile::copy(QStringLiteral(KP_BRIDGE_DIR "/bridge.js"), bin + QStringLiteral("bridge.js")) ||
        !QFile::copy(QStringLiteral(KP_TEST_DATA_DIR "/fake-whatsapp/fake-wa.js"),
                     bin + QStringLiteral("wppconnect-wa.js"))) {
      Error = QStringLiteral("could not lay out the installed program in ") + Tmp.path();
      return;
    }
    const QString dbPath = app + QStringLiteral("integracao.db");
    Db = SqliteIntegracao(dbPath);
    TConfigIni::Service(QStringLiteral("WEB"))
        .Banco(QStringLiteral("SQLITE"), dbPath)
        .Set("WhatsApp", "Endereco", Server->Url())
        .Set("WhatsApp", "WaJsSha256", Sha256Of(bin + QStringLiteral("wppconnect-wa.js")))
        .WriteIn(app);
    Svc = std::make_unique<TServiceRun>(app);
    Svc->Program = bin + QStringLiteral("kroparvolta-service");
    Svc->Start();
    if (!Svc->AwaitOutput(QStringLiteral("Escaneie o QR Code abaixo"), 120)) {
      Error = QStringLiteral("no QR code:\n") + Svc->Out;
      return;
    }
    Server->Command({{QStringLiteral("op"), QStringLiteral("scan")},
                     {QStringLiteral("number"), QStringLiteral("5511988887777")}});
    if (!Svc->AwaitOutput(QStringLiteral("WHATSAPP CONECTADO!"), 120)) {
      Error = QStringLiteral("the service did not connect:\n") + Svc->Out;
      return;
    }
    // What the first attachment loads once (the MIME database) is no cost of each attachment.
    const int warmUp = Db->Insert(QStringLiteral("11 97777-5555"), QStringLiteral("aquecimento"),
                                  QStringLiteral("aquecimento.pdf"), QByteArray("%PDF-1.4 x"));
    if (!Svc->AwaitOutput(QStringLiteral("[ID %1] Mensagem enviada").arg(warmUp), 120))
      Error = QStringLiteral("the warm-up row was not sent:\n") + Svc->Out;
  }
};

TRig& Rig() {
  static TRig rig;
  return rig;
}

QByteArray Incompressible(qsizetype Bytes) {
  QByteArray data(Bytes, Qt::Uninitialized);
  QRandomGenerator gen(42);
  gen.fillRange(reinterpret_cast<quint32*>(data.data()), Bytes / qsizetype(sizeof(quint32)));
  return data;
}

// Arg: the attachment in MB; 0 sends the text alone.
void BM_SendPeakMemory(benchmark::State& state) {
  TRig& rig = Rig();
  if (!rig.Error.isEmpty()) {
    state.SkipWithError(rig.Error.toStdString().c_str());
    return;
  }
  const qsizetype bytes = qsizetype(state.range(0)) * 1024 * 1024;
  const QByteArray data = bytes > 0 ? Incompressible(bytes) : QByteArray();
  const QString name = bytes > 0 ? QStringLiteral("relatorio-%1mb.bin").arg(state.range(0)) : QString();
  const qint64 pid = rig.Svc->Proc.processId();
  double before = -1, peak = -1;
  for (auto _ : state) {
    if (!ResetPeak(pid)) {
      state.SkipWithError("the service's peak memory could not be reset");
      return;
    }
    before = StatusKb(pid, "VmRSS");
    const int id = rig.Db->Insert(QStringLiteral("11 97777-5555"), QStringLiteral("anexo"), name, data);
    if (!rig.Svc->AwaitOutput(QStringLiteral("[ID %1] Mensagem enviada").arg(id), 300)) {
      state.SkipWithError(("the row was not sent:\n" + rig.Svc->Out).toStdString().c_str());
      return;
    }
    peak = StatusKb(pid, "VmHWM");
  }
  const QList<QJsonObject> sent = rig.Server->Sent();
  if (sent.isEmpty()) {
    state.SkipWithError("the page recorded no send");
    return;
  }
  if (bytes > 0) {
    const QJsonObject& got = sent.last();
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    if (got.value(QStringLiteral("kind")).toString() != QStringLiteral("file") ||
        got.value(QStringLiteral("bytes")).toInteger(-1) != bytes ||
        got.value(QStringLiteral("sha256")).toString() != sha) {
      state.SkipWithError("the page did not receive the file whole");
      return;
    }
  }
  const double addedMb = (peak - before) / 1024.0;
  state.counters["rss_before_mb"] = before / 1024.0;
  state.counters["added_peak_mb"] = addedMb;
  if (bytes > 0) {
    state.counters["attachment_mb"] = double(state.range(0));
    state.counters["added_peak_ratio"] = addedMb / double(state.range(0));
    state.SetLabel("goal: added_peak_ratio <= 2");
  }
}
BENCHMARK(BM_SendPeakMemory)
    ->Arg(0)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  TFailureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.ExitCode();
}
