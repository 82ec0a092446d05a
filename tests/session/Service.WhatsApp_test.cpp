/*
 * Checks TWhatsAppService against a component double. Each test calls the service's Handle methods
 * directly, as the component's events would, then reads what subscribers saw and what the service
 * stored. The fixture writes every subscriber event and the component's GetMe into one trace, so
 * tests can assert both content and order. Status reports are checked from a table, and the two
 * disconnect handlers through one member-pointer parameter. Sends are checked for their refusals
 * before authentication, without a component, and for paths with no file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <string>
#include <vector>

#include "data/Errors.h"
#include "support/FakeInject.h"
#include "whatsapp/Service.WhatsApp.h"

using kptest::TFakeInject;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// A service over the component double, whose events, and the component's GetMe, are written
// into one trace, so that their order can be checked.
class SessionTest : public ::testing::Test {
 protected:
  // Each subscriber turns its event into a text entry, so one vector holds the interleaving of
  // logs, status changes, connects and disconnects.
  SessionTest() : Service(&Inject) {
    Inject.OnGetMe = [this] { Trace.push_back("GetMe"); };
    Service.OnLog = [this](const QString& Msg, bool IsError) {
      // A log becomes "log:" plus message plus severity, e.g. the error "WhatsApp desconectado."
      // is stored as "log:WhatsApp desconectado.:erro".
      Trace.push_back("log:" + Msg.toStdString() + (IsError ? ":erro" : ":info"));
    };
    Service.OnStatus = [this](TWhatsAppStatus Status, const QString& Descricao) {
      // The status is stored by ordinal, so wasOnline with the text ONLINE reads "status:3:ONLINE"
      // in the expectations below.
      Trace.push_back("status:" + std::to_string(int(Status)) + ":" + Descricao.toStdString());
    };
    // The sender is kept apart so tests can check that the service passes itself as the sender.
    Service.OnConnected = [this](void* Sender) {
      Trace.push_back("connected");
      Senders.push_back(Sender);
    };
    Service.OnDisconnected = [this](void* Sender) {
      Trace.push_back("disconnected");
      Senders.push_back(Sender);
    };
    Service.OnNumber = [this](const QString& Number) {
      Trace.push_back("number:" + Number.toStdString());
    };
    Service.OnQrCode = [this](const QByteArray& Png) { QrCodes.push_back(Png); };
  }

  // Drives the service to authenticated with a number through the same handlers a component would
  // call. It then drops those records, so a test sees only the events of its own step.
  void Authenticate() {
    Service.HandleGetStatus(Server_Connected, true);
    Service.HandleGetMyNumber("5511999998888");
    Trace.clear();
    Senders.clear();
  }

  // Declared before Service, so it is built first and destroyed last around the service that is
  // given its address.
  TFakeInject Inject{false};
  TWhatsAppService Service;
  std::vector<std::string> Trace;
  std::vector<void*> Senders;
  std::vector<QByteArray> QrCodes;
};

TEST_F(SessionTest, StartsDisconnectedWithNoNumber) {
  EXPECT_FALSE(Service.IsAuthenticated());
  EXPECT_TRUE(Service.ConnectedNumber().isEmpty());
  EXPECT_EQ(Service.CurrentStatus(), wasDesconectado);
}

// ---- Status reports ---------------------------------------------------------------

struct StatusCase {
  // Ordinal is a plain int so the table can also hold values outside the named reports, 12 and
  // 255, which are cast in at the call.
  int Ordinal;
  bool Authenticated;
  TWhatsAppStatus Expected;
  const char* Descricao;
  // AuthenticatedPath marks the reports that set the session authenticated and raise a connected
  // event; TimeoutLog marks the ones that also log an error line.
  bool AuthenticatedPath;
  bool TimeoutLog;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << "TStatusType(" << c.Ordinal << ")" << (c.Authenticated ? " auth" : " not-auth");
}

// Each listed report appears with the authenticated flag both true and false. Only
// Inject_Initialized and Server_Connected with true reach ONLINE. For example, Server_Connected
// without authentication gives wasConectado "Conectado", and the ordinals 12 and 255 give
// wasDesconectado "Desconhecido".
const StatusCase kStatusCases[] = {
    {Inject_Initialized, true, wasOnline, "ONLINE", true, false},
    {Inject_Initialized, false, wasInicializado, "Inicializado", false, false},
    {Inject_Initializing, true, wasInicializando, "Inicializando...", false, false},
    {Inject_Initializing, false, wasInicializando, "Inicializando...", false, false},
    {Inject_Destroying, true, wasDesconectado, "Desconhecido", false, false},
    {Inject_Destroying, false, wasDesconectado, "Desconhecido", false, false},
    {Inject_Destroy, true, wasDesconectado, "Desconhecido", false, false},
    {Inject_Destroy, false, wasDesconectado, "Desconhecido", false, false},
    {Server_Disconnected, true, wasDesconectado, "Desconectado", false, false},
    {Server_Disconnected, false, wasDesconectado, "Desconectado", false, false},
    {Server_Disconnecting, true, wasDesconectado, "Desconhecido", false, false},
    {Server_Disconnecting, false, wasDesconectado, "Desconhecido", false, false},
    {Server_Connected, true, wasOnline, "ONLINE", true, false},
    {Server_Connected, false, wasConectado, "Conectado", false, false},
    {Server_ConnectedDown, true, wasDesconectado, "Desconhecido", false, false},
    {Server_ConnectedDown, false, wasDesconectado, "Desconhecido", false, false},
    {Server_Connecting, true, wasConectando, "Conectando...", false, false},
    {Server_Connecting, false, wasConectando, "Conectando...", false, false},
    {Server_ConnectingNoPhone, true, wasDesconectado, "Desconhecido", false, false},
    {Server_ConnectingNoPhone, false, wasDesconectado, "Desconhecido", false, false},
    {Server_ConnectingReaderCode, true, wasDesconectado, "Desconhecido", false, false},
    {Server_ConnectingReaderCode, false, wasDesconectado, "Desconhecido", false, false},
    {Server_TimeOut, true, wasTimeout, "Timeout", false, true},
    {Server_TimeOut, false, wasTimeout, "Timeout", false, true},
    {12, true, wasDesconectado, "Desconhecido", false, false},
    {255, false, wasDesconectado, "Desconhecido", false, false},
};

class StatusMapping : public SessionTest, public ::testing::WithParamInterface<StatusCase> {};

// What a subscriber sees of each report: the status and its text, whether the session
// counts as connected (and says so), and the error line of a time-out.
TEST_P(StatusMapping, ReportShowsItsStatus) {
  const StatusCase& c = GetParam();
  // Start from a status that no report maps to, so that the stored value is seen to change.
  Service.HandleDisconnected();
  // Clearing here drops the disconnect's own status, log and event, so each count below sees only
  // the report under test.
  Trace.clear();
  Senders.clear();

  Service.HandleGetStatus(static_cast<TStatusType>(c.Ordinal), c.Authenticated);

  // Counting rather than searching catches a status or event raised twice for one report.
  const auto seen = [&](const std::string& e) { return std::count(Trace.begin(), Trace.end(), e); };
  EXPECT_EQ(seen("status:" + std::to_string(int(c.Expected)) + ":" + c.Descricao), 1)
      << ::testing::PrintToString(Trace);
  EXPECT_EQ(Service.CurrentStatus(), c.Expected);
  // The flag was false after the disconnect, so it can only be true here when the report itself
  // authenticated.
  EXPECT_EQ(Service.IsAuthenticated(), c.AuthenticatedPath);
  EXPECT_EQ(seen("connected"), c.AuthenticatedPath ? 1 : 0);
  EXPECT_EQ(seen("log:Timeout na conexão WhatsApp.:erro"), c.TimeoutLog ? 1 : 0);
  if (c.AuthenticatedPath) {
    EXPECT_THAT(Senders, ElementsAre(&Service));
  }
}

INSTANTIATE_TEST_SUITE_P(AllReports, StatusMapping, ::testing::ValuesIn(kStatusCases));

// The window restarts its dispatch timer on every connected event, so each report raises it.
TEST_F(SessionTest, EveryAuthenticatedReportSaysConnectedAgain) {
  // The same report twice: nothing is deduplicated, so both reports raise connected and status.
  Service.HandleGetStatus(Inject_Initialized, true);
  Service.HandleGetStatus(Inject_Initialized, true);
  EXPECT_EQ(std::count(Trace.begin(), Trace.end(), "connected"), 2);
  EXPECT_EQ(std::count(Trace.begin(), Trace.end(), "status:3:ONLINE"), 2);
  EXPECT_TRUE(Service.IsAuthenticated());
}

TEST_F(SessionTest, ReportsNeverClearTheFlagOrTheNumber) {
  Authenticate();
  // After Authenticate, reports with the flag false only move the status. The last one,
  // Server_ConnectedDown, leaves wasDesconectado, as the table maps it.
  for (TStatusType s : {Server_Connected, Server_Disconnected, Server_TimeOut, Inject_Initialized,
                        Server_ConnectedDown}) {
    Service.HandleGetStatus(s, false);
    EXPECT_TRUE(Service.IsAuthenticated()) << int(s);
    EXPECT_EQ(Service.ConnectedNumber(), "5511999998888") << int(s);
  }
  EXPECT_EQ(Service.CurrentStatus(), wasDesconectado);
}

TEST_F(SessionTest, StatusIsStoredWithoutSubscriber) {
  // With no subscribers the handler skips the raises but still stores the status and sets the
  // flag.
  Service.OnStatus = nullptr;
  Service.OnConnected = nullptr;
  Service.HandleGetStatus(Server_Connected, true);
  EXPECT_EQ(Service.CurrentStatus(), wasOnline);
  EXPECT_TRUE(Service.IsAuthenticated());
}

TEST_F(SessionTest, AuthenticatedReportWithoutComponentStillAuthenticates) {
  TWhatsAppService alone(nullptr);
  std::vector<std::string> trace;
  alone.OnConnected = [&](void*) { trace.push_back("connected"); };
  alone.OnStatus = [&](TWhatsAppStatus, const QString& d) { trace.push_back(d.toStdString()); };
  alone.HandleGetStatus(Inject_Initialized, true);
  // The connected event comes before the status text, and neither needs a component.
  EXPECT_THAT(trace, ElementsAre("connected", "ONLINE"));
  EXPECT_TRUE(alone.IsAuthenticated());
}

// ---- Component events -------------------------------------------------------------

struct DisconnectCase {
  const char* Name;
  // A pointer to member lets both disconnect handlers run the same tests, called as
  // (Service.*Handler)().
  void (TWhatsAppService::*Handler)();
  const char* Log;
};

class Disconnect : public SessionTest, public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(Disconnect, ClearsSessionThenStatusLogAndEventInOrder) {
  Authenticate();
  (Service.*GetParam().Handler)();
  // The order is required: the OFFLINE status first, then the handler's own error line, then the
  // disconnected event.
  EXPECT_THAT(Trace, ElementsAre("status:4:OFFLINE", std::string("log:") + GetParam().Log + ":erro",
                                 "disconnected"));
  EXPECT_THAT(Senders, ElementsAre(&Service));
  EXPECT_FALSE(Service.IsAuthenticated());
  EXPECT_TRUE(Service.ConnectedNumber().isEmpty());
  EXPECT_EQ(Service.CurrentStatus(), wasOffline);
}

TEST_P(Disconnect, StateChangesAlsoWithoutSubscribers) {
  Authenticate();
  TWhatsAppService& s = Service;
  s.OnLog = nullptr;
  s.OnStatus = nullptr;
  s.OnDisconnected = nullptr;
  (s.*GetParam().Handler)();
  EXPECT_FALSE(s.IsAuthenticated());
  EXPECT_EQ(s.CurrentStatus(), wasOffline);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, Disconnect,
    ::testing::Values(DisconnectCase{"Disconnected", &TWhatsAppService::HandleDisconnected,
                                     "WhatsApp desconectado."},
                      DisconnectCase{"Brute", &TWhatsAppService::HandleDisconnectedBrute,
                                     "Desconexão forçada pelo aparelho."}),
    [](const auto& info) { return std::string(info.param.Name); });

// An established TCP connection is only logged as info; neither status nor authentication changes.
TEST_F(SessionTest, TcpConnectOnlyLogs) {
  Service.HandleConnected();
  EXPECT_THAT(Trace, ElementsAre("log:WhatsApp: conexão TCP estabelecida.:info"));
  EXPECT_FALSE(Service.IsAuthenticated());
  EXPECT_EQ(Service.CurrentStatus(), wasDesconectado);
}

TEST_F(SessionTest, MyNumberIsStoredLoggedAndRaised) {
  // Storing the number logs it and raises it but does not authenticate; the flag comes only from a
  // status report.
  Service.HandleGetMyNumber("5511999998888");
  EXPECT_THAT(Trace,
              ElementsAre("log:WhatsApp autenticado: 5511999998888:info", "number:5511999998888"));
  EXPECT_EQ(Service.ConnectedNumber(), "5511999998888");
  EXPECT_FALSE(Service.IsAuthenticated());
}

TEST_F(SessionTest, QrCodeBytesArePassedOn) {
  const QByteArray png("\x89PNG\r\n\x1a\n...", 11);
  Service.HandleGetQrCode(png);
  ASSERT_EQ(QrCodes.size(), 1u);
  EXPECT_EQ(QrCodes[0], png);
}

TEST_F(SessionTest, QrCodeWithoutImageOrSubscriberIsDropped) {
  // Both a null and an empty byte array count as no image and raise nothing.
  Service.HandleGetQrCode(QByteArray());
  Service.HandleGetQrCode(QByteArray(""));
  EXPECT_THAT(QrCodes, IsEmpty());
  Service.OnQrCode = nullptr;
  Service.HandleGetQrCode(QByteArray("png"));  // no subscriber: must not throw
  EXPECT_THAT(QrCodes, IsEmpty());
  EXPECT_THAT(Trace, IsEmpty());
}

// ---- Login and logout -------------------------------------------------------------

TEST_F(SessionTest, LogoutClearsAtOnceWithoutEvents) {
  Service.HandleGetStatus(Server_Connected, true);
  Service.HandleGetMyNumber("5511999998888");
  // Only the trace is cleared, so the number and flag set above are still there when Logout runs.
  Trace.clear();
  // Runs inside the component's logout, so these checks see the session as it was when the
  // component was told.
  Inject.OnLogout = [this] {
    // The component is told only after the session is cleared.
    EXPECT_FALSE(Service.IsAuthenticated());
    EXPECT_TRUE(Service.ConnectedNumber().isEmpty());
  };
  Service.Logout();
  EXPECT_EQ(Inject.Logouts, 1);
  EXPECT_THAT(Trace, IsEmpty());
  // Logout raises no status, so the stored status stays wasOnline, yet the send is refused because
  // the flag is gone.
  EXPECT_EQ(Service.CurrentStatus(), wasOnline);
  EXPECT_FALSE(Service.SendText("5511988887777@c.us", "oi"));
}

// Without a component the status report still authenticates, but RequestAuth and Logout raise
// nothing and both sends are refused.
TEST(SessionWithoutComponent, DoesNothingAndRefusesSends) {
  TWhatsAppService s(nullptr);
  bool raised = false;
  s.OnLog = [&](const QString&, bool) { raised = true; };
  s.OnStatus = [&](TWhatsAppStatus, const QString&) { raised = true; };
  s.HandleGetStatus(Server_Connected, true);
  // Reset because the report above raised status; only the calls after it are checked.
  raised = false;
  s.RequestAuth();
  s.Logout();
  EXPECT_FALSE(raised);
  EXPECT_TRUE(s.IsAuthenticated());  // Logout without a component does nothing
  EXPECT_FALSE(s.SendText("5511988887777@c.us", "oi"));
  QTemporaryDir dir;
  // The file exists, so the refusal comes from the missing component and not from the path.
  QFile f(dir.filePath("a.txt"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  EXPECT_FALSE(s.SendFile("5511988887777@c.us", f.fileName(), "oi"));
}

TEST_F(SessionTest, ComponentFailuresPassThrough) {
  // The exception leaves RequestAuth after one start, before the showing step is reached, and the
  // service does not catch it.
  Inject.OnQrStart = [] { throw EKpError("sem navegador"); };
  EXPECT_THROW(Service.RequestAuth(), EKpError);
  EXPECT_EQ(Inject.QrStarts, 1);
  EXPECT_EQ(Inject.QrShowings, 0);
  Inject.OnLogout = [] { throw EKpError("falhou"); };
  EXPECT_THROW(Service.Logout(), EKpError);
}

// ---- Sends ------------------------------------------------------------------------

TEST_F(SessionTest, SendTextBeforeAuthenticationRefusesWithoutCallingTheComponent) {
  EXPECT_FALSE(Service.SendText("5511988887777@c.us", "oi"));
  EXPECT_TRUE(Inject.Sent().empty());
}

TEST_F(SessionTest, SendTextHandsOverWithEmptyStage) {
  Authenticate();
  EXPECT_TRUE(Service.SendText("5511988887777@c.us", "olá"));
  ASSERT_EQ(Inject.Sent().size(), 1u);
  EXPECT_EQ(Inject.Sent()[0].Destino, "5511988887777@c.us");
  EXPECT_EQ(Inject.Sent()[0].Texto, "olá");
  // The stage is passed as a null QString, not only an empty one.
  EXPECT_TRUE(Inject.Sent()[0].Etapa.isNull());
}

TEST_F(SessionTest, SendFailuresPassThrough) {
  Authenticate();
  // Recusar makes the fake throw for that destination. The service lets the exception and its
  // message through instead of returning false.
  Inject.Recusar = {QStringLiteral("5511988887777@c.us")};
  try {
    Service.SendText("5511988887777@c.us", "oi");
    FAIL() << "expected EKpError";
  } catch (const EKpError& e) {
    EXPECT_EQ(e.Message(), "Número recusado: 5511988887777@c.us");
  }
}

class SendFileTest : public SessionTest {
 protected:
  // Writes a small real file in a temporary folder that lives as long as the test, so only the
  // checks under test can refuse the send.
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    QFile f(Dir.filePath("boleto.pdf"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("%PDF-1.4");
    f.close();
    FilePath = f.fileName();
  }
  QTemporaryDir Dir;
  QString FilePath;
};

TEST_F(SendFileTest, HandsOverAnExistingFile) {
  Authenticate();
  EXPECT_TRUE(Service.SendFile("5511988887777@c.us", FilePath, "segue"));
  ASSERT_EQ(Inject.Sent().size(), 1u);
  EXPECT_EQ(Inject.Sent()[0].Destino, "5511988887777@c.us");
  EXPECT_EQ(Inject.Sent()[0].File, FilePath);
  EXPECT_EQ(Inject.Sent()[0].Texto, "segue");
}

TEST_F(SendFileTest, RefusesBeforeAuthentication) {
  EXPECT_FALSE(Service.SendFile("5511988887777@c.us", FilePath, "segue"));
  EXPECT_TRUE(Inject.Sent().empty());
}

// Symbolic links: QFile::link makes a shortcut (.lnk) on Windows, a file of its own.
#ifndef Q_OS_WIN
TEST_F(SendFileTest, LinkCountsByItsTarget) {
  Authenticate();
  const QString good = Dir.filePath("link.pdf");
  const QString dangling = Dir.filePath("dangling.pdf");
  // The good link points at the real file, the dangling one at a file never written. Only the
  // first is handed over, under its link path.
  ASSERT_TRUE(QFile::link(FilePath, good));
  ASSERT_TRUE(QFile::link(Dir.filePath("sumiu.pdf"), dangling));
  EXPECT_TRUE(Service.SendFile("5511988887777@c.us", good, "segue"));
  EXPECT_FALSE(Service.SendFile("5511988887777@c.us", dangling, "segue"));
  ASSERT_EQ(Inject.Sent().size(), 1u);
  EXPECT_EQ(Inject.Sent()[0].File, good);
}
#endif

TEST_F(SendFileTest, RefusesWhenNoFileIsThere) {
  Authenticate();
  // A missing file, a directory and an empty path are all refused, with no component call and no
  // log line.
  for (const QString& path : {Dir.filePath("nao-existe.pdf"), Dir.path(), QString()}) {
    EXPECT_FALSE(Service.SendFile("5511988887777@c.us", path, "segue")) << path.toStdString();
  }
  EXPECT_TRUE(Inject.Sent().empty());
  EXPECT_THAT(Trace, IsEmpty());
}

}  // namespace
