// What the browser behind the WEB engine costs: kroparvolta-service logged in on the fake
// WhatsApp Web (127.0.0.1), with each installed browser. For the service and every process
// under it: their number, the proportional set size (PSS: shared pages split among the
// processes that share them) 20 s after login, the CPU time they take idle, per minute, and
// the PSS again after 100 sends. Ratios are to Chromium launched with no flags of ours (only
// what the engine cannot run without), measured in the same run. Fails when the engine did
// not connect or a row was not sent.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "BenchReporter.h"
#include "ServiceRig.h"

namespace {

using namespace benchweb;

struct TTree {
  int Processes = 0;
  double PssMb = 0;
  double CpuSeconds = 0;  // user and system, of the processes alive now
};

// The service and every process under it.
TTree TreeOf(qint64 Root) {
  std::map<qint64, qint64> parent;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool isPid = false;
    const qint64 pid = entry.toLongLong(&isPid);
    if (!isPid) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = stat.readAll();
    // After the command's name, in parentheses: state, then the parent's pid.
    const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (f.size() > 1) parent[pid] = f[1].toLongLong();
  }
  const double tick = double(sysconf(_SC_CLK_TCK));
  TTree tree;
  for (const auto& [pid, ppid] : parent) {
    qint64 p = pid;
    while (p > 1 && p != Root) {
      auto it = parent.find(p);
      p = it == parent.end() ? 0 : it->second;
    }
    if (p != Root) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double pss = ProcKb(pid, "smaps_rollup", "Pss");
    if (pss < 0 || f.size() < 13) continue;
    ++tree.Processes;
    tree.PssMb += pss / 1024.0;
    tree.CpuSeconds += (f[11].toDouble() + f[12].toDouble()) / tick;  // utime, stime
  }
  return tree;
}

struct TConfig {
  const char* Name;
  const char* Browser;  // a name on the PATH; "plain": Chromium without our flags
};
constexpr TConfig kConfigs[] = {
    {"chromium_plain", "plain"},
    {"chromium", "chromium"},
    {"headless_shell", "chromium-headless-shell"},
};

// Chromium given only what the engine cannot run without: the others are our flags.
QString PlainChromium(const QTemporaryDir& Dir) {
  const QString path = Dir.filePath(QStringLiteral("chromium-plain"));
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return {};
  f.write(
      "#!/bin/bash\n"
      "args=()\n"
      "for a in \"$@\"; do\n"
      "  case \"$a\" in\n"
      "    --headless*|--user-data-dir=*|--remote-debugging-pipe|--no-sandbox|--version|"
      "about:blank) args+=(\"$a\");;\n"
      "  esac\n"
      "done\n"
      "exec chromium \"${args[@]}\"\n");
  f.close();
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

std::map<std::string, std::map<std::string, double>> gFigures;

void BM_BrowserTree(benchmark::State& state) {
  const TConfig& c = kConfigs[state.range(0)];
  state.SetLabel(c.Name);
  QTemporaryDir dir;
  QString browser = QString::fromLatin1(c.Browser);
  if (browser == QStringLiteral("plain")) {
    if (QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty()) {
      state.SkipWithError("chromium is not installed");
      return;
    }
    browser = PlainChromium(dir);
  }
  TTree idle, afterSends;
  double cpuPerMinute = -1;
  for (auto _ : state) {
    TServiceRig rig(browser, [](TConfigIni& ini) { ini.Set("Config", "PausaMs", "50"); });
    if (!rig.Error.isEmpty()) {
      state.SkipWithError(rig.Error.toStdString().c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(ShortOr(20, 2)));
    idle = TreeOf(rig.Pid());
    // The service and its browser, or the figures are not the browser's.
    if (idle.Processes < 2 || idle.PssMb <= 0) {
      state.SkipWithError("no browser process under the service");
      return;
    }
    const int idleSeconds = ShortOr(30, 2);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    cpuPerMinute = (TreeOf(rig.Pid()).CpuSeconds - idle.CpuSeconds) * 60.0 / idleSeconds;
    const int rows = ShortOr(100, 5);
    const qsizetype sentBefore = rig.Svc->Out.count(QStringLiteral("Mensagem enviada"));
    const qsizetype pageBefore = rig.Server->Sent().size();
    for (int i = 0; i < rows; ++i)
      rig.Db->Insert(QStringLiteral("11 97777-5555"), QStringLiteral("mensagem %1").arg(i));
    if (!rig.Svc->AwaitOutput(QStringLiteral("Mensagem enviada"), 600, int(sentBefore) + rows) ||
        rig.Server->Sent().size() != pageBefore + rows) {
      state.SkipWithError(
          (QString::number(rows) + " rows were not sent once each:\n" + rig.Svc->Out)
              .toStdString()
              .c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(ShortOr(5, 1)));
    afterSends = TreeOf(rig.Pid());
  }
  auto& fig = gFigures[c.Name];
  fig["processes"] = idle.Processes;
  fig["pss_mb"] = idle.PssMb;
  fig["idle_cpu_s_per_min"] = cpuPerMinute;
  fig["pss_after_100_sends_mb"] = afterSends.PssMb;
  for (const auto& [k, v] : fig) state.counters[k] = v;
}
BENCHMARK(BM_BrowserTree)
    ->DenseRange(0, int(std::size(kConfigs)) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // gFigures holds only configurations that did not fail.
  return RunBenchmarks(argc, argv, [](const TFailureReporter&) {
    const auto base = gFigures.find("chromium_plain");
    for (const auto& [name, fig] : gFigures) {
      if (base == gFigures.end() || name == base->first) continue;
      for (const char* k : {"pss_mb", "pss_after_100_sends_mb", "idle_cpu_s_per_min"}) {
        const double b = base->second.at(k);
        if (b > 0) std::printf("%s / chromium_plain, %s: %.2f\n", name.c_str(), k, fig.at(k) / b);
      }
    }
    std::printf("goal: pss_mb <= 300 with chromium, <= 200 with headless_shell\n");
  });
}
