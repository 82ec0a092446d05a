#pragma once
// Runs kroparvolta-service as a process, as an operator (or systemd) would.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>

#include "dispatch/TestSupport.h"

namespace kptest {

class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    folder = tmp.path() + QLatin1Char('/');
  }
  void TearDown() override {
    if (proc.state() != QProcess::NotRunning) {
      proc.kill();
      proc.waitForFinished(10000);
    }
  }
  // extra: further sections or keys, appended after [WhatsApp].
  void WriteConfig(const QString& banco, const QString& modo = QStringLiteral("SANDBOX"),
                   const QString& extra = QString()) {
    QFile f(folder + QStringLiteral("Config.ini"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write((banco + QStringLiteral("[Config]\nMinDelaySec=1\nMaxDelaySec=1\n[WhatsApp]\nModo=") +
             modo + QLatin1Char('\n') + extra)
                .toUtf8());
  }
  void Start() {
    proc.setProgram(QStringLiteral(KP_SERVICE_EXE));
    proc.setArguments({QStringLiteral("--dir"), tmp.path()});
    proc.setProcessChannelMode(QProcess::SeparateChannels);
    proc.setProcessEnvironment(env);
    proc.start();
    ASSERT_TRUE(proc.waitForStarted(10000));
  }
  // Output read so far; waits (bounded) for a text to appear.
  bool AwaitOutput(const QString& text, int seconds = 90) {
    return WaitUntil(
               [&] {
                 proc.waitForReadyRead(100);
                 out += QString::fromUtf8(proc.readAllStandardOutput());
                 return out.contains(text) || proc.state() == QProcess::NotRunning;
               },
               seconds) &&
           out.contains(text);
  }
  int Terminate() {
    kill(pid_t(proc.processId()), SIGTERM);
    EXPECT_TRUE(proc.waitForFinished(60000));
    out += QString::fromUtf8(proc.readAllStandardOutput());
    return proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
  }
  QStringList Lines() { return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

  QTemporaryDir tmp;
  QString folder;
  QProcess proc;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  QString out;
};

}  // namespace kptest
