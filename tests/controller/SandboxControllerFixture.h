#pragma once
// The controller wired to the sandbox account as the window does it, with a Config.ini of
// the test's own and what the sandbox recorded as sent. Shared by the scenario and fault
// tests.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "app/Controller.Main.h"
#include "support/Outbox.h"
#include "support/Support.h"
#include "whatsapp/engine/InjectFactory.h"

namespace kptest {

inline QString Address(const QString& digits) { return digits + QStringLiteral("@c.us"); }

// The component's six events straight to the controller, on the component's thread (the
// programs' core hands them to its own thread first).
inline void WireComponent(TInject& inject, TMainController& controller) {
  TMainController* ctl = &controller;
  inject.OnConnected = [ctl](TInject* s) { ctl->HandleInjectConnected(s); };
  inject.OnDisconnected = [ctl](TInject* s) { ctl->HandleInjectDisconnected(s); };
  inject.OnDisconnectedBrute = [ctl](TInject* s) { ctl->HandleInjectDisconnectedBrute(s); };
  inject.OnGetStatus = [ctl](TInject* s) { ctl->HandleInjectGetStatus(s); };
  inject.OnGetMyNumber = [ctl](TInject* s) { ctl->HandleInjectGetMyNumber(s); };
  inject.OnGetQrCode = [ctl](TInject* s, const TResultQRCodeClass& q) {
    ctl->HandleInjectGetQrCode(s, q);
  };
}

class TSandboxControllerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    folder = tmp.path() + QLatin1Char('/');
  }
  void TearDown() override {
    // The component first: no event of its engine thread can reach a freed controller.
    inject.reset();
    c.reset();
  }
  // The sandbox account on bank; recusar: the address the sandbox refuses to send to (none
  // when empty).
  static TConfigIni Ini(const TBankConfig& bank, int cleanMode = 0, int maxRetries = 3,
                        bool add55 = true, const QString& recusar = QString()) {
    TConfigIni ini =
        TConfigIni::Dispatch(bank.DriverID, bank.Database, cleanMode, maxRetries, add55);
    ini.Banco(bank).Set("WhatsApp", "Modo", "SANDBOX");
    if (!recusar.isEmpty()) ini.Set("WhatsApp", "SandboxRecusar", recusar);
    return ini;
  }
  void WriteConfig(const TBankConfig& bank, int cleanMode = 0, int maxRetries = 3,
                   bool add55 = true, const QString& recusar = QString()) {
    Ini(bank, cleanMode, maxRetries, add55, recusar).WriteIn(folder);
  }
  // Builds the sandbox and the controller as the window does, and logs in; loginLine, when
  // given, is a console line to wait for before the log is cleared.
  void StartConnected(const QString& loginLine = QString()) {
    QString error;
    inject = CreateInject(folder, error);
    ASSERT_TRUE(inject) << error.toStdString();
    ASSERT_EQ(inject->EngineName(), "SANDBOX");
    ASSERT_TRUE(inject->StartMainProcess(error)) << error.toStdString();
    c = std::make_unique<TMainController>(inject.get(), folder, waiter);
    c->OnLog = log.Sink();
    WireComponent(*inject, *c);
    ASSERT_TRUE(c->TryConnectDB(error)) << error.toStdString();
    c->RequestWhatsAppAuth();
    ASSERT_TRUE(WaitUntil([&] { return c->IsWhatsAppAuthenticated() && !c->WhatsAppNumber().isEmpty(); }));
    // The number is stored before its log line is raised: wait for the line too, or it
    // could land among the first cycle's lines.
    const QString line =
        loginLine.isEmpty() ? QStringLiteral("I:WhatsApp autenticado: ") + c->WhatsAppNumber() : loginLine;
    ASSERT_TRUE(WaitUntil([&] { return log.Lines().contains(line); }));
    log.Take();
  }
  // One dispatch cycle on its worker, waited for up to cycleSeconds; returns its log lines.
  QStringList Cycle() {
    c->ProcessMessageQueue();
    EXPECT_TRUE(WaitUntil([&] { return !c->IsQueueProcessing(); }, cycleSeconds));
    return log.Take();
  }
  // What the sandbox recorded as sent.
  std::vector<QJsonObject> Sent() const { return SentRecords(folder); }

  QTemporaryDir tmp;
  QString folder;
  int cycleSeconds = 30;
  std::shared_ptr<TScriptedWaiter> waiter = std::make_shared<TScriptedWaiter>();
  std::unique_ptr<TInject> inject;
  std::unique_ptr<TMainController> c;
  TLogRecorder log;
};

}  // namespace kptest
