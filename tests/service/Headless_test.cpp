// The headless service inside the test process, where the sandbox account can be driven.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/Headless.Service.h"
#include "support/Support.h"
#include "whatsapp/engine/SandboxInject.h"

using namespace kptest;

namespace {

// What a poll of the console may add to a measured wait.
constexpr std::chrono::milliseconds kPoll(100);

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

// With the code scanned at once, the status reports of a login (initialising, initialised,
// connected) are all raised before the event loop takes the first: each is handled as it was
// raised, so that every login is told connected once.
TEST_F(HeadlessService, EachLoginIsToldConnectedOnceWhenTheCodeIsScannedAtOnce) {
  const QString inbox = folder + QStringLiteral("entrada/");
  ASSERT_TRUE(QDir().mkpath(inbox));
  TConfigIni()
      .Banco(QStringLiteral("INI"), inbox)
      .Set("Servico", "AtrasoLoginMs", 0)
      .Set("WhatsApp", "Modo", "SANDBOX")
      .Set("WhatsApp", "SandboxLeitura", 0)
      .WriteIn(folder);
  constexpr qsizetype kLogins = 3;
  {
    THeadlessService service(folder, out);
    ASSERT_TRUE(service.Start());
    auto* sandbox = dynamic_cast<TSandboxInject*>(service.Inject());
    ASSERT_NE(sandbox, nullptr);
    for (qsizetype login = 1; login <= kLogins; ++login) {
      // The number comes after the status reports of its login.
      ASSERT_TRUE(WaitUntil(
          [&] { return console().count("] [INFO] WhatsApp autenticado: ") == login; }, 60))
          << console().toStdString();
      EXPECT_FALSE(
          WaitUntil([&] { return console().count("WHATSAPP CONECTADO!") > login; }, kPoll * 5))
          << console().toStdString();
      if (login < kLogins) sandbox->SimulateConnectionDrop();
    }
    service.Shutdown();
  }
  const QString text = console();
  EXPECT_EQ(text.count("] [INFO] WHATSAPP CONECTADO!\n"), kLogins) << text.toStdString();
  for (const char* status : {"Inicializando...", "Inicializado", "ONLINE"})
    EXPECT_EQ(
        text.count(QStringLiteral("] [INFO] Status do WhatsApp: %1\n").arg(QLatin1String(status))),
        kLogins)
        << status << "\n"
        << text.toStdString();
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
    // Each new try comes after the retry delay, not back to back.
    ASSERT_TRUE(QDir().mkpath(dbFolder));
    const QString trying = QStringLiteral("Testando conexão com a fonte de dados...");
    std::vector<std::chrono::steady_clock::time_point> seen;
    qsizetype tries = console().count(trying);
    ASSERT_TRUE(WaitUntil(
        [&] {
          const qsizetype now = console().count(trying);
          if (now > tries) seen.push_back(std::chrono::steady_clock::now());
          tries = now;
          return seen.size() >= 3;
        },
        60));
    for (size_t i = 1; i < seen.size(); ++i)
      EXPECT_GE(seen[i] - seen[i - 1], std::chrono::milliseconds(300) - kPoll);
    EXPECT_FALSE(QFileInfo::exists(dbFolder + QStringLiteral("integ.db")));
    EXPECT_TRUE(console().contains("O arquivo do banco SQLite não existe: "))
        << console().toStdString();
    EXPECT_FALSE(console().contains("Conexão OK!"));

    // The producer's database with its table: ready.
    SqliteIntegracao(dbFolder + QStringLiteral("integ.db"));
    ASSERT_TRUE(awaitLine("] [INFO] Conexão OK! Sistema operacional.\n"))
        << console().toStdString();
    service.Shutdown();
  }
}

// The service's own waits: the login is asked for AtrasoLoginMs after the data source
// answered, and the first cycle runs IntervaloEnvioMs after WhatsApp connected. Without the
// keys, 3 s and 10 s.
struct TServiceWaits {
  const char* name;
  int loginMs;     // -1: not in Config.ini
  int intervalMs;  // -1: not in Config.ini
  std::chrono::milliseconds expectedLogin, expectedInterval;
};
void PrintTo(const TServiceWaits& c, std::ostream* os) { *os << c.name; }

class ServiceWaits : public HeadlessService, public ::testing::WithParamInterface<TServiceWaits> {};

TEST_P(ServiceWaits, LoginAndFirstCycleWaitWhatIsSet) {
  const TServiceWaits& c = GetParam();
  TConfigIni cfg;
  const QString inbox = folder + QStringLiteral("entrada/");
  ASSERT_TRUE(QDir().mkpath(inbox));
  cfg.Banco(QStringLiteral("INI"), inbox).Set("WhatsApp", "Modo", "SANDBOX");
  cfg.Set("WhatsApp", "SandboxLeitura", 0);
  if (c.loginMs >= 0) cfg.Set("Servico", "AtrasoLoginMs", c.loginMs);
  if (c.intervalMs >= 0) cfg.Set("Servico", "IntervaloEnvioMs", c.intervalMs);
  cfg.WriteIn(folder);
  {
    QFile msg(inbox + QStringLiteral("aviso.ini"));
    ASSERT_TRUE(msg.open(QIODevice::WriteOnly));
    msg.write("[ENVIO]\nDESTINO=11999998888\nTEXTO=Aviso\n");
    // Old enough for the first cycle to take it.
    ASSERT_TRUE(msg.setFileTime(QDateTime::currentDateTime().addSecs(-60),
                                QFileDevice::FileModificationTime));
  }
  const char* const lines[] = {"Conexão OK! Sistema operacional.", "Solicitando QR Code...",
                               "WHATSAPP CONECTADO!", "1 arquivo(s) INI encontrado(s)."};
  std::chrono::steady_clock::time_point at[4];
  {
    THeadlessService service(folder, out);
    ASSERT_TRUE(service.Start());
    size_t next = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          const QString text = console();
          while (next < 4 && text.contains(QString::fromUtf8(lines[next])))
            at[next++] = std::chrono::steady_clock::now();
          return next == 4;
        },
        60))
        << console().toStdString();
    service.Shutdown();
  }
  const auto login = at[1] - at[0], firstCycle = at[3] - at[2];
  // Qt's coarse timers may fire up to 5 % early.
  EXPECT_GE(login, c.expectedLogin * 95 / 100 - kPoll) << console().toStdString();
  EXPECT_GE(firstCycle, c.expectedInterval * 95 / 100 - kPoll) << console().toStdString();
  // Short settings are followed, not the defaults (well under half of them).
  if (c.loginMs >= 0) {
    EXPECT_LT(login, std::chrono::milliseconds(1500)) << console().toStdString();
  }
  if (c.intervalMs >= 0) {
    EXPECT_LT(firstCycle, std::chrono::milliseconds(5000)) << console().toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ServiceWaits,
    ::testing::Values(TServiceWaits{"defaults", -1, -1, std::chrono::milliseconds(3000),
                                    std::chrono::milliseconds(10000)},
                      TServiceWaits{"set", 0, 700, std::chrono::milliseconds(0),
                                    std::chrono::milliseconds(700)}),
    [](const auto& info) { return std::string(info.param.name); });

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
  qputenv("JOURNAL_STREAM", QByteArray::number(qulonglong(st.st_dev)) + ':' +
                                QByteArray::number(qulonglong(st.st_ino)));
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
