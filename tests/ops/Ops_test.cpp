// The operator's tools without a running service: token check, outage alarm, settings.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTime>
#include <QTimeZone>
#include <QUrl>

#include "data/SecretBox.h"
#include "dispatch/PanelState.h"
#include "ops/Ops.Alerts.h"
#include "ops/Ops.HttpEndpoint.h"
#include "ops/Ops.Report.h"
#include "ops/Ops.Settings.h"
#include "support/Files.h"

namespace {

// One row of the token table: name labels the generated test, header is the raw Authorization
// value, and accepted is what Authorized must return for it.
struct TAuthCase {
  const char* name;
  QByteArray header;
  bool accepted;
};

// gtest prints a parameter through PrintTo when a case fails; printing only the name keeps the
// header, which carries the token, out of the failure output.
void PrintTo(const TAuthCase& c, std::ostream* os) { *os << c.name; }

class TokenCheck : public ::testing::TestWithParam<TAuthCase> {};

// Every row is checked against the same expected token. Bearer and Basic both pass, the scheme is
// matched without regard to case, and trailing spaces are ignored. A prefix, a longer value, the
// token as Basic user, Basic without a colon, another scheme and a bare token are all refused.
TEST_P(TokenCheck, AcceptsOnlyTheExactToken) {
  EXPECT_EQ(THttpEndpoint::Authorized(GetParam().header, "s3gr3d0-longo"), GetParam().accepted);
}

// The last argument turns each row's name into the test's suffix, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Headers, TokenCheck,
    ::testing::Values(
        TAuthCase{"bearer", "Bearer s3gr3d0-longo", true},
        TAuthCase{"bearer_any_case", "bearer   s3gr3d0-longo  ", true},
        TAuthCase{"basic_password", "Basic " + QByteArray("operador:s3gr3d0-longo").toBase64(),
                  true},
        TAuthCase{"basic_no_user", "Basic " + QByteArray(":s3gr3d0-longo").toBase64(), true},
        TAuthCase{"missing", "", false}, TAuthCase{"wrong", "Bearer s3gr3d0-curto", false},
        TAuthCase{"prefix_only", "Bearer s3gr3d0", false},
        TAuthCase{"longer", "Bearer s3gr3d0-longo-mais", false},
        TAuthCase{"empty_bearer", "Bearer ", false},
        TAuthCase{"token_as_basic_user", "Basic " + QByteArray("s3gr3d0-longo:").toBase64(), false},
        TAuthCase{"basic_without_colon", "Basic " + QByteArray("s3gr3d0-longo").toBase64(), false},
        TAuthCase{"other_scheme", "Token s3gr3d0-longo", false},
        TAuthCase{"bare_token", "s3gr3d0-longo", false}),
    [](const auto& info) { return std::string(info.param.name); });

// listening is the address the endpoint binds; host is the Host header the client sends.
struct THostCase {
  const char* name;
  const char* listening;
  QByteArray host;
  bool accepted;
};

void PrintTo(const THostCase& c, std::ostream* os) { *os << c.name; }

class HostCheck : public ::testing::TestWithParam<THostCase> {};

