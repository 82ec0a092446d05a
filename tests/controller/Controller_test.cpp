/*
 * Tests of TMainController driven against fakes: each test writes Config.ini and, where needed, a
 * SQLite INTEGRACAO database into a temporary folder, builds the controller over that folder, then
 * works it through connection checks, inject events and dispatch cycles. Results are judged by
 * what the fake inject records as sent, by the lines the log recorder collects, and by the files
 * left in the folder. The fixture keeps the fake inject, the shared waiter, the test database and
 * the controller alive together, and each test builds the controller with Make.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <memory>
#include <thread>

#include "app/Controller.Main.h"
#include "support/Support.h"

using namespace kptest;

namespace {

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    // The trailing slash lets paths be formed by plain concatenation; tmp.path() itself has none,
    // and AppPathForms relies on that difference.
    folder = tmp.path() + QLatin1Char('/');
    dbPath = folder + QStringLiteral("integ.db");
  }
  // The controller is declared before the log recorder, so without this reset the recorder would
  // be destroyed first while the controller's OnLog still refers to it.
  void TearDown() override { c.reset(); }
  // The controller receives the fake inject by address, so the fixture's inject must outlive it; a
  // waiter passed in replaces the shared scripted one, as the destroy test does with its gate.
  void Make(const QString& appPath, std::shared_ptr<TWaiter> w = nullptr) {
    c = std::make_unique<TMainController>(&inject, appPath,
                                          w ? std::move(w) : std::shared_ptr<TWaiter>(waiter));
    c->OnLog = log.Sink();
  }
  // Creates the file with its INTEGRACAO table and keeps the handle so tests can insert rows and
  // read them back.
  void CreateTable() { db = SqliteIntegracao(dbPath); }
  void Config(const QString& driver, const QString& database, const QString& extra = {}) {
    TConfigIni::Dispatch(driver, database).Raw(extra).WriteIn(folder);
  }
  QByteArray ConfigBytes() {
    QFile f(folder + QStringLiteral("Config.ini"));
    // A missing file reads as empty bytes, so before-and-after comparisons also hold when
    // Config.ini was never written.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // A PostgreSQL address where nothing listens.
  static TBankConfig Unreachable() {
    TBankConfig b = TBankConfig::DefaultForDriver(QStringLiteral("PG"));
    b.Port = 1;
    b.Database = QStringLiteral("nada");
    return b;
  }
  // The cycle runs off the test thread, so the test waits until the controller reports the queue
  // idle before looking at what was sent.
  void RunCycle() {
    c->ProcessMessageQueue();
    ASSERT_TRUE(WaitUntil([&] { return !c->IsQueueProcessing(); }));
  }

  QTemporaryDir tmp;
  QString folder, dbPath;
  TFakeInject inject;
  std::shared_ptr<TScriptedWaiter> waiter = std::make_shared<TScriptedWaiter>();
  std::unique_ptr<TTestDb> db;
  std::unique_ptr<TMainController> c;
  TLogRecorder log;
};

// The parameter chooses between the folder with a trailing slash and the bare temporary path; both
// forms must find Config.ini and stage attachments in the same place.
class AppPathForms : public ControllerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AppPathForms, ConfigAndStagingLiveInTheApplicationFolder) {
  CreateTable();
  Config(QStringLiteral("SQLITE"), dbPath);
  Make(GetParam() ? folder : tmp.path());
  QString error;
  ASSERT_TRUE(c->TryConnectDB(error)) << error.toStdString();
  EXPECT_EQ(c->GetBankConfig().Database, dbPath);  // read from <folder>/Config.ini
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"), QStringLiteral("a.pdf"),
             QByteArray("1"));
  // Reporting the session as authenticated is what lets the following cycle send the row.
  c->HandleInjectGetStatus(&inject);
  RunCycle();
  ASSERT_EQ(inject.Sent().size(), 1u);
  EXPECT_EQ(inject.Sent()[0].File, folder + QStringLiteral("Anexos/a.pdf"));
  c->SaveAppConfig(TAppConfig::Default());
  EXPECT_TRUE(QFile::exists(folder + QStringLiteral("Config.ini")));
}

INSTANTIATE_TEST_SUITE_P(Delimiter, AppPathForms, ::testing::Bool());

// The driver is written in lower case, so the INI mode has to be recognized regardless of case;
// error starts non-empty to show that success clears it.
TEST_F(ControllerTest, TryConnectDbWithIniOpensNothingAndLogsNothing) {
  Config(QStringLiteral("ini"), folder);
  Make(folder);
  QString error = QStringLiteral("x");
  EXPECT_TRUE(c->TryConnectDB(error));
  EXPECT_TRUE(error.isEmpty());
  EXPECT_TRUE(log.Lines().isEmpty());
}

// No Config.ini is written here; the failure comes back only through error, leaving any logging to
// the caller.
TEST_F(ControllerTest, TryConnectDbWithUnreachableServerReturnsTheMessageSilently) {
  Make(folder);
  c->SaveBankConfig(Unreachable());
  QString error;
  EXPECT_FALSE(c->TryConnectDB(error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_TRUE(log.Lines().isEmpty());
}

// A source a cycle could not run on is refused, at start-up and by the test button alike,
// and nothing is created on the way: the file stays missing, the table absent.
struct NotReadyCase {
  const char* name;
  const char* driver;
  const char* setup;  // the SQLite statement that prepares the file; "" leaves no file
  bool missing;       // the operator may have it created
  const char* message;
};

class NotReady : public ControllerTest, public ::testing::WithParamInterface<NotReadyCase> {};

TEST_P(NotReady, IsRefusedWithItsOwnMessageAndNothingIsCreated) {
  const NotReadyCase& k = GetParam();
  const QString driver = QString::fromLatin1(k.driver);
  // The INI case points at a subfolder that does not exist; the other cases use the SQLite file
  // path.
  const QString database =
      driver == "INI" ? folder + QStringLiteral("falta/") : dbPath;
  // The setup connection lives only inside this block, so the file is closed again before the
  // controller examines it.
  if (*k.setup) {
    TTestDb file(QStringLiteral("QSQLITE"));
    file.Db().setDatabaseName(dbPath);
    ASSERT_TRUE(file.Db().open());
    file.Exec(QString::fromLatin1(k.setup));
  }
  Config(driver, database);
  Make(folder);
  // The listing is taken after Config.ini exists, so the final comparison shows that neither check
  // created a file or folder.
  const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
  TBankConfig bank = c->GetBankConfig();

  QString error;
  // The flag starts at the opposite of the expected value, so the assertion proves the call
  // actually wrote it.
  bool missing = !k.missing;
  EXPECT_FALSE(c->TryConnectDB(error, &missing));
  EXPECT_EQ(missing, k.missing);
  EXPECT_TRUE(error.startsWith(QString::fromUtf8(k.message))) << error.toStdString();
  EXPECT_TRUE(log.Lines().isEmpty()) << log.Lines().join('\n').toStdString();

  QString tested;
  missing = !k.missing;
  // The test button must give the very message start-up gave; INI has no bank to test and is
  // skipped.
  if (driver != "INI") {
    EXPECT_FALSE(c->TestBankConnection(bank, tested, &missing));
    EXPECT_EQ(tested, error);
    EXPECT_EQ(missing, k.missing);
  }
  EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
  // INTEGRACAO is expected only in the case whose setup created it, so a refused source must not
  // have had the table created.
  if (*k.setup) {
    TTestDb file(QStringLiteral("QSQLITE"));
    file.Db().setDatabaseName(dbPath);
    ASSERT_TRUE(file.Db().open());
    EXPECT_EQ(file.Db().tables().contains("INTEGRACAO", Qt::CaseInsensitive),
              !k.missing);
  }
}

// Messages are matched by prefix because the file and folder cases append the path.
INSTANTIATE_TEST_SUITE_P(
    Sources, NotReady,
    ::testing::Values(
        NotReadyCase{"sqlite_file_missing", "SQLITE", "", true,
                     "O arquivo do banco SQLite não existe: "},
        NotReadyCase{"sqlite_without_integracao", "SQLITE", "CREATE TABLE OUTRA (X INTEGER)", true,
                     "A tabela INTEGRACAO não existe neste banco de dados (SQLITE)."},
        NotReadyCase{"integracao_without_destino", "SQLITE",
                     "CREATE TABLE INTEGRACAO (ID INTEGER PRIMARY KEY, TEXTO TEXT, ARQUIVO BLOB, "
                     "NOME_ARQUIVO VARCHAR(255), STATUS INTEGER, DATA_PROCESSADO DATE, "
                     "HORA_PROCESSADO TIME)",
                     false,
                     "A tabela INTEGRACAO não tem a(s) coluna(s) necessária(s): DESTINO."},
        NotReadyCase{"ini_folder_missing", "INI", "", true,
                     "A pasta dos arquivos INI não existe: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The table of an older layout, without TENTATIVAS: the migrations add it and it is ready.
TEST_F(ControllerTest, AnOlderTableIsMigratedAndReady) {
  {
    TTestDb file(QStringLiteral("QSQLITE"));
    file.Db().setDatabaseName(dbPath);
    ASSERT_TRUE(file.Db().open());
    file.Exec(QStringLiteral(
        "CREATE TABLE INTEGRACAO (ID INTEGER PRIMARY KEY, DESTINO VARCHAR(20), TEXTO TEXT, "
        "ARQUIVO BLOB, NOME_ARQUIVO VARCHAR(255), STATUS INTEGER, DATA_PROCESSADO DATE, "
        "HORA_PROCESSADO TIME)"));
  }
  Config(QStringLiteral("SQLITE"), dbPath);
  Make(folder);
  QString error;
  // Both checks succeed and log nothing, so the added column comes from a silent migration rather
  // than a refusal.
  EXPECT_TRUE(c->TestBankConnection(c->GetBankConfig(), error)) << error.toStdString();
  EXPECT_TRUE(c->TryConnectDB(error)) << error.toStdString();
  EXPECT_TRUE(log.Lines().isEmpty()) << log.Lines().join('\n').toStdString();
}

struct InitCase {
  const char* name;
  const char* driver;  // "" for the unreachable server
  const char* expectPrefix;
};

class InitializeLines : public ControllerTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitializeLines, LogsTheOutcome) {
  CreateTable();
  // The controller is built before Config.ini is written here, and Initialize must still pick up
  // the file and log exactly one line.
  Make(folder);
  const QString driver = QString::fromLatin1(GetParam().driver);
  if (driver.isEmpty())
    c->SaveBankConfig(Unreachable());
  else
    Config(driver, driver.toUpper() == "INI" ? folder : dbPath);
  c->Initialize();
  const QStringList lines = log.Lines();
  ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].startsWith(QString::fromUtf8(GetParam().expectPrefix)))
      << lines[0].toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, InitializeLines,
    ::testing::Values(InitCase{"stored_case_kept", "sqlite", "I:Banco conectado: sqlite"},
                      InitCase{"ini", "Ini", "I:Modo arquivo INI configurado."},
                      InitCase{"unreachable", "", "E:Falha na conexão com banco: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, ReconnectSavesOnlyAfterTheConnectionOpened) {
  CreateTable();
  Config(QStringLiteral("INI"), folder);
  Make(folder);
  // A failed reconnect must leave Config.ini byte for byte as it was; only a connection that
  // opened replaces the bank configuration.
  const QByteArray before = ConfigBytes();
  QString error;
  EXPECT_FALSE(c->ReconnectWithConfig(Unreachable(), error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(ConfigBytes(), before);

  TBankConfig good = TBankConfig::DefaultForDriver(QStringLiteral("SQLITE"));
  good.Database = dbPath;
  EXPECT_TRUE(c->ReconnectWithConfig(good, error));
  EXPECT_TRUE(error.isEmpty());
  EXPECT_EQ(c->GetBankConfig().DriverID, "SQLITE");
  EXPECT_EQ(c->GetBankConfig().Database, dbPath);
}

TEST_F(ControllerTest, TestBankConnectionReportsWithoutChangingAnything) {
  CreateTable();
  Make(folder);
  // A value that is already set shows that success clears error.
  QString error = QStringLiteral("antes");
  TBankConfig good = TBankConfig::DefaultForDriver(QStringLiteral("SQLITE"));
  good.Database = dbPath;
  EXPECT_TRUE(c->TestBankConnection(good, error));
  EXPECT_TRUE(error.isEmpty());
  EXPECT_FALSE(c->TestBankConnection(Unreachable(), error));
  EXPECT_FALSE(error.isEmpty());
  // No Config.ini was written in this test, so its absence shows that testing saves nothing.
  EXPECT_FALSE(QFile::exists(folder + QStringLiteral("Config.ini")));
}

struct QrCase {
  const char* name;
  QString code;
  QByteArray png;
  bool delivered;
};

class QrCodes : public ControllerTest, public ::testing::WithParamInterface<QrCase> {};

// The image is passed on only when both the code and the PNG bytes are non-empty; neither case
// logs anything.
TEST_P(QrCodes, OnlyCodeWithImageIsPassedOn) {
  Make(folder);
  std::vector<QByteArray> got;
  c->OnQrCode = [&](const QByteArray& png) { got.push_back(png); };
  c->HandleInjectGetQrCode(&inject, TResultQRCodeClass{GetParam().code, GetParam().png});
  if (GetParam().delivered) {
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], GetParam().png);
  } else {
    EXPECT_TRUE(got.empty());
  }
  EXPECT_TRUE(log.Lines().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Events, QrCodes,
    ::testing::Values(QrCase{"code_and_image", "2@abc", QByteArray("\x89PNG-bytes"), true},
                      QrCase{"empty_code", "", QByteArray("\x89PNG-bytes"), false},
                      QrCase{"empty_image", "2@abc", QByteArray(), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, SessionEventsAreRelayedWithTheControllerAsSender) {
  Make(folder);
  std::vector<std::string> events;
  void* connectedSender = nullptr;
  void* disconnectedSender = nullptr;
  c->OnConnected = [&](void* s) {
    connectedSender = s;
    events.push_back("connected");
  };
  c->OnDisconnected = [&](void* s) {
    disconnectedSender = s;
    events.push_back("disconnected");
  };
  c->OnStatusChanged = [&](TWhatsAppStatus st, const QString& d) {
    events.push_back("status " + std::to_string(int(st)) + " " + d.toStdString());
  };
  c->OnNumberChanged = [&](const QString& n) { events.push_back("number " + n.toStdString()); };

  // The expected order below shows GetStatus raising connected before its ONLINE status, and the
  // plain Connected event adding only a log line; status numbers are the integer values of
  // TWhatsAppStatus.
  c->HandleInjectGetStatus(&inject);
  EXPECT_TRUE(c->IsWhatsAppAuthenticated());
  c->HandleInjectGetMyNumber(&inject);
  EXPECT_EQ(c->WhatsAppNumber(), "5511900000000");
  c->HandleInjectConnected(&inject);
  c->HandleInjectDisconnectedBrute(&inject);
  EXPECT_FALSE(c->IsWhatsAppAuthenticated());

  EXPECT_EQ(events, (std::vector<std::string>{"connected", "status 3 ONLINE",
                                              "number 5511900000000", "status 4 OFFLINE",
                                              "disconnected"}));
  // Both callbacks receive the controller itself as sender, not the inject that raised the event.
  EXPECT_EQ(connectedSender, static_cast<void*>(c.get()));
  EXPECT_EQ(disconnectedSender, static_cast<void*>(c.get()));
  EXPECT_EQ(log.Lines(), (QStringList{"I:WhatsApp autenticado: 5511900000000",
                                      "I:WhatsApp: conexão TCP estabelecida.",
                                      "E:Desconexão forçada pelo aparelho."}));
}

TEST_F(ControllerTest, DispatchLinesArriveOnTheWorkerThread) {
  Make(folder);
  std::mutex m;
  std::vector<std::thread::id> threads;
  // This replaces the recorder sink set by Make; the mutex is needed because the callback runs on
  // the worker thread while the test thread reads the vector.
  c->OnLog = [&](const QString&, bool) {
    std::lock_guard<std::mutex> g(m);
    threads.push_back(std::this_thread::get_id());
  };
  RunCycle();  // not authenticated: one information line from the cycle
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST_F(ControllerTest, UnreadableProtectedPasswordIsReported) {
  // GetBankConfig on a password it cannot read must log one error line without repeating the
  // stored value.
  TConfigIni()
      .Crlf()
      .Banco(QStringLiteral("PG"), QStringLiteral("vendas"))
      .Set("Banco", "Password", "kpenc1:AAAAbroken")
      .WriteIn(folder);
  Make(folder);
  c->GetBankConfig();
  const QStringList lines = log.Lines();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith("E:")) << lines[0].toStdString();
  EXPECT_FALSE(lines[0].contains("AAAAbroken"));
}

// The gate waiter holds the cycle in its wait; once AwaitWaiting confirms that, destroying the
// controller must end the cycle before it sends, leaving the row's Tentativas at 0.
TEST_F(ControllerTest, DestroyingTheControllerEndsARunningCycleFirst) {
  CreateTable();
  Config(QStringLiteral("SQLITE"), dbPath);
  auto gate = std::make_shared<TGateWaiter>();
  Make(folder, gate);
  QString error;
  ASSERT_TRUE(c->TryConnectDB(error));
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"));
  c->HandleInjectGetStatus(&inject);
  c->ProcessMessageQueue();
  ASSERT_TRUE(gate->AwaitWaiting());
  c.reset();
  EXPECT_TRUE(inject.Sent().empty());
  EXPECT_EQ(db->Row(1)->Tentativas, 0);
}

}  // namespace
