#pragma once
// kroparvolta-service run as a process on one application folder, as an operator runs it.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <csignal>

#include "dispatch/TestSupport.h"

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

  void Start(QStringList Args = {}) {
    Out.clear();
    Err.clear();
    if (Args.isEmpty()) Args = {QStringLiteral("--dir"), FFolder};
    Proc.setProgram(QStringLiteral(KP_SERVICE_EXE));
    Proc.setArguments(Args);
    Proc.setProcessChannelMode(QProcess::SeparateChannels);
    Proc.start();
    ASSERT_TRUE(Proc.waitForStarted(10000));
  }
  // Waits (bounded) for Text on standard output; false when the process ended first.
  bool AwaitOutput(const QString& Text, int Seconds = 90) {
    return WaitUntil(
               [&] {
                 Proc.waitForReadyRead(20);
                 Drain();
                 return Out.contains(Text) || Proc.state() == QProcess::NotRunning;
               },
               Seconds) &&
           Out.contains(Text);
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

  QProcess Proc;
  QString Out, Err;

 private:
  void Drain() {
    Out += QString::fromUtf8(Proc.readAllStandardOutput());
    Err += QString::fromUtf8(Proc.readAllStandardError());
  }
  QString FFolder;
};

// Config.ini for the sandbox account with a one-second pause; Banco holds the [Banco] lines.
inline void WriteServiceConfig(const QString& Folder, const QString& Banco,
                               const QString& Modo = QStringLiteral("SANDBOX")) {
  QFile f(Folder + QStringLiteral("Config.ini"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write((Banco + QStringLiteral("[Config]\nMinDelaySec=1\nMaxDelaySec=1\n[WhatsApp]\nModo=") +
           Modo + QLatin1Char('\n'))
              .toUtf8());
}

// A SQLite INTEGRACAO in Folder with one row per text, and the Config.ini that uses it.
inline void PrepareSqliteFolder(const QString& Folder, const QStringList& Texts) {
  const QString dbPath = Folder + QStringLiteral("integracao.db");
  {
    TTestDb db(QStringLiteral("QSQLITE"));
    db.Db().setDatabaseName(dbPath);
    ASSERT_TRUE(db.Db().open());
    db.Exec(QString::fromLatin1(kCreateIntegracaoSqlite));
    for (const QString& t : Texts) db.Insert(QStringLiteral("11 99999-8888"), t);
  }
  WriteServiceConfig(
      Folder, QStringLiteral("[Banco]\nDriverID=SQLITE\nDatabase=") + dbPath + QLatin1Char('\n'));
}

// The sandbox's outbox: one JSON line per message handed over.
inline QList<QByteArray> SentLines(const QString& Folder) {
  QFile f(Folder + QStringLiteral("sandbox/enviadas.jsonl"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  QList<QByteArray> lines = f.readAll().split('\n');
  lines.removeAll(QByteArray());
  return lines;
}

}  // namespace kptest