// A page of another site that points its own name at this machine (DNS rebinding) sends
// that name as Host.
TEST_P(HostCheck, OnlyTheServiceAddressLocalhostAndListedNames) {
  // The accepted list is built from the listen address plus one configured name, and a failure
  // prints it joined by spaces so the allowed hosts show next to the wrong verdict.
  const QStringList accepted = THttpEndpoint::AcceptedHosts(
      QString::fromLatin1(GetParam().listening), {QStringLiteral("painel.exemplo.com.br")});
  EXPECT_EQ(THttpEndpoint::HostAccepted(GetParam().host, accepted), GetParam().accepted)
      << accepted.join(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostCheck,
    ::testing::Values(THostCase{"address_with_port", "127.0.0.1", "127.0.0.1:8470", true},
                      THostCase{"address", "127.0.0.1", "127.0.0.1", true},
                      THostCase{"localhost", "127.0.0.1", "localhost:8470", true},
                      THostCase{"localhost_upper_dot", "127.0.0.1", "LocalHost.:8470", true},
                      THostCase{"listed_name", "127.0.0.1", "Painel.Exemplo.com.br", true},
                      THostCase{"v6_listening", "::1", "[::1]:8470", true},
                      THostCase{"v6_other", "::1", "[::2]:8470", false},
                      THostCase{"rebinding_name", "127.0.0.1", "atacante.exemplo:8470", false},
                      THostCase{"listed_name_as_suffix", "127.0.0.1", "x.painel.exemplo.com.br",
                                false},
                      THostCase{"other_loopback", "127.0.0.1", "127.0.0.2:8470", false},
                      THostCase{"empty", "127.0.0.1", "", false},
                      THostCase{"port_only", "127.0.0.1", ":8470", false},
                      THostCase{"wildcard_own_loopback", "0.0.0.0", "127.0.0.1:8470", true},
                      THostCase{"wildcard_name", "0.0.0.0", "atacante.exemplo", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Update takes whether the service is down and a time in ms, and returns true only on the call
// where the current outage reaches the 60 s limit.
TEST(OutageAlarm, FiresOncePerOutageAfterTheLimit) {
  TOutageAlarm alarm(60);
  struct TStep {
    bool down;
    int64_t atMs;
    bool fires;
  };
  // The outage starts at 1000, so 60999 is 59999 ms down and 61000 is exactly 60000 ms, the first
  // step that fires: the limit is inclusive. After the up report at 900500 the count restarts at
  // 901000, so the next alarm falls at 961000.
  const TStep steps[] = {
      {false, 0, false},      {true, 1000, false},    // outage starts
      {true, 60999, false},                           // 59.999 s: not yet
      {true, 61000, true},                            // 60 s: once
      {true, 200000, false},  {true, 900000, false},  // still down: no repeat
      {false, 900500, false},                         // back
      {true, 901000, false},  {true, 960999, false},
      {true, 961000, true},  // a new outage alerts again
  };
  for (const TStep& s : steps) EXPECT_EQ(alarm.Update(s.down, s.atMs), s.fires) << "at " << s.atMs;
  // DownForMs measures from the start of the current outage: 961500 - 901000 = 60500.
  EXPECT_EQ(alarm.DownForMs(961500), 60500);
}

// With limit 0 the first down report already meets it; the second, still in the same outage, does
// not fire again.
TEST(OutageAlarm, ZeroLimitFiresAtTheFirstDownReport) {
  TOutageAlarm alarm(0);
  EXPECT_TRUE(alarm.Update(true, 5));
  EXPECT_FALSE(alarm.Update(true, 6));
}

// Each test gets a fresh temporary folder holding Config.ini, and a TSecretBox whose key path lies
// inside that folder.
class OpsSettings : public ::testing::Test {
 protected:
  // Every path of the fixture depends on the folder, so a failed creation stops the test before it
  // writes anywhere.
  void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
  void Write(const QByteArray& text) { kptest::WriteBytes(Path(), text); }
  QByteArray Read() { return kptest::ReadBytes(Path()); }
  QString Path() const { return tmp.filePath(QStringLiteral("Config.ini")); }
  QTemporaryDir tmp;
  // tmp is declared before box, so the folder already exists when box is built from a path inside
  // it.
  TSecretBox box{tmp.filePath(QStringLiteral("chave/password.key"))};
};

// With no [Servico] section: port 0 keeps the endpoint off, the address is loopback, and there is
// neither token nor alert command.
TEST_F(OpsSettings, DefaultsKeepTheEndpointOffAndOnLoopback) {
  Write("[Banco]\nDriverID=SQLITE\n");
  QString problem;
  const TOpsSettings s = LoadOpsSettings(Path(), box, problem);
  EXPECT_TRUE(problem.isEmpty());
  EXPECT_EQ(s.HttpPorta, 0);
  EXPECT_EQ(s.HttpEndereco, "127.0.0.1");
  EXPECT_TRUE(s.HttpToken.isEmpty());
  EXPECT_TRUE(s.AlertaComando.isEmpty());
}

TEST_F(OpsSettings, TokenWrittenInClearIsStoredProtectedAndStillReads) {
  // A comment line above the token and an unrelated section below it let the test check that the
  // rewrite touches only the HttpToken line.
  Write("; mantido\n[Servico]\nHttpPorta=8470\nHttpToken=abc-123-segredo\n[Outra]\nX=1\n");
  QString problem;
  EXPECT_EQ(LoadOpsSettings(Path(), box, problem).HttpToken, "abc-123-segredo");
  EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
  const QByteArray file = Read();
  // After the first load the clear token is gone, and the key's value begins with the TSecretBox
  // marker.
  EXPECT_FALSE(file.contains("abc-123-segredo")) << file.toStdString();
  EXPECT_TRUE(file.contains("HttpToken=" + TSecretBox::Marker().toLatin1())) << file.toStdString();
  // The text before and after the token line is kept byte for byte.
  EXPECT_TRUE(file.startsWith("; mantido\n[Servico]\nHttpPorta=8470\n"));
  EXPECT_TRUE(file.endsWith("[Outra]\nX=1\n"));

  // Read again: the protected form opens to the same token, and the file stays as it is.
  const TOpsSettings again = LoadOpsSettings(Path(), box, problem);
  EXPECT_EQ(again.HttpToken, "abc-123-segredo");
  EXPECT_FALSE(again.HttpTokenIlegivel);
  // The second load finds the value already protected and writes nothing back.
  EXPECT_EQ(Read(), file);
}

TEST_F(OpsSettings, WithAnEndpointAndNoTokenOneIsMadeStoredProtectedAndKept) {
  Write("[Servico]\nHttpPorta=8470\n");
  QString problem;
  const TOpsSettings made = LoadOpsSettings(Path(), box, problem);
  EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
  // HttpTokenGerado flags a token that the loader made itself.
  EXPECT_TRUE(made.HttpTokenGerado);
  // 32 random bytes, usable in an address as they are.
  EXPECT_EQ(made.HttpToken.size(), 43) << made.HttpToken.toStdString();
  EXPECT_EQ(QUrl::toPercentEncoding(made.HttpToken), made.HttpToken.toLatin1());
  const QByteArray file = Read();
  EXPECT_FALSE(file.contains(made.HttpToken.toLatin1())) << file.toStdString();
  EXPECT_TRUE(file.contains("HttpToken=" + TSecretBox::Marker().toLatin1())) << file.toStdString();

  // A second read yields the same token and still reports it as made, so that flag is recovered
  // from what is stored.
  const TOpsSettings again = LoadOpsSettings(Path(), box, problem);
  EXPECT_EQ(again.HttpToken, made.HttpToken);
  EXPECT_TRUE(again.HttpTokenGerado);
  EXPECT_EQ(Read(), file);

  // Another folder gets another token.
  QTemporaryDir other;
  // The same box in a new folder gives a different token, so a made token does not follow from the
  // key alone.
  kptest::WriteBytes(other.filePath(QStringLiteral("Config.ini")), "[Servico]\nHttpPorta=1\n");
  EXPECT_NE(LoadOpsSettings(other.filePath(QStringLiteral("Config.ini")), box, problem).HttpToken,
            made.HttpToken);

  // The operator's own token replaces it and is no longer taken for a made one.
  QByteArray edited = file;
  // The whole HttpToken line, up to but not including its newline, is swapped for a clear value,
  // as a hand edit of the file would do.
  edited.replace(edited.indexOf("HttpToken="),
                 edited.indexOf('\n', edited.indexOf("HttpToken=")) - edited.indexOf("HttpToken="),
                 "HttpToken=do-operador");
  Write(edited);
  const TOpsSettings own = LoadOpsSettings(Path(), box, problem);
  EXPECT_EQ(own.HttpToken, "do-operador");
  // A value written by hand clears the made flag. It stays cleared both on the load that protects
  // it and on the next load, which reads the protected form.
  EXPECT_FALSE(own.HttpTokenGerado);
  EXPECT_FALSE(LoadOpsSettings(Path(), box, problem).HttpTokenGerado);
}

TEST_F(OpsSettings, WithoutAnEndpointNoTokenIsMade) {
  // Port 0 means no endpoint: no token is made, and the file stays exactly as written.
  Write("[Servico]\nHttpPorta=0\n");
  QString problem;
  EXPECT_TRUE(LoadOpsSettings(Path(), box, problem).HttpToken.isEmpty());
  EXPECT_EQ(Read(), "[Servico]\nHttpPorta=0\n");
}

TEST_F(OpsSettings, ProtectedTokenUnderAnotherKeyIsReportedNeverUsed) {
  // A second box with its own key path protects a value that the fixture's box cannot open.
  TSecretBox other(tmp.filePath(QStringLiteral("outra/password.key")));
  QString stored = other.Protect(QStringLiteral("abc"));
#ifdef Q_OS_WIN
  // DPAPI keeps one key per computer, none to differ here: a value whose blob does not open
  // (another computer's, or damaged) stands in.
  const qsizetype at = stored.size() - 6;  // in the signature at its end
  // The character six from the end is switched between A and B, so it changes whatever it was.
  stored[at] = stored[at] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
#endif
  Write("[Servico]\nHttpToken=" + stored.toUtf8() + "\n");
  QString problem;
  const TOpsSettings s = LoadOpsSettings(Path(), box, problem);
  // An unreadable token leaves HttpToken empty, sets HttpTokenIlegivel and names the key in
  // problem instead of failing the whole load.
  EXPECT_TRUE(s.HttpToken.isEmpty());
  EXPECT_TRUE(s.HttpTokenIlegivel);
  EXPECT_TRUE(problem.contains("HttpToken")) << problem.toStdString();

  // The endpoint refuses to start rather than run without the token the operator set.
  THttpEndpoint endpoint([] { return TOpsState(); }, [] { return QByteArray(); });
  TOpsSettings withPort = s;
  withPort.HttpPorta = 1;
  QString error;
  // A nonzero port asks for the endpoint, so the unreadable token is what makes Start refuse.
  EXPECT_FALSE(endpoint.Start(withPort, error));
  EXPECT_TRUE(error.contains("HttpToken")) << error.toStdString();
}

// generated marks a token as made by the loader; the default false stands for one the operator
// set.
struct TAddressCase {
  const char* name;
  const char* address;
  const char* token;
  bool starts;
  bool generated = false;
};

void PrintTo(const TAddressCase& c, std::ostream* os) { *os << c.name; }

class EndpointAddress : public ::testing::TestWithParam<TAddressCase> {};

TEST_P(EndpointAddress, OutsideLoopbackNeedsATokenTheOperatorSet) {
  THttpEndpoint endpoint([] { return TOpsState(); }, [] { return QByteArray(); });
  TOpsSettings s;
  s.HttpEndereco = QString::fromLatin1(GetParam().address);
  s.HttpToken = QString::fromLatin1(GetParam().token);
  s.HttpTokenGerado = GetParam().generated;
  // A started endpoint reports the port it actually bound; a refused one keeps 0.
  s.HttpPorta = 0;  // any free port
  QString error;
  EXPECT_EQ(endpoint.Start(s, error), GetParam().starts) << error.toStdString();
  if (GetParam().starts) {
    EXPECT_NE(endpoint.Port(), 0);
  } else {
    EXPECT_TRUE(error.contains(QStringLiteral("HttpToken"))) << error.toStdString();
    EXPECT_EQ(endpoint.Port(), 0);
  }
}

// Loopback and localhost start without a token, while the v4 and v6 wildcards need one. A made
// token is enough on loopback but not on a wildcard.
INSTANTIATE_TEST_SUITE_P(
    Addresses, EndpointAddress,
    ::testing::Values(TAddressCase{"loopback", "127.0.0.1", "", true},
                      TAddressCase{"localhost", "localhost", "", true},
                      TAddressCase{"any_v4", "0.0.0.0", "", false},
                      TAddressCase{"any_v6", "::", "", false},
                      TAddressCase{"any_with_token", "0.0.0.0", "t0k3n", true},
                      TAddressCase{"loopback_generated", "127.0.0.1", "t0k3n", true, true},
                      TAddressCase{"any_generated", "0.0.0.0", "t0k3n", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The window's state is on /health only where one is set, with its next opening.
TEST(HealthWindow, ShownOnlyWhenSetWithItsNextOpening) {
  // A default TOpsState has no window configured, so the janela_envio key must be absent.
  TOpsState s;
  EXPECT_FALSE(
      QJsonDocument::fromJson(HealthJson(s)).object().contains(QStringLiteral("janela_envio")));
  s.Dispatch.JanelaConfigurada = true;
  s.Dispatch.JanelaAberta = false;
  // The opening time carries a fixed offset of minus three hours, and the JSON must keep that
  // offset in its ISO text rather than converting to UTC.
  s.Dispatch.JanelaAbre =
      QDateTime(QDate(2026, 3, 11), QTime(8, 0), QTimeZone(-3 * 3600));
  const QJsonObject janela = QJsonDocument::fromJson(HealthJson(s))
                                 .object()
                                 .value(QStringLiteral("janela_envio"))
                                 .toObject();
  // toBool(true) falls back to true, so a missing aberta key fails the check instead of passing as
  // false.
  EXPECT_FALSE(janela.value(QStringLiteral("aberta")).toBool(true));
  EXPECT_EQ(janela.value(QStringLiteral("abre_em")).toString(),
            QStringLiteral("2026-03-11T08:00:00-03:00"));
}

}  // namespace

// The console the window and the page share: the last 200 lines, each once, in order.
TEST(PanelState, KeepsTheLast200LinesAndHandsOutThoseAfterASequence) {
  TPanelState p;
  // Every fiftieth line is an error. Putting 250 lines into a 200-line buffer drops the first 50,
  // so the oldest line kept is sequence 51.
  for (int i = 1; i <= 250; ++i) p.AddLine(QStringLiteral("linha %1").arg(i), i % 50 == 0);
  const TPanelState::TSnapshot all = p.Snapshot();
  ASSERT_EQ(all.Linhas.size(), size_t(TPanelState::kMaxLines));
  EXPECT_EQ(all.Linhas.front().Seq, 51u);
  // Stored text already carries a time and level prefix ending in "] [INFO] ".
  EXPECT_TRUE(all.Linhas.front().Text.endsWith(QStringLiteral("] [INFO] linha 51")));
  EXPECT_EQ(all.UltimaLinha, 250u);
  // Snapshot(n) hands out the lines whose sequence is above n: after 248 come 249 and 250, and
  // after 250 comes nothing.
  const TPanelState::TSnapshot after = p.Snapshot(248);
  ASSERT_EQ(after.Linhas.size(), 2u);
  EXPECT_EQ(after.Linhas[0].Seq, 249u);
  EXPECT_TRUE(after.Linhas[1].Erro);
  EXPECT_TRUE(after.Linhas[1].Text.contains(QStringLiteral("] [ERRO] linha 250")));
  EXPECT_TRUE(p.Snapshot(250).Linhas.empty());
  // The instance's name, and tabs as spaces, as the window's console shows them.
  EXPECT_EQ(TPanelState::ConsoleLine(QTime(7, 5, 3), QStringLiteral("a\tb"), false,
                                     QStringLiteral("loja1")),
            QStringLiteral("[07:05:03] [INFO] [loja1] a b"));
}

// A connection spends the code waiting to be scanned.
TEST(PanelState, ConnectingDropsTheQrCode) {
  TPanelState p;
  // Setting a code makes QrVersao nonzero, and 0 stands for no code.
  p.SetQrCode("png");
  EXPECT_NE(p.Snapshot().QrVersao, 0u);
  p.SetConnected(true);
  EXPECT_EQ(p.Snapshot().QrVersao, 0u);
  EXPECT_TRUE(p.QrCode().isEmpty());
  EXPECT_TRUE(p.Snapshot().Conectado);
}

// The rows given up, newest first, with the reason their MOTIVO got; at most 50.
TEST(DispatchStats, KeepsTheLastRowsGivenUpWithTheirReasons) {
  TDispatchStats s;
  // Each id gets a reason and is then marked as an error, 60 in all, past the 50 kept.
  for (int id = 1; id <= 60; ++id) {
    s.Motivo(id, QStringLiteral("motivo %1").arg(id));
    s.MarkedError(id, QStringLiteral("destino %1").arg(id));
  }
  // A reason without MarkedError is not a row given up, so id 99 is left out of the list.
  s.Motivo(99, QStringLiteral("falhou uma vez"));  // not given up: not listed
  s.Sent();
  const TDispatchStats::TSnapshot snap = s.Snapshot();
  // Newest first: the front is 60, and keeping 50 puts 60 - 49 = 11 at the back. ErrosHoje still
  // counts all 60.
  ASSERT_EQ(snap.UltimasFalhas.size(), size_t(TDispatchStats::kMaxFalhas));
  EXPECT_EQ(snap.UltimasFalhas.front().ID, 60);
  EXPECT_EQ(snap.UltimasFalhas.front().Motivo, QStringLiteral("motivo 60"));
  EXPECT_EQ(snap.UltimasFalhas.back().ID, 11);
  EXPECT_EQ(snap.ErrosHoje, 60u);
  EXPECT_EQ(snap.EnviadasHoje, 1u);
  // A second reason for the same id replaces the first, and the row takes whichever is current
  // when it is marked.
  TDispatchStats t;
  t.Motivo(7, QStringLiteral("primeiro"));
  t.Motivo(7, QStringLiteral("último"));
  t.MarkedError(7, QStringLiteral("x"));
  EXPECT_EQ(t.Snapshot().UltimasFalhas.front().Motivo, QStringLiteral("último"));
}
