// The headless service inside the test process, where the sandbox account can be driven.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <thread>

#include "app/Headless.Service.h"
#include "support/Support.h"
#include "whatsapp/engine/SandboxInject.h"

using namespace kptest;

namespace {

TEST(HeadlessService, LostSessionAsksForANewLoginAndReconnects) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString folder = tmp.path() + QLatin1Char('/');
  TConfigIni()
      .Banco(QStringLiteral("INI"), folder)
      .Set("WhatsApp", "Modo", "SANDBOX")
      .WriteIn(folder);
  const QString outPath = folder + QStringLiteral("console.txt");
  std::FILE* out = std::fopen(QFile::encodeName(outPath).constData(), "w");
  ASSERT_NE(out, nullptr);
  auto console = [&] {
    QFile f(outPath);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  };
  {
    THeadlessService service(folder, out);
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(WaitUntil([&] { return console().count("WHATSAPP CONECTADO!") == 1; }, 60))
        << console().toStdString();
    auto* sandbox = dynamic_cast<TSandboxInject*>(service.Inject());
    ASSERT_NE(sandbox, nullptr);
    // A warning of the component (raised on its own thread) reaches the console as an error.
    std::thread([&] { sandbox->OnWarning(QStringLiteral("Envio sem confirmação do WhatsApp.")); }).join();
    ASSERT_TRUE(WaitUntil(
        [&] { return console().contains("] [ERRO] Envio sem confirmação do WhatsApp.\n"); }, 60))
        << console().toStdString();
    sandbox->SimulatePhoneLogout();
    ASSERT_TRUE(WaitUntil([&] { return console().count("WHATSAPP CONECTADO!") == 2; }, 60))
        << console().toStdString();
    const QString text = console();
    EXPECT_EQ(text.count("Solicitando QR Code..."), 2);
    EXPECT_TRUE(text.contains("] [ERRO] Desconexão forçada pelo aparelho."));
    EXPECT_LT(text.indexOf("Desconexão forçada pelo aparelho."),
              text.lastIndexOf("Solicitando QR Code..."));
    service.Shutdown();
  }
  std::fclose(out);
  EXPECT_TRUE(console().endsWith("] [INFO] Encerrando aplicação...\n"));
}

}  // namespace
