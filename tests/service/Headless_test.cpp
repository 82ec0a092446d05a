// The headless service inside the test process, where the sandbox account can be driven.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/Headless.Service.h"
#include "support/Support.h"
#include "whatsapp/engine/SandboxInject.h"

using namespace kptest;

namespace {

// An event loop, an application folder with the sandbox account, and the console as a file.
class HeadlessService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    out = std::fopen(QFile::encodeName(outPath).constData(), "w");
    ASSERT_NE(out, nullptr);
  }
  void TearDown() override {
    if (out) std::fclose(out);
  }
  // Config.ini: the data source, then the sandbox account.
  void WriteConfig(const QString& Driver, const QString& Database) {
    TConfigIni().Banco(Driver, Database).Set("WhatsApp", "Modo", "SANDBOX").WriteIn(folder);
  }
  QString console() const {
    QFile f(outPath);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  int argc = 1;
  char name[5] = "test";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
  QTemporaryDir tmp;
  const QString folder = tmp.path() + QLatin1Char('/');
  const QString outPath = folder + QStringLiteral("console.txt");
  std::FILE* out = nullptr;
};

TEST_F(HeadlessService, LostSessionAsksForANewLoginAndReconnects) {
  WriteConfig(QStringLiteral("INI"), folder);
  {
    THeadlessService service(folder, out);
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(WaitUntil([&] { return console().count("WHATSAPP CONECTADO!") == 1; }, 60))
        << console().toStdString();
    auto* sandbox = dynamic_cast<TSandboxInject*>(service.Inject());
    ASSERT_NE(sandbox, nullptr);
    // A warning of the component (raised on its own thread) reaches the console as an error.
    std::thread([&] {
      sandbox->OnWarning(QStringLiteral("Envio sem confirmação do WhatsApp."));
    }).join();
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
  EXPECT_TRUE(console().endsWith("] [INFO] Encerrando aplicação...\n"));
}

// A data source that is missing at start is tried again by the service's own timer, with
// no one asking, and is used once it appears.
TEST_F(HeadlessService, UnreachableDataSourceIsTriedAgainUntilItAnswers) {
  // The SQLite file does not exist yet, nor its folder.
  const QString dbFolder = folder + QStringLiteral("dados/");
  WriteConfig(QStringLiteral("SQLITE"), dbFolder + QStringLiteral("integ.db"));
  // Runs the event loop until the console holds Text.
  auto awaitLine = [&](const char* Text) {
    return WaitUntil([&] { return console().contains(QString::fromUtf8(Text)); }, 60);
  };
  {
    THeadlessService service(folder, out, std::chrono::milliseconds(300));
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(awaitLine("] [INFO] Nova tentativa em 1 segundos.\n")) << console().toStdString();
    EXPECT_TRUE(console().contains("] [ERRO] Falha na conexão: ")) << console().toStdString();
    EXPECT_FALSE(console().contains("Conexão OK!"));

    // The folder alone is not a data source: the service never makes the file itself.
    ASSERT_TRUE(QDir().mkpath(dbFolder));
    const qsizetype tries = console().count("Testando conexão com a fonte de dados...");
    ASSERT_TRUE(WaitUntil(
        [&] { return console().count("Testando conexão com a fonte de dados...") > tries + 1; },
        60));
    EXPECT_FALSE(QFileInfo::exists(dbFolder + QStringLiteral("integ.db")));
    EXPECT_TRUE(console().contains("O arquivo do banco SQLite não existe: ")) << console().toStdString();
    EXPECT_FALSE(console().contains("Conexão OK!"));

    // The producer's database with its table: ready.
    SqliteIntegracao(dbFolder + QStringLiteral("integ.db"));
    ASSERT_TRUE(awaitLine("] [INFO] Conexão OK! Sistema operacional.\n"))
        << console().toStdString();
    service.Shutdown();
  }
}

struct TJournalLine {
  const char* name;
  const char* text;
  bool error;
  const char* instance;  // [Instancia] Nome, empty for none
  const char* expected;  // what journald reads, line by line
};
void PrintTo(const TJournalLine& c, std::ostream* os) { *os << c.name; }

class JournalLines : public HeadlessService, public ::testing::WithParamInterface<TJournalLine> {};

// Under journald: no time stamp of our own (journald keeps its own), and every line of a
// multi-line message carries the message's priority, so that `journalctl -p err` shows it
// whole.
TEST_P(JournalLines, EveryLineCarriesThePriorityAndNoTimeStamp) {
  const TJournalLine& c = GetParam();
  TConfigIni cfg;
  cfg.Banco(QStringLiteral("INI"), folder);
  if (*c.instance) cfg.Set("Instancia", "Nome", c.instance);
  cfg.WriteIn(folder);
  struct stat st {};
  ASSERT_EQ(fstat(fileno(out), &st), 0);
  qputenv("JOURNAL_STREAM",
          QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino)));
  {
    THeadlessService service(folder, out);
    service.LogConsole(QString::fromUtf8(c.text), c.error);
  }
  qunsetenv("JOURNAL_STREAM");
  EXPECT_EQ(console().toStdString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, JournalLines,
    ::testing::Values(
        TJournalLine{"info", "Sistema iniciado.", false, "", "<6>[INFO] Sistema iniciado.\n"},
        TJournalLine{"multi_line_error",
                     "Falha na conexão: servidor recusou\n\tIs the server running?\nfim", true, "",
                     "<3>[ERRO] Falha na conexão: servidor recusou\n<3>\tIs the server running?\n"
                     "<3>fim\n"},
        TJournalLine{"instance", "um\ndois", false, "loja1", "<6>[INFO] [loja1] um\n<6>dois\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
