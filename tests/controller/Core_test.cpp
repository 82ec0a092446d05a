// The core as both programs use it: it owns the component, takes its events on its own
// thread, and runs the dispatch and login timers from what the session does.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <thread>

#include "app/Controller.Main.h"
#include "support/FakeInject.h"
#include "support/Wait.h"

using kptest::TFakeInject;

namespace {

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
  std::unique_ptr<TMainController> Make(TCoreTimers Timers) {
    auto inject = std::make_unique<TFakeInject>(false);
    fake = inject.get();
    auto c = std::make_unique<TMainController>(std::move(inject), tmp.path(), Timers);
    c->OnStatusChanged = [this](TWhatsAppStatus, const QString& Descricao) {
      statuses << Descricao;
      if (QThread::currentThread() != app.thread()) ++foreignThread;
    };
    c->OnLog = [this](const QString& Msg, bool) { lines << Msg; };
    return c;
  }

  int argc = 1;
  char name[5] = "test";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
  QTemporaryDir tmp;
  TFakeInject* fake = nullptr;
  QStringList statuses;
  QStringList lines;
  int foreignThread = 0;
};

// Raised all at once on the component's thread, each report is handled with the state it was
// raised with, in order, on the core's thread: one login is told connected once.
TEST_F(CoreTest, ComponentReportsArriveOnTheCoreThreadWithTheirOwnState) {
  TCoreTimers timers;
  timers.DispatchMs = 3600 * 1000;
  auto c = Make(timers);
  std::thread([&] {
    fake->RaiseStatus(Inject_Initializing, false);
    fake->RaiseStatus(Inject_Initialized, false);
    fake->RaiseStatus(Server_Connected, true);
  }).join();
  EXPECT_TRUE(statuses.isEmpty());  // nothing ran on the component's thread
  ASSERT_TRUE(kptest::WaitUntil([&] { return statuses.size() == 3; }, 50));
  EXPECT_EQ(statuses, (QStringList{"Inicializando...", "Inicializado", "ONLINE"}));
  EXPECT_EQ(foreignThread, 0);
  EXPECT_TRUE(c->IsWhatsAppAuthenticated());
  EXPECT_TRUE(c->DispatchTimer().isActive());
}

// The service's core asks for a new login after a lost session; the window's does not.
TEST_F(CoreTest, ALostSessionStopsTheDispatchAndAsksAgainOnlyWhenSetTo) {
  for (const bool again : {true, false}) {
    SCOPED_TRACE(again);
    TCoreTimers timers;
    timers.LoginDelayMs = 0;
    timers.LoginAfterLoss = again;
    auto c = Make(timers);
    std::thread([&] { fake->RaiseStatus(Server_Connected, true); }).join();
    ASSERT_TRUE(kptest::WaitUntil([&] { return c->DispatchTimer().isActive(); }, 50));
    std::thread([&] { fake->OnDisconnected(fake); }).join();
    ASSERT_TRUE(kptest::WaitUntil([&] { return !c->DispatchTimer().isActive(); }, 50));
    fake->AuthenticatedValue = false;
    (void)kptest::WaitUntil([&] { return fake->QrStarts > 0; }, 5);
    EXPECT_EQ(fake->QrStarts, again ? 1 : 0);
    EXPECT_EQ(lines.count("Solicitando QR Code..."), again ? 1 : 0);
    c.reset();
    lines.clear();
  }
}

// Once the program ends, no tick comes any more, even while WhatsApp stays connected.
TEST_F(CoreTest, NoTickAfterTheTimersStop) {
  TCoreTimers timers;
  timers.DispatchMs = 10;
  auto c = Make(timers);
  int ticks = 0;
  c->OnDispatchTick = [&] { ++ticks; };
  std::thread([&] { fake->RaiseStatus(Server_Connected, true); }).join();
  ASSERT_TRUE(kptest::WaitUntil([&] { return ticks > 0; }, 50));
  c->StopTimers();
  const int seen = ticks;
  (void)kptest::WaitUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(c->DispatchTimer().isActive());
  EXPECT_EQ(ticks, seen);
}

}  // namespace
