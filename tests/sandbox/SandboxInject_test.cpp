/*
 * Tests the sandbox WhatsApp engine and the factory that picks an engine from Config.ini. Each
 * test gets an empty application folder. Config writes a [WhatsApp] section into it, Start builds
 * the engine with a chosen delay before it scans its own QR code and attaches the event recorder,
 * and LogIn waits until the default number is reported. Sends are checked through
 * sandbox/enviadas.jsonl, one JSON object per line, which SentLines parses. Later tests drive the
 * engine through TWhatsAppService and follow the WEB engine's wa-js hash check up to the browser
 * start.
 */
#include "whatsapp/engine/SandboxInject.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/Errors.h"
#include "sandbox/QrDecode.h"
#include "support/ConfigIni.h"
#include "support/Files.h"
#include "support/Recorders.h"
#include "whatsapp/Service.WhatsApp.h"
#include "whatsapp/engine/InjectFactory.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

namespace {

// Generous: only a broken engine ever waits this long.
constexpr auto kBound = 30s;

using kptest::TInjectEvents;
// Status texts in the form the recorder writes them, compared against its snapshots.
const QString kOnline = TInjectEvents::Status(Server_Connected, true);
const QString kOffline = TInjectEvents::Status(Server_Disconnected, false);

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Dir.isValid()); }

  QString App() const { return Dir.path() + "/"; }
  // Sets Banco DriverID to INI and appends the given lines under [WhatsApp] exactly as they are.
  void Config(const QByteArray& whatsappSection) {
    kptest::TConfigIni()
        .Set("Banco", "DriverID", "INI")
        .Raw(QStringLiteral("[WhatsApp]\n") + QString::fromUtf8(whatsappSection))
        .WriteIn(App());
  }
  // scanDelay is how long the engine waits before scanning its own code. 0ms logs in at once, and
  // 1h keeps a login pending.
  std::unique_ptr<TSandboxInject> Start(std::chrono::milliseconds scanDelay = 1s) {
    auto inject = std::make_unique<TSandboxInject>(App(), scanDelay);
    Events.Attach(*inject);
    return inject;
  }
  void LogIn(TSandboxInject& inject) {
    inject.FormQrCodeStart(true);
    ASSERT_TRUE(Events.WaitFor("number:5511900000000"));
  }
  // A missing file gives an empty list. A last line without '\n' is reported as a failure, and
  // each line must parse as JSON.
  std::vector<QJsonObject> SentLines() {
    std::vector<QJsonObject> out;
    QFile f(App() + "sandbox/enviadas.jsonl");
    if (!f.open(QIODevice::ReadOnly)) return out;
    const QByteArray all = f.readAll();
    EXPECT_TRUE(all.isEmpty() || all.endsWith('\n')) << "last line unfinished";
    for (const QByteArray& line : all.split('\n')) {
      if (line.isEmpty()) continue;
      QJsonParseError err{};
      const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
      EXPECT_EQ(err.error, QJsonParseError::NoError) << line.toStdString();
      out.push_back(doc.object());
    }
    return out;
  }

  QTemporaryDir Dir;
  TInjectEvents Events;
};

