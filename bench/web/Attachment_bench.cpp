// kroparvolta-service on the WEB engine (its browser, the fake WhatsApp Web on 127.0.0.1) sends
// one row of its SQLite table with an attachment of 1, 16 and 64 MB. Measured: the service's
// peak resident memory while it sends, above what it held before, and that as a ratio of the
// attachment's size (goal: at most 2). A row without attachment gives the service's own cost
// of one send in the same run. Fails when the page did not get the file whole: its size and
// SHA-256 as the fake page read them from the File it was handed.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QRandomGenerator>
#include <string>

#include "BenchReporter.h"
#include "ServiceRig.h"

namespace {

using namespace benchweb;

// Starts the process's peak resident memory (VmHWM) again from its current one.
bool ResetPeak(qint64 Pid) {
  QFile refs(QStringLiteral("/proc/%1/clear_refs").arg(Pid));
  return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

TServiceRig& Rig() {
  static TServiceRig rig;
  static const bool warm = [] {
    // What the first attachment loads once (the MIME database) is no cost of each attachment.
    return rig.Error.isEmpty() &&
           rig.Send(QStringLiteral("aquecimento.pdf"), QByteArray("%PDF-1.4 x"));
  }();
  (void)warm;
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
  TServiceRig& rig = Rig();
  if (!rig.Error.isEmpty()) {
    state.SkipWithError(rig.Error.toStdString().c_str());
    return;
  }
  const qsizetype bytes = qsizetype(state.range(0)) * 1024 * 1024;
  const QByteArray data = bytes > 0 ? Incompressible(bytes) : QByteArray();
  const QString name =
      bytes > 0 ? QStringLiteral("relatorio-%1mb.bin").arg(state.range(0)) : QString();
  const qint64 pid = rig.Pid();
  const qsizetype sentBefore = rig.Server->Sent().size();
  double before = -1, peak = -1;
  for (auto _ : state) {
    if (!ResetPeak(pid)) {
      state.SkipWithError("the service's peak memory could not be reset");
      return;
    }
    before = ProcKb(pid, "status", "VmRSS");
    if (!rig.Send(name, data)) {
      state.SkipWithError(rig.Error.toStdString().c_str());
      return;
    }
    peak = ProcKb(pid, "status", "VmHWM");
  }
  // One send recorded by the page per iteration, the last one this benchmark's.
  const QList<QJsonObject> sent = rig.Server->Sent();
  if (sent.size() != sentBefore + qsizetype(state.iterations())) {
    state.SkipWithError(("the page recorded " + std::to_string(sent.size() - sentBefore) +
                         " sends, expected " + std::to_string(state.iterations()))
                            .c_str());
    return;
  }
  if (peak <= 0 || before <= 0) {
    state.SkipWithError("the service's memory could not be read from /proc");
    return;
  }
  const QJsonObject& got = sent.last();
  if (bytes == 0 && got.value(QStringLiteral("kind")).toString() != QStringLiteral("text")) {
    state.SkipWithError("the page did not receive a text message");
    return;
  }
  if (bytes > 0) {
    const QString sha =
        QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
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
// The short run sends the text and the smallest attachment only.
BENCHMARK(BM_SendPeakMemory)
    ->Arg(0)
    ->Arg(1)
    ->Apply([](benchmark::internal::Benchmark* b) {
      if (!ShortRun()) b->Arg(16)->Arg(64);
    })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the service's process
  return RunBenchmarks(argc, argv);
}
