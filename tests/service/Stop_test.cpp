// A stop request while the data source hangs: a database server that takes the connection
// and never says a word. The connect runs off the event loop, so SIGTERM ends the service
// within 2 s with exit code 0, whatever the client library is waiting for.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <csignal>
#include <memory>
#include <thread>

#include "support/ConfigIni.h"
#include "support/ServiceProcess.h"

using namespace kptest;

namespace {

struct TSilentServer {
  const char* name;
  const char* driver;
};
void PrintTo(const TSilentServer& s, std::ostream* os) { *os << s.name; }

class SilentServer : public ::testing::TestWithParam<TSilentServer> {};

TEST_P(SilentServer, StopRequestEndsTheServiceWithinTwoSeconds) {
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString folder = dir.path() + QLatin1Char('/');
  TConfigIni::Service()
      .Set(QStringLiteral("Banco"), QStringLiteral("DriverID"), GetParam().driver)
      .Set(QStringLiteral("Banco"), QStringLiteral("Server"), "127.0.0.1")
      .Set(QStringLiteral("Banco"), QStringLiteral("Port"), int(listener.serverPort()))
      .Set(QStringLiteral("Banco"), QStringLiteral("Database"), "integracao")
      .Set(QStringLiteral("Banco"), QStringLiteral("User_Name"), "kp")
      .WriteIn(folder);

  TServiceRun run(folder);
  run.Start();
  ASSERT_TRUE(run.AwaitOutput(QStringLiteral("Testando conexão com a fonte de dados..."), 30))
      << run.Out.toStdString() << run.Err.toStdString();
  // Taken, and never answered.
  ASSERT_TRUE(listener.waitForNewConnection(10000));
  std::unique_ptr<QTcpSocket> held(listener.nextPendingConnection());
  ASSERT_TRUE(held);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  run.Pump();
  ASSERT_FALSE(run.Out.contains(QStringLiteral("Conexão OK"))) << run.Out.toStdString();

  QElapsedTimer clock;
  clock.start();
  ::kill(pid_t(run.Pid()), SIGTERM);
  const int rc = run.WaitExit(20);
  const qint64 took = clock.elapsed();
  EXPECT_EQ(rc, 0) << run.Out.toStdString() << run.Err.toStdString();
  EXPECT_LE(took, 2000) << run.Out.toStdString();
  EXPECT_TRUE(run.Out.contains(QStringLiteral("Encerrando aplicação..."))) << run.Out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Clients, SilentServer,
                         ::testing::Values(TSilentServer{"PostgreSQL", "PG"},
                                           TSilentServer{"MariaDB", "MYSQL"},
                                           TSilentServer{"Firebird", "FB"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