TEST_F(SandboxTest, LoginReportsInitialisingShowsAQrCodeThenScansItself) {
  auto inject = Start();
  QString error = "x";
  // error starts as "x", so this check shows that StartMainProcess clears it on success.
  EXPECT_TRUE(inject->StartMainProcess(error));
  EXPECT_TRUE(error.isEmpty());
  EXPECT_EQ(inject->EngineName(), "SANDBOX");
  EXPECT_FALSE(inject->Authenticated());

  inject->SetFormQrCodeType(Ft_None);
  inject->FormQrCodeStart(true);
  inject->SetFormQrCodeShowing(true);
  ASSERT_TRUE(Events.WaitFor("number:5511900000000"));

  // The first login reports initialising, initialised, the code, online and the number, in this
  // order and nothing else.
  EXPECT_THAT(Events.Snapshot(), ElementsAre(TInjectEvents::Status(Inject_Initializing, false),
                                             TInjectEvents::Status(Inject_Initialized, false), "qr",
                                             kOnline, "number:5511900000000"));
  // Every callback must have run on a thread other than the test's.
  for (std::thread::id id : Events.ThreadSnapshot()) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_TRUE(inject->Authenticated());
  EXPECT_EQ(inject->Status(), Server_Connected);
  EXPECT_EQ(inject->MyNumber(), "5511900000000");

  const auto qrs = Events.QrSnapshot();
  ASSERT_EQ(qrs.size(), 1);
  const TResultQRCodeClass& qr = qrs[0];
  EXPECT_TRUE(qr.AQrCode.startsWith("SANDBOX-")) << qr.AQrCode.toStdString();
  EXPECT_GT(qr.AQrCode.size(), 16);
  QImage img;
  ASSERT_TRUE(img.loadFromData(qr.AQrCodeImageStream, "PNG"));
  EXPECT_EQ(img.width(), img.height());
  // This is a lower bound: the smallest symbol, 21 modules plus 4 quiet modules on each side, at 6
  // pixels a module, is 174 pixels.
  EXPECT_GE(img.width(), (21 + 8) * 6);
  EXPECT_LE(img.width(), 2000);
  EXPECT_EQ(DecodeQrCodes(img), std::vector<QString>{qr.AQrCode});
}

TEST_F(SandboxTest, EveryLoginShowsAFreshCode) {
  auto inject = Start(0ms);
  LogIn(*inject);
  inject->Logtout();
  ASSERT_TRUE(Events.WaitFor("disconnected"));
  inject->FormQrCodeStart(true);
  // The count of 2 waits for the second online event, the one from the new login.
  ASSERT_TRUE(Events.WaitFor(kOnline, kBound, 2));
  const auto qrs = Events.QrSnapshot();
  ASSERT_EQ(qrs.size(), 2);
  EXPECT_NE(qrs[0].AQrCode, qrs[1].AQrCode);
  EXPECT_EQ(inject->MyNumber(), "5511900000000");
}

TEST_F(SandboxTest, NumberComesFromTheSettings) {
  // Spaces, brackets, the plus sign and the dash are dropped, so "+55 (21) 98888-7777" must become
  // 5521988887777.
  Config("Modo=SANDBOX\nSandboxNumero=+55 (21) 98888-7777\n");
  auto inject = Start(0ms);
  inject->FormQrCodeStart(true);
  ASSERT_TRUE(Events.WaitFor("number:5521988887777"));
  EXPECT_EQ(inject->MyNumber(), "5521988887777");
}

