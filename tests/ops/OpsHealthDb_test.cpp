// /health follows the database server: 503 while PostgreSQL is stopped, 200 once it is
// back, without restarting the service. The server is the one of
// scripts/start-test-databases, stopped and started with its command (KP_TEST_PG_CTL).

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <cstdlib>

#include "ops/OpsProcess.h"
#include "ops/OpsSupport.h"

using namespace kptest;

namespace {

int PgCtl(const char* what) { return ServerCtl(ServerStore(QStringLiteral("PG")), what); }

class HealthWithServer : public OpsProcess {
 protected:
  void SetUp() override {
    OpsProcess::SetUp();
    auto db = ServerIntegracao(QStringLiteral("PG"), bank, true);
    if (!db) return;
    db->Insert(QStringLiteral("11 97777-6666"), QStringLiteral("Antes da queda"));
  }
  void TearDown() override {
    // Whatever happened, the shared server runs again for the tests after this one.
    if (stopped) PgCtl("start");
    OpsProcess::TearDown();
  }
  // Polls /health until it answers Status; the last reply.
  THttpReply AwaitHealth(quint16 port, int status, int seconds) {
    THttpReply r;
    WaitUntil(
        [&] {
          svc.Proc.waitForReadyRead(200);
          svc.Out += QString::fromUtf8(svc.Proc.readAllStandardOutput());
          r = HttpGet(port, "/health");
          return r.Status == status;
        },
        seconds);
    return r;
  }

  TBankConfig bank;
  bool stopped = false;
};

TEST_F(HealthWithServer, TurnsUnavailableWhileTheServerIsDownAndHealthyWhenItReturns) {
  const quint16 port = FreePort();
  WriteConfig(TConfigIni().Banco(bank).Text(), QStringLiteral("SANDBOX"),
              QStringLiteral("[Servico]\nHttpPorta=%1\n").arg(port));
  Start();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("[ID 1] Mensagem enviada → 11 97777-6666")))
      << svc.Out.toStdString();
  THttpReply r = AwaitHealth(port, 200, 30);
  ASSERT_EQ(r.Status, 200) << r.Body.toStdString() << svc.Out.toStdString();

  ASSERT_EQ(PgCtl("stop"), 0);
  stopped = true;
  // Noticed by the next cycle or the next probe, whichever comes first.
  r = AwaitHealth(port, 503, 60);
  ASSERT_EQ(r.Status, 503) << r.Body.toStdString() << svc.Out.toStdString();
  const QJsonObject down = QJsonDocument::fromJson(r.Body).object();
  EXPECT_EQ(down["fonte_dados"]["estado"].toString(), "indisponivel") << r.Body.toStdString();
  EXPECT_FALSE(down["fonte_dados"]["ultimo_erro"].toString().isEmpty()) << r.Body.toStdString();
  EXPECT_TRUE(down["whatsapp"]["online"].toBool());  // only the database is missing
  EXPECT_FALSE(r.Body.contains(bank.Password.toUtf8())) << r.Body.toStdString();
  EXPECT_EQ(svc.Proc.state(), QProcess::Running);

  ASSERT_EQ(PgCtl("start"), 0);
  stopped = false;
  r = AwaitHealth(port, 200, 60);
  ASSERT_EQ(r.Status, 200) << r.Body.toStdString() << svc.Out.toStdString();
  const QJsonObject up = QJsonDocument::fromJson(r.Body).object();
  EXPECT_EQ(up["fonte_dados"]["estado"].toString(), "ok");
  EXPECT_EQ(up["pendentes"].toInt(-1), 0);
  EXPECT_EQ(Terminate(), 0);
}

}  // namespace
