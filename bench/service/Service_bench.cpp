// kroparvolta-service idle (sandbox account logged in, SQLite table with nothing pending)
// against the floor of a bare Qt Core + Sql program with an open SQLite connection, both
// started in this run. Counters, in MB: resident ("rss") and private ("private": pages no
// other process shares) of each, their ratios, and whether the service mapped Qt Gui.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdio>

#include "BenchReporter.h"
#include "support/ConfigIni.h"
#include "support/Integracao.h"

namespace {

struct TMemory {
  double RssMb = -1;
  double PrivateMb = -1;
  bool MapsQtGui = false;
};

// A field of a /proc file in kB ("VmRSS:", "Private_Dirty:"); -1 when absent.
double FieldKb(const QByteArray& text, const char* key) {
  const qsizetype at = text.indexOf(QByteArray("\n") + key);
  if (at < 0) return -1;
  const QByteArray rest = text.mid(at + 1 + qsizetype(qstrlen(key))).trimmed();
  return rest.left(rest.indexOf(' ')).toDouble();
}

QByteArray ReadProc(qint64 pid, const char* what) {
  QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(what)));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QByteArray("\n") + f.readAll();
}

TMemory MemoryOf(qint64 pid) {
  TMemory m;
  const QByteArray status = ReadProc(pid, "status");
  const QByteArray rollup = ReadProc(pid, "smaps_rollup");
  m.RssMb = FieldKb(status, "VmRSS:") / 1024.0;
  m.PrivateMb = (FieldKb(rollup, "Private_Clean:") + FieldKb(rollup, "Private_Dirty:")) / 1024.0;
  m.MapsQtGui = ReadProc(pid, "maps").contains("libQt6Gui");
  return m;
}

// Starts Program and waits until its output holds Ready, then lets it settle; Out gets
// everything it printed by then.
bool StartAndWait(QProcess& proc, const QString& program, const QStringList& args,
                  const QString& ready, int settleMs, QByteArray& out) {
  proc.setProgram(program);
  proc.setArguments(args);
  proc.start();
  if (!proc.waitForStarted(10000)) return false;
  out.clear();
  QElapsedTimer t;
  t.start();
  while (!out.contains(ready.toUtf8())) {
    if (proc.state() == QProcess::NotRunning || t.elapsed() > 60000) return false;
    proc.waitForReadyRead(200);
    out += proc.readAllStandardOutput();
  }
  // Poll until settled: idle cycles run every 10 s; the first one comes shortly after login.
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < settleMs) {
    proc.waitForReadyRead(200);
    out += proc.readAllStandardOutput();
  }
  return proc.state() == QProcess::Running;
}

void Stop(QProcess& proc) {
  proc.terminate();
  if (!proc.waitForFinished(15000)) proc.kill();
  proc.waitForFinished(5000);
}

void BM_ServiceIdleMemory(benchmark::State& state) {
  QTemporaryDir dir;
  const QString db = dir.filePath(QStringLiteral("integ.db"));
  kptest::SqliteIntegracao(db);
  kptest::TConfigIni ini;
  ini.Banco(QStringLiteral("SQLITE"), db);
  // The short run does not wait out the login delay and the first cycle's interval.
  if (ShortRun()) ini.Set("Servico", "AtrasoLoginMs", 0).Set("Servico", "IntervaloEnvioMs", 300);
  ini.Set("WhatsApp", "Modo", "SANDBOX").Write(dir.filePath(QStringLiteral("Config.ini")));
  const int settleMs = ShortOr(12000, 1500);

  TMemory service, floor;
  for (auto _ : state) {
    QProcess svc, bare;
    QByteArray out;
    if (!StartAndWait(svc, QStringLiteral(KP_SERVICE_EXE), {QStringLiteral("--dir"), dir.path()},
                      QStringLiteral("WhatsApp autenticado"), settleMs, out)) {
      state.SkipWithError("the service did not log in");
      Stop(svc);
      break;
    }
    // Idle means connected to its table and without errors: a service whose data source
    // failed would be measured without what it should hold.
    if (!out.contains("Conexão OK! Sistema operacional.") || out.contains("[ERRO]")) {
      state.SkipWithError(("the service is not idle and well:\n" + out).constData());
      Stop(svc);
      break;
    }
    service = MemoryOf(svc.processId());
    Stop(svc);
    if (service.RssMb <= 0 || service.PrivateMb <= 0) {
      state.SkipWithError("the service's memory could not be read from /proc");
      break;
    }
    if (!StartAndWait(bare, QStringLiteral(KP_FLOOR_EXE), {db}, QStringLiteral("pronto"), 1000,
                      out)) {
      state.SkipWithError("the floor program did not start");
      Stop(bare);
      break;
    }
    floor = MemoryOf(bare.processId());
    Stop(bare);
    if (floor.RssMb <= 0 || floor.PrivateMb <= 0) {
      state.SkipWithError("the floor program's memory could not be read from /proc");
      break;
    }
  }
  if (state.error_occurred()) return;
  state.counters["service_rss_mb"] = service.RssMb;
  state.counters["service_private_mb"] = service.PrivateMb;
  state.counters["floor_rss_mb"] = floor.RssMb;
  state.counters["floor_private_mb"] = floor.PrivateMb;
  state.counters["rss_ratio"] = service.RssMb / floor.RssMb;
  state.counters["private_ratio"] = service.PrivateMb / floor.PrivateMb;
  state.counters["service_maps_qt_gui"] = service.MapsQtGui ? 1 : 0;
}
BENCHMARK(BM_ServiceIdleMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

KP_BENCHMARK_MAIN()
