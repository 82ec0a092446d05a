#pragma once
// kroparvolta-service run as a process on one application folder, as an operator runs it:
// the one harness of the tests that start the real program.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <csignal>
#include <functional>
#include <memory>
#include <vector>

#include "support/ConfigIni.h"
#include "support/Integracao.h"
#include "support/Outbox.h"
#include "support/Wait.h"

namespace kptest {

class TServiceRun {
 public:
  explicit TServiceRun(QString Folder) : FFolder(std::move(Folder)) {}
  ~TServiceRun() {
    if (Proc.state() != QProcess::NotRunning) {
      Proc.kill();
      Proc.waitForFinished(10000);
    }
  }

  // Args: "--dir <folder>" when empty.
  void Start(QStringList Args = {}) {
    Out.clear();
    Err.clear();
    if (Args.isEmpty()) Args = {QStringLiteral("--dir"), FFolder};
    Proc.setProgram(Program);
    Proc.setArguments(Args);
    Proc.setProcessChannelMode(Merged ? QProcess::MergedChannels : QProcess::SeparateChannels);
    Proc.start();
    ASSERT_TRUE(Proc.waitForStarted(10000)) << Program.toStdString();
  }
  // Polls the output until Done holds (bounded); false when the process ended first.
  bool Await(const std::function<bool()>& Done, int Seconds = 90) {
    return WaitUntil(
               [&] {
                 Proc.waitForReadyRead(20);
                 Drain();
                 return Done() || Proc.state() == QProcess::NotRunning;
               },
               Seconds) &&
           Done();
  }
  // Waits (bounded) for Text on standard output, Times times.
  bool AwaitOutput(const QString& Text, int Seconds = 90, int Times = 1) {
    return Await([&] { return Out.count(Text) >= Times; }, Seconds);
  }
  // Reads what the service printed so far, waiting a little for more.
  void Pump() {
    Proc.waitForReadyRead(50);
    Drain();
  }
  // Waits for the end; the exit code, or -1 for a crash.
  int WaitExit(int Seconds = 60) {
    if (Proc.state() != QProcess::NotRunning) {
      EXPECT_TRUE(Proc.waitForFinished(Seconds * 1000));
    }
    Drain();
    return Proc.exitStatus() == QProcess::NormalExit ? Proc.exitCode() : -1;
  }
  int Terminate() {
    ::kill(pid_t(Proc.processId()), SIGTERM);
    return WaitExit();
  }
  void Kill() {
    ::kill(pid_t(Proc.processId()), SIGKILL);
    EXPECT_EQ(WaitExit(10), -1);
  }
  // Polls without an event loop: true once the process has ended.
  bool Ended() { return Proc.state() == QProcess::NotRunning || Proc.waitForFinished(20); }
  qint64 Pid() const { return Proc.processId(); }

#ifdef KP_SERVICE_EXE
  QString Program = QStringLiteral(KP_SERVICE_EXE);
#else
  QString Program;
#endif
  // Standard error in Out too.
  bool Merged = false;
  QProcess Proc;
  QString Out, Err;

 private:
  void Drain() {
    Out += QString::fromUtf8(Proc.readAllStandardOutput());
    Err += QString::fromUtf8(Proc.readAllStandardError());
  }
  QString FFolder;
};

// Waits for Done while reading what every running process writes: a full pipe would block
// its console.
inline bool AwaitAll(const std::vector<std::unique_ptr<TServiceRun>>& Runs,
                     const std::function<bool()>& Done, int Seconds) {
  return WaitUntil(
      [&] {
        for (const auto& r : Runs)
          if (r->Proc.state() != QProcess::NotRunning) r->AwaitOutput(QString(), 0);
        return Done();
      },
      Seconds);
}

// A SQLite INTEGRACAO in Folder with one row per text, and the Config.ini of the sandbox
// account that uses it.
inline void PrepareSqliteFolder(const QString& Folder, const QStringList& Texts) {
  const QString dbPath = Folder + QStringLiteral("integracao.db");
  {
    auto db = SqliteIntegracao(dbPath);
    for (const QString& t : Texts) db->Insert(QStringLiteral("11 99999-8888"), t);
  }
  TConfigIni::Service().Banco(QStringLiteral("SQLITE"), dbPath).WriteIn(Folder);
}

}  // namespace kptest
