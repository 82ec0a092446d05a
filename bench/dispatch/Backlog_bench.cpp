// A backlog of 10,000 pending SQLite rows with a 100 KB attachment each, against a table
// holding one such row, measured in the same run. For each table, one database cycle up to
// its first hand-over:
//  - "*_peak_over_idle_mb": the process's peak resident memory during the cycle over its
//    resident memory just before it (target for the backlog: at most 20 MB);
//  - "*_first_send_ms": from the start of the cycle to the first hand-over;
//  - "first_send_ratio": backlog over one row.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "BenchReporter.h"
#include "BenchSupport.h"
#include "data/Repository.Config.h"
#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "dispatch/Service.FileAttachment.h"
#include "dispatch/Service.MessageQueue.h"
#include "whatsapp/Service.WhatsApp.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kBacklogRows = ShortOr(10000, 200);
constexpr qsizetype kAttachmentBytes = 100 * 1024;

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when absent.
long StatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(key) + ':';
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

// Starts the peak resident memory (VmHWM) again from the current one.
bool ResetPeak() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
  return bool(refs);
}

// Ends the batch at the pause after the first hand-over, noting when that came.
class TStopAfterFirstSend : public TWaiter {
 public:
  bool Wait(std::chrono::milliseconds) override { return !Sent.load(); }
  void Stop() override {}
  bool Stopped() const override { return false; }
  std::atomic<bool> Sent{false};
  Clock::time_point At;
};

struct TTable {
  QTemporaryDir Dir;
  std::shared_ptr<TStopAfterFirstSend> Waiter = std::make_shared<TStopAfterFirstSend>();
  kpbench::TDispatchRig Rig;
  QString Name;

  TTable(const QString& name, int rows, const QString& base)
      : Dir(base + QStringLiteral("/kp-backlog-XXXXXX")),
        Rig(Dir.path(), Waiter, false),
        Name(name) {
    {
      QSqlDatabase db = Rig.Table->Db();
      QSqlQuery q(db);
      db.transaction();
      if (!q.prepare(QStringLiteral("INSERT INTO INTEGRACAO (DESTINO, TEXTO, NOME_ARQUIVO, "
                                    "ARQUIVO) VALUES (?, ?, ?, ?)")))
        std::abort();
      QByteArray boleto(kAttachmentBytes, '\0');
      for (int i = 0; i < rows; ++i) {
        // Each row its own bytes, as real boletos are.
        for (qsizetype k = 0; k < boleto.size(); k += 64) boleto[k] = char(i + k);
        q.addBindValue(QStringLiteral("1199%1").arg(1000000 + i));
        q.addBindValue(QStringLiteral("Segue seu boleto número %1").arg(i));
        q.addBindValue(QStringLiteral("boleto%1.pdf").arg(i));
        q.addBindValue(boleto);
        if (!q.exec()) std::abort();
      }
      db.commit();
    }
    // Closed, as the producer's connection would be: its cache is not ours to measure.
    Rig.Table.reset();
    Rig.Inject.OnSend = [w = Waiter.get()] {
      if (w->Sent.exchange(true)) return;
      w->At = Clock::now();
    };
  }

  static void Exec(QSqlQuery& q, const char* sql) {
    if (!q.exec(QString::fromLatin1(sql))) {
      std::fprintf(stderr, "%s\n", q.lastError().text().toLocal8Bit().constData());
      std::abort();
    }
  }

  struct TOutcome {
    double FirstSendMs = 0;
    double PeakOverIdleMb = 0;
    std::string Error;  // empty when the cycle sent and recorded its first row
  };

  // One cycle up to the first hand-over; the row it sent becomes pending again.
  TOutcome Run() {
    Waiter->Sent = false;
    const bool peakReset = ResetPeak();
    const long idle = StatusKb("VmRSS");
    const auto t0 = Clock::now();
    Rig.Queue->ProcessQueueHere();
    const long peak = peakReset ? StatusKb("VmHWM") : -1;
    TOutcome r;
    if (!Waiter->Sent) {
      r.Error = Name.toStdString() + ": the cycle handed nothing over";
      return r;
    }
    r.FirstSendMs = std::chrono::duration<double, std::milli>(Waiter->At - t0).count();
    r.PeakOverIdleMb = peak < 0 ? -1 : double(peak - idle) / 1024.0;
    int recorded = 0;
    Rig.Conn.Run([&recorded](QSqlDatabase& db) {
      QSqlQuery q(db);
      Exec(q, "UPDATE INTEGRACAO SET STATUS = 0, TENTATIVAS = 0 WHERE STATUS <> 0");
      recorded = q.numRowsAffected();
    });
    // The cycle handed the row over and recorded it: a cycle that failed on the way is no
    // measure of the first send.
    if (recorded != 1)
      r.Error = Name.toStdString() + ": " + std::to_string(recorded) +
                " rows recorded as sent, expected 1";
    return r;
  }
};

// Memory-backed when the machine has it: the backlog is a gigabyte.
QString BenchFolder() {
  return QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
}

void BM_FirstSendBacklogVsOneRow(benchmark::State& state) {
  TTable backlog(QStringLiteral("backlog"), kBacklogRows, BenchFolder());
  TTable single(QStringLiteral("single"), 1, BenchFolder());
  double backlogMs = 0, singleMs = 0, backlogPeak = 0, singlePeak = 0;
  bool backlogFirst = true;
  for (auto _ : state) {
    // Alternate the order, so that a drift in the machine's load hits both sides alike.
    TTable::TOutcome b, s;
    if (backlogFirst) {
      b = backlog.Run();
      s = single.Run();
    } else {
      s = single.Run();
      b = backlog.Run();
    }
    backlogFirst = !backlogFirst;
    if (!b.Error.empty() || !s.Error.empty()) {
      state.SkipWithError((b.Error.empty() ? s.Error : b.Error).c_str());
      break;
    }
    backlogMs += b.FirstSendMs;
    singleMs += s.FirstSendMs;
    backlogPeak = std::max(backlogPeak, b.PeakOverIdleMb);
    singlePeak = std::max(singlePeak, s.PeakOverIdleMb);
  }
  if (state.error_occurred()) return;
  const double n = double(state.iterations());
  state.counters["backlog_first_send_ms"] = backlogMs / n;
  state.counters["one_row_first_send_ms"] = singleMs / n;
  state.counters["first_send_ratio"] = backlogMs / singleMs;
  state.counters["backlog_peak_over_idle_mb"] = backlogPeak;
  state.counters["one_row_peak_over_idle_mb"] = singlePeak;
  state.counters["idle_rss_mb"] = double(StatusKb("VmRSS")) / 1024.0;
}
BENCHMARK(BM_FirstSendBacklogVsOneRow)->Unit(benchmark::kMillisecond)->Iterations(ShortOr(6, 2));

}  // namespace

KP_BENCHMARK_MAIN()
