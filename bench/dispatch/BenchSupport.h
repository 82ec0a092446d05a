#pragma once
// Stand-ins shared by the dispatch benchmarks: a waiter that never waits and a component
// that takes every message at once.

#include <benchmark/benchmark.h>

#include <functional>

#include "dispatch/Waiter.h"
#include "whatsapp/Inject.h"

namespace kpbench {

class TNoWait : public TWaiter {
 public:
  bool Wait(std::chrono::milliseconds) override { return true; }
  void Stop() override {}
  bool Stopped() const override { return false; }
};

class TNullInject : public TInject {
 public:
  TStatusType Status() const override { return Server_Connected; }
  bool Authenticated() const override { return true; }
  QString MyNumber() const override { return {}; }
  void SetFormQrCodeType(TFormQrCodeType) override {}
  void FormQrCodeStart(bool) override {}
  void SetFormQrCodeShowing(bool) override {}
  void Logtout() override {}
  QString Send(const QString&, const QString& m, const QString&) override {
    benchmark::DoNotOptimize(m.size());
    if (OnSend) OnSend();
    return {};
  }
  QString SendFile(const QString&, const QString&, const QString&) override {
    if (OnSend) OnSend();
    return {};
  }
  void GetMe() override {}
  bool StartMainProcess(QString&) override { return true; }
  QString EngineName() const override { return QStringLiteral("NULL"); }

  std::function<void()> OnSend;  // runs inside every hand-over
};

}  // namespace kpbench
