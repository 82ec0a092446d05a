#include "Notifications.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDir>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <mutex>

#include "GuiFixture.h"
#include "View.FrmMain.h"
#include "support/Ci.h"

namespace {

// The desktop's notification service as freedesktop.org's Desktop Notifications define its
// Notify call; records what it is asked to show.
class TFakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  QStringList Shown() {
    std::lock_guard lock(FMutex);
    return FShown;
  }

 public slots:
  uint Notify(const QString& AppName, uint, const QString&, const QString& Summary,
              const QString& Body, const QStringList&, const QVariantMap&, int) {
    std::lock_guard lock(FMutex);
    FShown << AppName + " | " + Summary + " | " + Body;
    return uint(FShown.size());
  }

 private:
  std::mutex FMutex;
  QStringList FShown;
};

class NotificationsTest : public TGuiTest {
 protected:
  void SetUp() override {
    TGuiTest::SetUp();
    FBus.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address"});
    if (!FBus.waitForStarted(10000) || !FBus.waitForReadyRead(10000))
      return kptest::Missing("dbus-daemon não pôde ser iniciado");
    FAddress = QString::fromUtf8(FBus.readLine()).trimmed();
    ASSERT_FALSE(FAddress.isEmpty());
  }
  void TearDown() override {
    if (FServiceThread.isRunning()) {
      FServiceThread.quit();
      FServiceThread.wait();
    }
    FBus.kill();
    FBus.waitForFinished();
    TGuiTest::TearDown();
  }

  // The service answers on a thread of its own: the notice is sent with a blocking call.
  void StartService() {
    FService.moveToThread(&FServiceThread);
    FServiceThread.start();
    QDBusConnection c = QDBusConnection::connectToBus(FAddress, "servico-notificacoes");
    ASSERT_TRUE(c.isConnected()) << c.lastError().message().toStdString();
    ASSERT_TRUE(c.registerObject("/org/freedesktop/Notifications", &FService,
                                 QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(c.registerService("org.freedesktop.Notifications"));
  }

  QProcess FBus;
  QString FAddress;
  QThread FServiceThread;
  TFakeNotifications FService;
};

// One process: the session bus of the program is the private one from the first call on.
TEST_F(NotificationsTest, TheBalloonGoesThroughTheDesktopsNotificationsWhenThereAreAny) {
  qputenv("DBUS_SESSION_BUS_ADDRESS", FAddress.toUtf8());
  EXPECT_FALSE(NotifyDesktop("KroParvolta", "título", "sem serviço"));  // a bus without the service

  StartService();
  QDir().mkpath(Folder() + "msgs");
  WriteSettings(Bank("INI", Folder() + "msgs/"));
  TFakeBoxes boxes;
  TFrmMainOptions o;
  o.Boxes = &boxes;
  o.TrayAvailable = [] { return true; };
  o.LoginDelayMs = 3600 * 1000;
  TFrmMain w(std::make_unique<TFakeInject>(kAtStart), o);
  w.show();
  w.btnMinimizarClick();
  EXPECT_EQ(FService.Shown(),
            QStringList{
                "KroParvolta - Kroventaria | KroParvolta | KroParvolta rodando em segundo plano."});
  EXPECT_TRUE(w.TrayIcon1->isVisible());
  EXPECT_FALSE(w.isVisible());
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace

#include "Notifications_test.moc"
