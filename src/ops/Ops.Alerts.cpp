/*
 * Runs the operator's alert program as a child process and watches it from the event loop. Fire
 * builds the environment, starts the program with a single-shot time limit, and wires the
 * process's signals to log its output, a timeout, a bad exit or a failed start. Each process is a
 * child of the runner until it ends and deletes itself later, so the destructor finds the ones
 * still running and stops them. TOutageAlarm::Update keeps when the current outage began and
 * whether it has already fired.
 */
#include "Ops.Alerts.h"

#include <QDateTime>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include "platform/Platform.Process.h"

namespace {

// What the alert started (a mailer that hangs) is stopped with it.
void StopGroup(QProcess* P) { platform::KillChildTogether(*P); }

}  // namespace

// A limit under one second is raised to one: 0 or a negative number gives 1000 ms, so the timer
// never fires at once.
TAlertRunner::TAlertRunner(const QString& Program, int TimeLimitSeconds, const QString& AppFolder,
                           std::function<void(const QString&, bool)> Log)
    : FProgram(Program),
      FTimeLimitMs(std::max(TimeLimitSeconds, 1) * 1000),
      FAppFolder(AppFolder),
      FLog(std::move(Log)) {}

TAlertRunner::~TAlertRunner() {
  // An alert still running when the service stops is ended with it.
  for (QProcess* p : findChildren<QProcess*>()) {
    // Disconnected first, so the finished and error handlers, which log and call deleteLater, do
    // not run on a runner being destroyed.
    p->disconnect(this);
    StopGroup(p);
    p->waitForFinished(2000);
  }
}

void TAlertRunner::Fire(const QString& Evento, const QString& Mensagem, const TData& Data) {
  if (FProgram.isEmpty()) return;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("KP_ALERTA_EVENTO"), Evento);
  env.insert(QStringLiteral("KP_ALERTA_MENSAGEM"), Mensagem);
  // Local time in ISO form with its UTC offset written out.
  env.insert(QStringLiteral("KP_ALERTA_QUANDO"),
             QDateTime::currentDateTime()
                 .toOffsetFromUtc(QDateTime::currentDateTime().offsetFromUtc())
                 .toString(Qt::ISODate));
  env.insert(QStringLiteral("KP_ALERTA_PASTA"), FAppFolder);
  // Each key gets the prefix, so a key X becomes KP_ALERTA_X; a key such as EVENTO replaces the
  // value set above.
  for (const auto& [name, value] : Data) env.insert(QStringLiteral("KP_ALERTA_") + name, value);

  // Parented to the runner so the destructor's findChildren reaches any process still running.
  auto* proc = new QProcess(this);  // owned by the runner until it ends
  proc->setProgram(FProgram);
  proc->setArguments({Evento});
  proc->setProcessEnvironment(env);
  proc->setProcessChannelMode(QProcess::MergedChannels);
  proc->setStandardInputFile(QProcess::nullDevice());
  platform::KeepChildTogether(*proc);
  // The timer is a child of the process and goes when the process is deleted.
  auto* limit = new QTimer(proc);
  limit->setSingleShot(true);
  const QString tag = QStringLiteral("Alerta %1: ").arg(Evento);

  // Logs only whole lines while output keeps coming; with all set, as at the end, it also takes a
  // last line without a line break. Lines empty after trimming are dropped.
  auto flush = [this, proc, tag](bool all) {
    while (proc->canReadLine() || (all && proc->bytesAvailable() > 0)) {
      const QString line =
          QString::fromUtf8(proc->canReadLine() ? proc->readLine() : proc->readAll()).trimmed();
      if (!line.isEmpty()) FLog(tag + line, false);
    }
  };
  connect(proc, &QProcess::readyRead, this, [flush] { flush(false); });
  connect(limit, &QTimer::timeout, this, [this, proc, tag] {
    FLog(tag + QStringLiteral("interrompido após %1 s sem terminar.").arg(FTimeLimitMs / 1000),
         true);
    StopGroup(proc);
  });
  connect(proc, &QProcess::finished, this,
          [this, proc, tag, flush, limit](int code, QProcess::ExitStatus status) {
            flush(true);
            // The single-shot timer is no longer active once it has fired, so an inactive timer
            // here means the time limit stopped the process; its own line was logged then, and the
            // abnormal-exit line is skipped.
            const bool timedOut = !limit->isActive();
            limit->stop();
            if (status == QProcess::NormalExit && code != 0)
              FLog(tag + QStringLiteral("o comando terminou com código %1.").arg(code), true);
            else if (status != QProcess::NormalExit && !timedOut)
              FLog(tag + QStringLiteral("o comando terminou de forma anormal."), true);
            // Deleted later because this runs inside the process's own signal.
            proc->deleteLater();
          });
  connect(proc, &QProcess::errorOccurred, this, [this, proc, tag](QProcess::ProcessError e) {
    // Other errors also end in finished, which handles them; after a failed start finished does
    // not come, so the process is deleted here.
    if (e != QProcess::FailedToStart) return;
    FLog(
        tag + QStringLiteral("não foi possível executar %1: %2").arg(FProgram, proc->errorString()),
        true);
    proc->deleteLater();
  });
  limit->start(FTimeLimitMs);
  proc->start();
}

// Example with a 30 s limit: down first seen at 1000 ms; at 30999 ms 29999 < 30000 gives false; at
// 31000 ms it fires once. Later calls return false until an up call resets both fields.
bool TOutageAlarm::Update(bool Down, int64_t NowMs) {
  if (!Down) {
    FDownSince = -1;
    FFired = false;
    return false;
  }
  if (FDownSince < 0) FDownSince = NowMs;
  if (FFired || NowMs - FDownSince < FLimitMs) return false;
  FFired = true;
  return true;
}
