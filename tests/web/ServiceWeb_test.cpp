// The installed service end to end on the WEB engine: kroparvolta-service as a process, with
// bridge.js and a wa-js file beside it, Chromium, and [WhatsApp] Endereco pointing at the fake
// WhatsApp Web (its wa-js accepted through [WhatsApp] WaJsSha256).
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>

#include "FakeWhatsAppServer.h"
#include "WebTestSupport.h"
#include "support/ServiceProcess.h"
#include "whatsapp/engine/QrPng.h"
#include "whatsapp/engine/WebInject.h"

using namespace kptest;

namespace {

TEST(ServiceWeb, LoginSendsRefusalsAndUnlinkThroughTheRealService) {
  if (!webtest::RequireBrowser()) return;
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  TFakeWhatsAppServer server(QStringLiteral(KP_TEST_DATA_DIR "/fake-whatsapp"));

  // As installed: the executable with bridge.js and the wa-js file (here the fake) beside it.
  const QString bin = tmp.path() + QStringLiteral("/bin/");
  const QString app = tmp.path() + QStringLiteral("/app/");
  ASSERT_TRUE(QDir().mkpath(bin) && QDir().mkpath(app));
  ASSERT_TRUE(
      QFile::copy(QStringLiteral(KP_SERVICE_EXE), bin + QStringLiteral("kroparvolta-service")));
  ASSERT_TRUE(
      QFile::copy(QStringLiteral(KP_BRIDGE_DIR "/bridge.js"), bin + QStringLiteral("bridge.js")));
  ASSERT_TRUE(QFile::copy(QStringLiteral(KP_TEST_DATA_DIR "/fake-whatsapp/fake-wa.js"),
                          bin + QStringLiteral("wppconnect-wa.js")));

  const QString dbPath = app + QStringLiteral("integracao.db");
  auto db = SqliteIntegracao(dbPath);
  const int refused = db->Insert(QStringLiteral("11 97777-6666"), QStringLiteral("recusada"));
  // A number WhatsApp's lookup always turns away: its row must not hold the others back.
  const int stuck = db->Insert(QStringLiteral("11 97777-4444"), QStringLiteral("sem consulta"));
  // A contact whose chat WhatsApp keeps under its privacy id.
  const int lid = db->Insert(QStringLiteral("11 97777-3333"), QStringLiteral("para o lid"));
  const int sent = db->Insert(QStringLiteral("11 97777-5555"), QStringLiteral("Olá pelo WhatsApp"));
  TConfigIni::Service(QStringLiteral("WEB"))
      .Banco(QStringLiteral("SQLITE"), dbPath)
      .Set("Config", "MaxRetries", 1)
      .Set("WhatsApp", "Endereco", server.Url())
      .Set("WhatsApp", "WaJsSha256", webtest::Sha256(bin + QStringLiteral("wppconnect-wa.js")))
      .WriteIn(app);

  TServiceRun svc(app);
  svc.Program = bin + QStringLiteral("kroparvolta-service");
  svc.Start();
  const QString& out = svc.Out;
  auto await = [&](const QString& Text, int Times = 1) {
    return svc.AwaitOutput(Text, 120, Times);
  };

  const QString scanHint = QStringLiteral("Escaneie o QR Code abaixo");
  ASSERT_TRUE(await(scanHint)) << out.toStdString();
  // The page's code, in the terminal and in qrcode.png.
  QFile png(app + QStringLiteral("qrcode.png"));
  ASSERT_TRUE(WaitUntil([&] { return png.exists(); }, 30));
  ASSERT_TRUE(png.open(QIODevice::ReadOnly));
  EXPECT_TRUE(png.readAll().startsWith("\x89PNG"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        svc.Pump();
        for (const QString& code : server.QrCodes())
          if (out.contains(QrCodeTerminal(code))) return true;
        return false;
      },
      30))
      << out.toStdString();

