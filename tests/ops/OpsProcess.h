#pragma once
// kroparvolta-service on a fresh application folder, with an environment of the test's
// choosing (systemd's variables, JOURNAL_STREAM).

#include <gtest/gtest.h>

#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <chrono>

#include "support/ServiceProcess.h"

namespace kptest {

// The service on a fresh application folder, with an environment of the test's choosing.
class OpsProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
  // Banco: the [Banco] lines; Extra: keys appended after [WhatsApp] Modo (further sections too).
  void WriteConfig(const QString& Banco, const QString& Modo = QStringLiteral("SANDBOX"),
                   const QString& Extra = QString()) {
    TConfigIni().Raw(Banco).Account(Modo).Raw(Extra).WriteIn(folder);
  }
  void Start() {
    svc.Proc.setProcessEnvironment(env);
    svc.Start();
  }
  bool AwaitOutput(const QString& Text, int Seconds = 90) { return svc.AwaitOutput(Text, Seconds); }
  int Terminate() { return svc.Terminate(); }
  // Reads what the service printed so far, waiting a little for more.
  void Pump() { svc.Pump(); }
  // Reads what the service prints for Span of its time: a check that something does not
  // happen again must see several of the cycles and ticks in which it could.
  void PumpFor(std::chrono::milliseconds Span) {
    const auto until = std::chrono::steady_clock::now() + Span;
    while (std::chrono::steady_clock::now() < until) Pump();
  }

  QTemporaryDir tmp;
  QString folder = tmp.path() + QLatin1Char('/');
  TServiceRun svc{folder};
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
};

}  // namespace kptest