TEST_F(SandboxTest, SendsAreRecordedOneJsonLineEach) {
  auto inject = Start(0ms);
  LogIn(*inject);
  const QString file = App() + "boleto 01.pdf";
  kptest::WriteBytes(file, "abc");

  inject->Send("5511988887777@c.us", "Olá \"cliente\"\nlinha 2", "");
  inject->SendFile("5511977776666@c.us", file, "segue o boleto");
  // What is recorded is what was handed over, even when the file goes away afterwards.
  ASSERT_TRUE(QFile::remove(file));

  const auto lines = SentLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["destino"].toString(), "5511988887777@c.us");
  EXPECT_EQ(lines[0]["texto"].toString(), "Olá \"cliente\"\nlinha 2");
  // A text-only send records arquivo and sha256 as null and bytes as 0.
  EXPECT_TRUE(lines[0]["arquivo"].isNull());
  EXPECT_EQ(lines[0]["bytes"].toInt(-1), 0);
  EXPECT_TRUE(lines[0]["sha256"].isNull());

  EXPECT_EQ(lines[1]["destino"].toString(), "5511977776666@c.us");
  EXPECT_EQ(lines[1]["texto"].toString(), "segue o boleto");
  EXPECT_EQ(lines[1]["arquivo"].toString(), "boleto 01.pdf");
  EXPECT_EQ(lines[1]["bytes"].toInt(-1), 3);
  // This is the SHA-256 of the three bytes "abc" written above.
  EXPECT_EQ(lines[1]["sha256"].toString(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  for (const QJsonObject& line : lines) {
    const QDateTime quando = QDateTime::fromString(line["quando"].toString(), Qt::ISODateWithMs);
    EXPECT_TRUE(quando.isValid()) << line["quando"].toString().toStdString();
    // quando must be ISO with milliseconds and carry the local UTC offset.
    EXPECT_EQ(quando.offsetFromUtc(), QDateTime::currentDateTime().offsetFromUtc());
  }
}

TEST_F(SandboxTest, LargeFileIsMeasuredWhole) {
  auto inject = Start(0ms);
  LogIn(*inject);
  QByteArray data;
  // 300000 bytes of varying values, so both size and hash show whether the whole file was read.
  for (int i = 0; i < 300000; ++i) data.append(char(i * 7 + i / 251));
  kptest::WriteBytes(App() + "grande.bin", data);
  inject->SendFile("5511988887777@c.us", App() + "grande.bin", "");
  const auto lines = SentLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["bytes"].toInteger(-1), data.size());
  EXPECT_EQ(lines[0]["sha256"].toString(),
            QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

TEST_F(SandboxTest, UnfinishedLineFromACrashDoesNotSwallowTheNext) {
  auto inject = Start(0ms);
  LogIn(*inject);
  ASSERT_TRUE(QDir().mkpath(App() + "sandbox"));
  // The file already ends mid-line with no '\n'.
  kptest::WriteBytes(App() + "sandbox/enviadas.jsonl",
                     "{\"quando\":\"2026-01-01T00:00:00\",\"dest");
  inject->Send("5511988887777@c.us", "oi", "");
  QFile f(App() + "sandbox/enviadas.jsonl");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QList<QByteArray> lines = f.readAll().split('\n');
  // The engine's record lands on a line of its own after the broken one, so it parses alone.
  ASSERT_EQ(lines.size(), 3);  // broken line, our line, empty after the final '\n'
  EXPECT_FALSE(QJsonDocument::fromJson(lines[1]).isNull());
  EXPECT_EQ(QJsonDocument::fromJson(lines[1]).object()["texto"].toString(), "oi");
}

struct RefusalCase {
  const char* Name;
  const char* Address;
  bool Refused;
};

class SandboxRefusal : public SandboxTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SandboxRefusal, ListedNumbersAreRefusedForTextAndFile) {
  // The list mixes padded entries, one written with spaces and a dash, and empty entries. The
  // cases below expect both listed numbers to be refused and only exact number matches to count.
  Config("Modo=SANDBOX\nSandboxRecusar= 5511988887777 ,55 21 99999-0000,,\n");
  auto inject = Start(0ms);
  LogIn(*inject);
  const QString file = App() + "a.txt";
  kptest::WriteBytes(file, "x");
  const QString address = GetParam().Address;
  int accepted = 0;
  // Each address is tried once as text and once with a file.
  for (bool withFile : {false, true}) {
    try {
      if (withFile)
        inject->SendFile(address, file, "t");
      else
        inject->Send(address, "t", "");
      ++accepted;
    } catch (const EKpError& e) {
      EXPECT_TRUE(GetParam().Refused) << e.Message().toStdString();
      EXPECT_EQ(e.Message(), "Número recusado pelo sandbox: " + address);
    }
  }
  // A refused address must throw both times, any other must be accepted both times, and only
  // accepted sends are recorded.
  EXPECT_EQ(accepted, GetParam().Refused ? 0 : 2);
  EXPECT_EQ(SentLines().size(), size_t(accepted));
}

// The group address is refused because its number part is listed. The 12- and 14-digit variants of
// a listed number are not refused.
INSTANTIATE_TEST_SUITE_P(
    Numbers, SandboxRefusal,
    ::testing::Values(RefusalCase{"Listed", "5511988887777@c.us", true},
                      RefusalCase{"ListedWithSpaces", "5521999990000@c.us", true},
                      RefusalCase{"ListedGroupLikeAddress", "5511988887777@g.us", true},
                      RefusalCase{"Prefix", "551198888777@c.us", false},
                      RefusalCase{"Longer", "55119888877770@c.us", false},
                      RefusalCase{"Other", "5511977776666@c.us", false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SandboxTest, SendsBeforeLoginOrAfterLogoutRaise) {
  auto inject = Start(0ms);
  const QString file = App() + "a.txt";
  kptest::WriteBytes(file, "x");
  // Both send kinds must throw the not-ready message; one that returns instead fails the test.
  auto expectNotReady = [&] {
    for (bool withFile : {false, true}) {
      try {
        withFile ? inject->SendFile("5511988887777@c.us", file, "t")
                 : inject->Send("5511988887777@c.us", "t", "");
        ADD_FAILURE() << "send accepted while not logged in";
      } catch (const EKpError& e) {
        EXPECT_EQ(e.Message(), "WhatsApp não está pronto para envio.");
      }
    }
  };
  expectNotReady();
  // A send refused before login creates no file at all.
  EXPECT_FALSE(QFile::exists(App() + "sandbox/enviadas.jsonl"));
  LogIn(*inject);
  inject->Logtout();
  expectNotReady();  // at once, before the engine reports it
  EXPECT_THAT(SentLines(), IsEmpty());
}

TEST_F(SandboxTest, MissingFileOrBadAddressRaisesAndRecordsNothing) {
  auto inject = Start(0ms);
  LogIn(*inject);
  EXPECT_THROW(inject->SendFile("5511988887777@c.us", App() + "sumiu.pdf", "t"), EKpError);
  EXPECT_THROW(inject->SendFile("5511988887777@c.us", App(), "t"), EKpError);  // a folder
  // An address with nothing before the @ throws too.
  EXPECT_THROW(inject->Send("@c.us", "t", ""), EKpError);
  EXPECT_THAT(SentLines(), IsEmpty());
}

TEST_F(SandboxTest, LogoutReportsDisconnectedButNotAPhoneLogout) {
  auto inject = Start(0ms);
  LogIn(*inject);
  inject->Logtout();
  EXPECT_FALSE(inject->Authenticated());
  EXPECT_TRUE(inject->MyNumber().isEmpty());
  ASSERT_TRUE(Events.WaitFor("disconnected"));
  auto events = Events.Snapshot();
  // The first five events belong to the login, as in the first test, so only the logout's remain.
  events.erase(events.begin(), events.begin() + 5);  // the login
  EXPECT_THAT(events, ElementsAre(kOffline, "disconnected"));
  EXPECT_EQ(inject->Status(), Server_Disconnected);
}

struct HookCase {
  const char* Name;
  void (TSandboxInject::*Hook)();
  const char* Event;
};

class SandboxHook : public SandboxTest, public ::testing::WithParamInterface<HookCase> {};

TEST_P(SandboxHook, EndsTheSession) {
  auto inject = Start(0ms);
  LogIn(*inject);
  ((*inject).*GetParam().Hook)();
  ASSERT_TRUE(Events.WaitFor(GetParam().Event));
  EXPECT_FALSE(inject->Authenticated());
  EXPECT_TRUE(inject->MyNumber().isEmpty());
  // The case's event must be the last one reported.
  EXPECT_EQ(Events.Snapshot().back(), GetParam().Event);
  EXPECT_THROW(inject->Send("5511988887777@c.us", "t", ""), EKpError);
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, SandboxHook,
    ::testing::Values(HookCase{"PhoneLogout", &TSandboxInject::SimulatePhoneLogout, "brute"},
                      HookCase{"ConnectionDrop", &TSandboxInject::SimulateConnectionDrop,
                               "disconnected"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SandboxTest, ShutdownWithALoginPendingReturns) {
  auto inject = Start(1h);
  inject->FormQrCodeStart(true);
  ASSERT_TRUE(Events.WaitFor("qr"));
  // With a 1h scan delay, destroying the engine must return without waiting for the scan, and no
  // online event may appear.
  inject.reset();  // must not wait for the scan
  EXPECT_THAT(Events.Snapshot(), ::testing::Not(::testing::Contains(kOnline)));
}

TEST_F(SandboxTest, FailingSubscriberDoesNotStopTheEngine) {
  auto inject = Start(0ms);
  // The QR subscriber throws, yet the login must still complete.
  inject->OnGetQrCode = [](TInject*, const TResultQRCodeClass&) { throw EKpError("tela"); };
  inject->FormQrCodeStart(true);
  ASSERT_TRUE(Events.WaitFor("number:5511900000000"));
  EXPECT_TRUE(inject->Authenticated());
}

// The sandbox behind the session service, wired the way the controller wires a component:
// a login request shows a QR code a phone can read, the status texts the window shows, the
// session and its number, a send, and the logout.
TEST_F(SandboxTest, SessionServiceSendsThroughTheSandbox) {
  auto inject = Start(0ms);
  // Engine callbacks are forwarded to the service's Handle methods. The service's own events are
  // recorded in seen, codes and statuses under one mutex.
  TWhatsAppService service(inject.get());
  std::mutex lock;
  std::condition_variable wake;
  std::vector<std::string> seen;
  auto note = [&](std::string s) {
    std::lock_guard g(lock);
    seen.push_back(std::move(s));
    wake.notify_all();
  };
  inject->OnGetStatus = [&](TInject* s) {
    service.HandleGetStatus(s->Status(), s->Authenticated());
  };
  inject->OnGetMyNumber = [&](TInject* s) { service.HandleGetMyNumber(s->MyNumber()); };
  inject->OnGetQrCode = [&](TInject*, const TResultQRCodeClass& qr) {
    service.HandleGetQrCode(qr.AQrCodeImageStream);
  };
  inject->OnDisconnected = [&](TInject*) { service.HandleDisconnected(); };
  std::vector<QByteArray> codes;
  std::vector<std::string> statuses;
  service.OnQrCode = [&](const QByteArray& png) {
    {
      std::lock_guard g(lock);
      codes.push_back(png);
    }
    note("qr");
  };
  service.OnStatus = [&](TWhatsAppStatus, const QString& d) {
    std::lock_guard g(lock);
    statuses.push_back(d.toStdString());
  };
  service.OnConnected = [&](void*) { note("connected"); };
  service.OnNumber = [&](const QString& n) { note("number:" + n.toStdString()); };
  service.OnDisconnected = [&](void*) { note("disconnected"); };
  // Blocks until e is in seen or kBound passes, and returns whether it appeared.
  auto waitFor = [&](const std::string& e) {
    std::unique_lock g(lock);
    return wake.wait_for(g, kBound, [&] { return std::count(seen.begin(), seen.end(), e) > 0; });
  };

  // Before login the service refuses the send by returning false rather than throwing.
  EXPECT_FALSE(service.SendText("5511988887777@c.us", "cedo"));
  service.RequestAuth();
  ASSERT_TRUE(waitFor("number:5511900000000"));
  EXPECT_EQ(service.CurrentStatus(), wasOnline);
  EXPECT_TRUE(service.SendText("5511988887777@c.us", "oi"));
  service.Logout();
  ASSERT_TRUE(waitFor("disconnected"));
  EXPECT_EQ(service.CurrentStatus(), wasOffline);
  {
    std::lock_guard g(lock);
    EXPECT_THAT(seen, ElementsAre("qr", "connected", "number:5511900000000", "disconnected"));
    // These are the window's status texts for the whole session, from login through logout, in
    // order.
    EXPECT_THAT(statuses, ElementsAre("Inicializando...", "Inicializado", "ONLINE", "Desconectado",
                                      "OFFLINE"));
    ASSERT_EQ(codes.size(), 1u);
    QImage img;
    ASSERT_TRUE(img.loadFromData(codes[0], "PNG"));
    const std::vector<QString> decoded = DecodeQrCodes(img);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_TRUE(decoded[0].startsWith("SANDBOX-")) << decoded[0].toStdString();
  }
  const auto lines = SentLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["texto"].toString(), "oi");
}

// ---- Factory ----------------------------------------------------------------------

struct FactoryCase {
  const char* Name;
  const char* Ini;     // null: no Config.ini
  const char* Engine;  // null: no component
  const char* Error;   // part of ErrorMsg
};

class Factory : public SandboxTest, public ::testing::WithParamInterface<FactoryCase> {};

TEST_P(Factory, BuildsTheConfiguredEngine) {
  // A null Ini leaves the folder without a Config.ini.
  if (GetParam().Ini) Config(GetParam().Ini);
  // "stale" shows whether CreateInject clears the error when it succeeds.
  QString error = "stale";
  const std::unique_ptr<TInject> inject = CreateInject(Dir.path(), error);
  if (GetParam().Engine) {
    ASSERT_NE(inject, nullptr) << error.toStdString();
    EXPECT_EQ(inject->EngineName(), GetParam().Engine);
    EXPECT_TRUE(error.isEmpty());
  } else {
    EXPECT_EQ(inject, nullptr);
    EXPECT_THAT(error.toStdString(), HasSubstr(GetParam().Error));
  }
}

// Modo is read without regard to case, and a missing or empty value means WEB. An unknown mode
// gives no engine and an error naming the valid ones.
INSTANTIATE_TEST_SUITE_P(
    Modes, Factory,
    ::testing::Values(FactoryCase{"Sandbox", "Modo=SANDBOX\n", "SANDBOX", nullptr},
                      FactoryCase{"SandboxLowerCase", "modo = sandbox\n", "SANDBOX", nullptr},
                      FactoryCase{"NoFileMeansWeb", nullptr, "WEB", nullptr},
                      FactoryCase{"EmptyMeansWeb", "Modo=\n", "WEB", nullptr},
                      FactoryCase{"Web", "Modo=Web\n", "WEB", nullptr},
                      FactoryCase{"Unknown", "Modo=Teste\n", nullptr, "Use WEB ou SANDBOX"}),
    [](const auto& info) { return std::string(info.param.Name); });

// [WhatsApp] WaJsSha256 is the hash an operator records for a wa-js file updated without a
// rebuild. The WEB engine checks the file before it starts a browser, so /bin/true stands
// in for one: a file that passes the check gets as far as the browser failing to start.
TEST_F(SandboxTest, WebEngineChecksWaJsAgainstTheConfiguredHash) {
  const QByteArray waJs = "/* wa-js atualizado pelo operador */ window.WPP = {};";
  kptest::WriteBytes(App() + "bridge.js", "/* bridge */");
  kptest::WriteBytes(App() + "wppconnect-wa.js", waJs);
  // The hex SHA-256 of the wa-js file just written.
  const QByteArray hash = QCryptographicHash::hash(waJs, QCryptographicHash::Sha256).toHex();
  // Without a QCoreApplication the engine looks for its scripts in the application folder,
  // the one the factory was given.
  struct TCase {
    const char* Name;
    QByteArray Lines;   // of [WhatsApp], after Modo and Navegador
    const char* Error;  // how ErrorMsg begins
  } const cases[] = {
      {"hash of the file", "WaJsSha256=" + hash + "\n", "O navegador"},
      {"key and hex in another case", "wajssha256=" + hash.toUpper() + "\n", "O navegador"},
      {"another hash", "WaJsSha256=" + QByteArray(64, '0') + "\n", "O arquivo"},
      {"no key: the hash of the build", "", "O arquivo"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each pass rewrites Config.ini. A matching hash leads to the browser error, and any other
    // hash stops at the file error.
    Config("Modo=WEB\nNavegador=/bin/true\n" + c.Lines);
    QString error;
    const std::unique_ptr<TInject> inject = CreateInject(Dir.path(), error);
    ASSERT_NE(inject, nullptr) << error.toStdString();
    // StartMainProcess fails in every case; only the point where it fails differs.
    EXPECT_FALSE(inject->StartMainProcess(error));
    EXPECT_TRUE(error.startsWith(QString::fromUtf8(c.Error))) << error.toStdString();
  }
}

}  // namespace