  // WhatsApp refuses the first send (it resolves, with a network error).
  ASSERT_TRUE(server.CommandDone({{QStringLiteral("op"), QStringLiteral("hook")},
                                  {QStringLiteral("name"), QStringLiteral("refuse")},
                                  {QStringLiteral("value"), QStringLiteral("ERROR_NETWORK")}},
                                 std::chrono::seconds(60)));
  ASSERT_TRUE(server.CommandDone({{QStringLiteral("op"), QStringLiteral("hook")},
                                  {QStringLiteral("name"), QStringLiteral("lookupFailsFor")},
                                  {QStringLiteral("value"), QStringLiteral("5511977774444")}},
                                 std::chrono::seconds(60)));
  ASSERT_TRUE(server.CommandDone({{QStringLiteral("op"), QStringLiteral("lidChat")},
                                  {QStringLiteral("number"), QStringLiteral("5511977773333")},
                                  {QStringLiteral("lid"), QStringLiteral("208877665544")}},
                                 std::chrono::seconds(60)));
  server.Command({{QStringLiteral("op"), QStringLiteral("scan")},
                  {QStringLiteral("number"), QStringLiteral("5511988887777")}});
  ASSERT_TRUE(await(QStringLiteral("WHATSAPP CONECTADO!"))) << out.toStdString();
  ASSERT_TRUE(await(QStringLiteral("WhatsApp autenticado: 5511988887777"))) << out.toStdString();

  ASSERT_TRUE(await(QStringLiteral("[ID %1] Mensagem enviada → 11 97777-5555").arg(sent)))
      << out.toStdString();
  // One attempt allowed here: a failure that counted it says why and leaves an error row.
  const auto failedOnce = [&](int Id, const QString& Why) {
    EXPECT_TRUE(out.contains(QStringLiteral("[ERRO] [ID %1] ").arg(Id) + Why)) << out.toStdString();
    EXPECT_EQ(db->Row(Id)->Status, 2);
    EXPECT_EQ(db->Row(Id)->Tentativas, 1);
  };
  failedOnce(refused, QStringLiteral("Erro ao enviar: O WhatsApp recusou o envio para "
                                     "5511977776666@c.us: falha de rede"));
  // The lookup's failure was that row's own (WhatsApp answered the next one).
  failedOnce(stuck, QStringLiteral("A falha é só desta mensagem: o WhatsApp atendeu a seguinte. "
                                   "Tentativa contada."));
  EXPECT_TRUE(out.contains(QStringLiteral("[ID %1] Mensagem enviada → 11 97777-3333").arg(lid)))
      << out.toStdString();
  EXPECT_TRUE(WaitUntil([&] { return db->Row(sent)->Status == 1; }, 30));
  EXPECT_EQ(db->Row(lid)->Status, 1);
  ASSERT_EQ(server.Sent().size(), 2);
  EXPECT_EQ(server.Sent()[0].value(QStringLiteral("to")).toString(),
            QStringLiteral("208877665544@lid"));
  EXPECT_EQ(server.Sent()[0].value(QStringLiteral("text")).toString(),
            QStringLiteral("para o lid"));
  EXPECT_EQ(server.Sent()[1].value(QStringLiteral("text")).toString(),
            QStringLiteral("Olá pelo WhatsApp"));
  EXPECT_FALSE(out.contains(QStringLiteral("Sem confirmação"))) << out.toStdString();

  // The phone unlinks the device: said so, and a new code comes for a new scan.
  const qsizetype codes = out.count(scanHint);
  server.Command({{QStringLiteral("op"), QStringLiteral("phoneUnlink")}});
  ASSERT_TRUE(await(QStringLiteral("Desconexão forçada pelo aparelho."))) << out.toStdString();
  ASSERT_TRUE(await(scanHint, int(codes) + 1)) << out.toStdString();

  EXPECT_EQ(svc.Terminate(), 0) << out.toStdString();
}

}  // namespace
