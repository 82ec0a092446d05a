// The operator's page as a browser meets it: the real service (SQLite, sandbox account) and
// its page in a real headless Chromium, driven over the DevTools pipe.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtEndian>
#include <atomic>
#include <mutex>
#include <thread>

#include "ops/OpsProcess.h"
#include "ops/OpsSupport.h"
#include "support/Integracao.h"
#include "support/Outbox.h"
#include "web/FakeWhatsAppServer.h"
#include "web/WebTestSupport.h"
#include "whatsapp/engine/CdpPipe.h"

using namespace kptest;
using namespace std::chrono_literals;

namespace {

// The operator's token, written into Config.ini as HttpToken. The first test checks that it shows
// up only in the first address the browser opens, and never in a later address, a cookie, the page
// or the service's output.
const QByteArray kToken = "painel-teste-7f3a9c1e5b";

// One headless Chromium with one page, every request of it recorded.
class TBrowser {
 public:
  // Records the URL of every request the page sends and counts the JavaScript dialogs it opens.
  // The URL list is guarded by FLock and the count is atomic, because Urls() and Dialogs() read
  // them from the test thread while events arrive.
  explicit TBrowser(const QString& Profile)
      : FPipe(
            [this](const QString& Method, const QJsonObject& Params, const QString&) {
              if (Method == QLatin1String("Network.requestWillBeSent")) {
                std::lock_guard<std::mutex> g(FLock);
                FUrls << Params[QStringLiteral("request")][QStringLiteral("url")].toString();
              } else if (Method == QLatin1String("Page.javascriptDialogOpening")) {
                ++FDialogs;
              }
            },
            [] {}) {
    // Each browser gets its own profile folder, so no cookie or storage carries over from another
    // test. Starting on about:blank gives exactly one page target to attach to.
    QStringList args{
        QStringLiteral("--headless=new"),          QStringLiteral("--user-data-dir=") + Profile,
        QStringLiteral("--no-first-run"),          QStringLiteral("--disable-gpu"),
        QStringLiteral("--disable-dev-shm-usage"), QStringLiteral("about:blank")};
    // Chromium refuses to start as root unless its sandbox is turned off.
    if (::geteuid() == 0) args << QStringLiteral("--no-sandbox");
    QString err;
    // If the launch fails, FStarted stays false and Started() reports it, so each test asserts
    // before driving the page.
    FStarted = FPipe.Launch(FindBrowser(QString()), args, {}, err);
    if (!FStarted) return;
    // Takes the page target's id; with several pages the last one wins. With none, FTarget stays
    // empty, the attach yields no session and Started() is false.
    for (const QJsonValue& t :
         FPipe.Call(QStringLiteral("Target.getTargets"))[QStringLiteral("targetInfos")].toArray())
      if (t[QStringLiteral("type")].toString() == QLatin1String("page"))
        FTarget = t[QStringLiteral("targetId")].toString();
    // With flatten, commands for the page travel over the same pipe tagged with this sessionId,
    // which is what Call() passes on each request.
    FSession = FPipe
                   .Call(QStringLiteral("Target.attachToTarget"),
                         {{QStringLiteral("targetId"), FTarget},
                          {QStringLiteral("flatten"), true}})[QStringLiteral("sessionId")]
                   .toString();
    // Page.enable is needed for the dialog events and Network.enable for requestWillBeSent.
    // Without the second, FUrls would stay empty and the token checks on later addresses would
    // fail their size assertion.
    Call(QStringLiteral("Page.enable"));
    Call(QStringLiteral("Network.enable"));
  }
  ~TBrowser() { FPipe.Close(5s); }

  // Both are needed: a launched browser without an attached page session cannot run any of the
  // page commands.
  bool Started() const { return FStarted && !FSession.isEmpty(); }
  QJsonObject Call(const QString& Method, const QJsonObject& Params = {}) {
    return FPipe.Call(Method, Params, FSession);
  }
  void Navigate(const QString& Url) {
    Call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), Url}});
  }
  // returnByValue makes the result come back as plain JSON. An expression that throws or yields
  // undefined carries no value, so callers see a null that reads as "", 0 or false.
  QJsonValue Eval(const QString& Expression) {
    return Call(QStringLiteral("Runtime.evaluate"),
                {{QStringLiteral("expression"), Expression},
                 {QStringLiteral("returnByValue"),
                  true}})[QStringLiteral("result")][QStringLiteral("value")];
  }
  // A missing element falls back to {} and then to "", so polling for text before the page has
  // built the element returns empty instead of throwing.
  QString Text(const QString& Id) {
    return Eval(QStringLiteral("(document.getElementById('%1')||{}).textContent||''").arg(Id))
        .toString();
  }
  // Matches a substring, so "1" is also satisfied by "10" or "21".
  bool WaitText(const QString& Id, const QString& Part, int Seconds = 30) {
    return WaitUntil([&] { return Text(Id).contains(Part); }, Seconds);
  }
  // A missing id makes the script throw inside the page; nothing is reported back here.
  void Click(const QString& Id) {
    Eval(QStringLiteral("document.getElementById('%1').click()").arg(Id));
  }
  // Returns a copy taken under the lock, so the caller can iterate it while new requests keep
  // arriving.
  QStringList Urls() {
    std::lock_guard<std::mutex> g(FLock);
    return FUrls;
  }
  int Dialogs() const { return FDialogs; }
  // The page at Width x Height CSS pixels as PNG bytes.
  QByteArray Screenshot(int Width, int Height, bool Mobile) {
    // A scale factor of 1 makes one CSS pixel one image pixel, which lets the caller compare the
    // PNG's width with Width directly.
    Call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
         {{QStringLiteral("width"), Width},
          {QStringLiteral("height"), Height},
          {QStringLiteral("deviceScaleFactor"), 1},
          {QStringLiteral("mobile"), Mobile}});
    std::this_thread::sleep_for(300ms);  // one layout after the new size
    return QByteArray::fromBase64(Call(QStringLiteral("Page.captureScreenshot"),
                                       {{QStringLiteral("format"), "png"}})[QStringLiteral("data")]
                                      .toString()
                                      .toLatin1());
  }

 private:
  TCdpPipe FPipe;
  bool FStarted = false;
  QString FTarget, FSession;
  std::mutex FLock;
  QStringList FUrls;
  std::atomic<int> FDialogs{0};
};

// Resident memory of a process in kB, read from Linux's /proc. For "VmRSS:\t  12345 kB", mid(6)
// and trimmed() give "12345 kB", and the first word is 12345. It returns -1 if the file cannot be
// opened or has no such line.
int64_t RssKb(qint64 Pid) {
  QFile f(QStringLiteral("/proc/%1/status").arg(Pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
  return -1;
}

// Where the screenshots go: KP_SHOTS_DIR when set, else the test's own folder.
QString ShotsDir(const QString& Fallback) {
  // An empty or unset variable falls back to the given folder, which callers pass already ending
  // in a slash.
  const QByteArray dir = qgetenv("KP_SHOTS_DIR");
  if (dir.isEmpty()) return Fallback;
  QDir().mkpath(QString::fromLocal8Bit(dir));
  return QString::fromLocal8Bit(dir) + QLatin1Char('/');
}

// Each test gets its own free HTTP port and its own SQLite INTEGRACAO file in the test folder; the
// service is pointed at that file by StartService().
class OpsPage : public OpsProcess {
 protected:
  void SetUp() override {
    OpsProcess::SetUp();
    // Skips instead of failing on machines without a usable Chromium.
    if (!webtest::RequireBrowser()) GTEST_SKIP();
    port = FreePort();
    // Created before the service starts, so the table exists in the file when the service first
    // opens it.
    db = SqliteIntegracao(folder + QStringLiteral("integracao.db"));
  }
  // The service with the operator's own token; Leitura: seconds before the sandbox account
  // scans its code.
  void StartService(int Leitura = 0) {
    // SandboxRecusar is the refused number, which is the international form of the "11 97777-6666"
    // rows the tests insert as "Recusada". SandboxLeitura delays the sandbox account's scan by
    // that many seconds.
    TConfigIni()
        .Raw(QStringLiteral("[Banco]\nDriverID=SQLITE\nDatabase=") + folder +
             QStringLiteral("integracao.db\n"))
        .Account()
        .Set("Config", "MaxRetries", 1)
        .Set("Servico", "HttpPorta", port)
        .Set("Servico", "HttpToken", QString::fromLatin1(kToken))
        .Set("WhatsApp", "SandboxRecusar", "5511977776666")
        .Set("WhatsApp", "SandboxLeitura", Leitura)
        .WriteIn(folder);
    Start();
  }
  // PageUrl("") is the bare address that the page is expected to show once it has taken the token
  // out of the address bar.
  QString PageUrl(const QByteArray& Query = "?token=" + kToken) const {
    return QStringLiteral("http://127.0.0.1:%1/").arg(port) + QString::fromLatin1(Query);
  }
  // Uses the Bearer header, the only form of the token that /api/estado accepts. A failed or
  // unparsable reply gives an empty object, whose fields read as false or "".
  QJsonObject State() {
    return QJsonDocument::fromJson(HttpGet(port, "/api/estado", "Bearer " + kToken).Body).object();
  }

  quint16 port = 0;
  std::unique_ptr<TTestDb> db;
};

// The page with the token: source, WhatsApp, counts, console and failed rows; a new line
// arrives without a reload; pause holds the next cycle back and resume lets it run; the
// token is in no later address, cookie or console line.
TEST_F(OpsPage, ShowsTheWindowsViewFollowsTheConsoleAndPausesTheDispatch) {
  // Waits for the connection first, so the page's WhatsApp state can settle on ONLINE.
  StartService();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("WHATSAPP CONECTADO!"))) << svc.Out.toStdString();

  QTemporaryDir profile;
  TBrowser b(profile.path());
  ASSERT_TRUE(b.Started());
  b.Navigate(PageUrl());
  // On failure, the page's "aviso" element is printed, since that is where the page reports why it
  // could not load its state.
  ASSERT_TRUE(b.WaitText(QStringLiteral("wa-estado"), QStringLiteral("ONLINE")))
      << b.Text(QStringLiteral("aviso")).toStdString();
  EXPECT_EQ(b.Text(QStringLiteral("fonte-driver")), QStringLiteral("SQLITE"));
  EXPECT_EQ(b.Text(QStringLiteral("fonte-onde")), folder + QStringLiteral("integracao.db"));
  EXPECT_TRUE(b.WaitText(QStringLiteral("fonte-estado"), QStringLiteral("OK")));
  // The number that the sandbox account reports as its own.
  EXPECT_EQ(b.Text(QStringLiteral("wa-numero")), QStringLiteral("5511900000000"));
  EXPECT_EQ(b.Text(QStringLiteral("c-pendentes")), QStringLiteral("0"));
  EXPECT_TRUE(
      b.Text(QStringLiteral("console")).contains(QStringLiteral("[INFO] WHATSAPP CONECTADO!")));
  EXPECT_TRUE(b.Text(QStringLiteral("console"))
                  .contains(QStringLiteral("Conexão OK! Sistema operacional.")));
  // The address bar no longer holds the token.
  EXPECT_EQ(b.Eval(QStringLiteral("location.href")).toString(), PageUrl(""));
  // A window global does not survive a reload, so finding it still set at the check further down
  // proves the new line arrived without one.
  b.Eval(QStringLiteral("window.kpSemRecarga = 1"));

  // A row sent: its line reaches the page within 2 s of the console, without a reload.
  const int sent = db->Insert(QStringLiteral("11 98888-7777"), QStringLiteral("Olá"));
  const QString line = QStringLiteral("[ID %1] Mensagem enviada → 11 98888-7777").arg(sent);
  // The timer starts only once the service has printed the line, so the 2 s measures the delay
  // from the console to the page alone; the 5 s wait is just an upper bound for the poll.
  ASSERT_TRUE(AwaitOutput(line)) << svc.Out.toStdString();
  QElapsedTimer seen;
  seen.start();
  ASSERT_TRUE(WaitUntil([&] { return b.Text(QStringLiteral("console")).contains(line); }, 5));
  EXPECT_LT(seen.elapsed(), 2000);
  EXPECT_EQ(b.Eval(QStringLiteral("window.kpSemRecarga")).toInt(), 1);
  EXPECT_TRUE(b.WaitText(QStringLiteral("c-enviadas"), QStringLiteral("1")));

  // A refused number: [ERRO] lines marked, the row in the failed list with its reason.
  const int refused = db->Insert(QStringLiteral("11 97777-6666"), QStringLiteral("Recusada"));
  // The failed list's textContent joins its cells with nothing between them, so the row's id is
  // directly followed by its number.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return b.Text(QStringLiteral("falhas"))
            .contains(QString::number(refused) + QStringLiteral("11 97777-6666"));
      },
      30))
      << b.Text(QStringLiteral("falhas")).toStdString();
  // The reason as the row's MOTIVO holds it.
  const QString motivo =
      db->Scalar(QStringLiteral("SELECT MOTIVO FROM INTEGRACAO WHERE ID = %1").arg(refused))
          .toString();
  // The reason is taken from the database and not written out here, so the page must show exactly
  // what the service stored for the row.
  EXPECT_TRUE(motivo.contains(QStringLiteral("recusado"))) << motivo.toStdString();
  EXPECT_TRUE(b.Text(QStringLiteral("falhas")).contains(motivo))
      << b.Text(QStringLiteral("falhas")).toStdString();
  EXPECT_TRUE(b.WaitText(QStringLiteral("c-erros"), QStringLiteral("1")));
  EXPECT_GE(b.Eval(QStringLiteral("document.querySelectorAll('#console .erro').length")).toInt(),
            1);
  // Each highlighted line must hold "] [ERRO] " after its start, meaning after a leading
  // timestamp. This guards against marking lines that only mention the word.
  EXPECT_EQ(
      b.Eval(QStringLiteral("Array.from(document.querySelectorAll('#console .erro'))"
                            ".every(function(e){return e.textContent.indexOf('] [ERRO] ')>0})"))
          .toBool(),
      true);

  // Pause: the next cycles leave a new row alone; resume sends it.
  b.Click(QStringLiteral("pausar"));
  // Waits for the page to show the pause, then for the service's log line that names where the
  // pause came from.
  ASSERT_TRUE(b.WaitText(QStringLiteral("envio"), QStringLiteral("PAUSADO")));
  ASSERT_TRUE(
      AwaitOutput(QStringLiteral("Envio de mensagens pausado (página do operador, 127.0.0.1).")))
      << svc.Out.toStdString();
  const int held = db->Insert(QStringLiteral("11 96666-5555"), QStringLiteral("Segura"));
  // With the 300 ms cycle, 3 s gives about ten cycles in which the held row must not be touched.
  PumpFor(3s);  // ten cycles' worth at 300 ms
  EXPECT_FALSE(svc.Out.contains(QStringLiteral("[ID %1]").arg(held))) << svc.Out.toStdString();
  // Only the first row has been sent so far; the refused one was never delivered.
  EXPECT_EQ(SentRecords(folder).size(), 1);
  b.Click(QStringLiteral("retomar"));
  ASSERT_TRUE(
      AwaitOutput(QStringLiteral("Envio de mensagens retomado (página do operador, 127.0.0.1).")));
  ASSERT_TRUE(AwaitOutput(QStringLiteral("[ID %1] Mensagem enviada → 11 96666-5555").arg(held), 30))
      << svc.Out.toStdString();
  EXPECT_TRUE(b.WaitText(QStringLiteral("envio"), QStringLiteral("ativo")));

  // Ending the session asks first; a "no" does nothing.
  b.Eval(QStringLiteral("window.confirm = function(){ window.kpPerguntou = 1; return false; }"));
  b.Click(QStringLiteral("encerrar"));
  EXPECT_EQ(b.Eval(QStringLiteral("window.kpPerguntou")).toInt(), 1);
  PumpFor(1s);
  EXPECT_FALSE(svc.Out.contains(QStringLiteral("Solicitando logout")));
  // The connection's start time, taken before the logout that is confirmed next. A new value means
  // the session ended and the sandbox account connected again.
  const QString since = State()[QStringLiteral("whatsapp")][QStringLiteral("desde")].toString();
  b.Eval(QStringLiteral("window.confirm = function(){ return true; }"));
  b.Click(QStringLiteral("encerrar"));
  ASSERT_TRUE(AwaitOutput(QStringLiteral("Solicitando logout... (página do operador, 127.0.0.1)")))
      << svc.Out.toStdString();
  // The session ended (the sandbox account scans its next code at once, so it is back).
  EXPECT_TRUE(WaitUntil(
      [&] {
        return State()[QStringLiteral("whatsapp")][QStringLiteral("desde")].toString() != since;
      },
      30));

  // The token: only in the first address, never in a later one, a cookie or a console line.
  const QStringList urls = b.Urls();
  // At least the first navigation plus the page's own script and state requests.
  ASSERT_GE(urls.size(), 5);
  // Only the first address may carry the token; every request the page makes afterwards must do
  // without it.
  EXPECT_TRUE(urls.first().contains(QString::fromLatin1(kToken)));
  for (qsizetype i = 1; i < urls.size(); ++i)
    EXPECT_FALSE(urls[i].contains(QString::fromLatin1(kToken))) << urls[i].toStdString();
  // Checks the browser's whole cookie store, not just those visible to the page's script.
  EXPECT_TRUE(b.Call(QStringLiteral("Network.getAllCookies"))[QStringLiteral("cookies")]
                  .toArray()
                  .isEmpty());
  EXPECT_EQ(b.Eval(QStringLiteral("document.cookie")).toString(), QString());
  EXPECT_EQ(Terminate(), 0);
  // Checked after Terminate(), so the service's complete output is covered.
  EXPECT_FALSE(svc.Out.contains(QString::fromLatin1(kToken))) << svc.Out.toStdString();
}

// The endpoint's rules for the page: the token as the page's header only, POST only for
// actions, no body, no other origin; the page's own headers.
TEST_F(OpsPage, ActionsNeedTheHeaderAndComeFromThePageOnly) {
  StartService();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("WHATSAPP CONECTADO!"))) << svc.Out.toStdString();
  // Each header line ends in CRLF so it can be appended to others in the raw request.
  const QByteArray bearer = "Authorization: Bearer " + kToken + "\r\n";
  struct TCase {
    const char* name;
    QByteArray method, path, headers, body;
    int status;
  };
  // The expected statuses: the page and the state need the exact token, a prefixed one fails, and
  // Basic login or the token in the address do not count for the API. Actions need the Bearer
  // header and get 403 from another origin or site, 405 by GET, 403 on a foreign preflight and 413
  // with a body. The page's own script loads without the token.
  const TCase cases[] = {
      {"page without token", "GET", "/", "", "", 401},
      {"page with a wrong token", "GET", "/?token=x" + kToken, "", "", 401},
      {"state with the token in the address", "GET", "/api/estado?token=" + kToken, "", "", 401},
      {"state with a remembered login", "GET", "/api/estado",
       "Authorization: Basic " + ("x:" + kToken).toBase64() + "\r\n", "", 401},
      {"action without the header", "POST", "/api/pausar", "", "", 401},
      {"action with the token in the address", "POST", "/api/pausar?token=" + kToken, "", "", 401},
      {"action from another origin", "POST", "/api/pausar",
       bearer + "Origin: http://127.0.0.1:1\r\n", "", 403},
      {"action from another site", "POST", "/api/pausar", bearer + "Sec-Fetch-Site: cross-site\r\n",
       "", 403},
      {"action by GET", "GET", "/api/pausar", bearer, "", 405},
      {"preflight", "OPTIONS", "/api/retomar", "Origin: http://127.0.0.1:1\r\n", "", 403},
      {"action with a body", "POST", "/api/retomar", bearer, "x=1", 413},
      {"state", "GET", "/api/estado", bearer, "", 200},
      {"page code without token", "GET", "/painel.js", "", "", 200},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HttpRequest(port, c.method, c.path, c.headers, c.body).Status, c.status);
  }
  // None of the refused requests may have paused sending, so each was turned away before it could
  // act.
  EXPECT_FALSE(State()[QStringLiteral("pausado")].toBool());
  EXPECT_FALSE(svc.Out.contains(QStringLiteral("pausado"))) << svc.Out.toStdString();

  const THttpReply page = HttpGet(port, "/?token=" + kToken);
  ASSERT_EQ(page.Status, 200);
  const QByteArray h = page.Headers.toLower();
  EXPECT_TRUE(h.contains("x-frame-options: deny"));
  EXPECT_TRUE(h.contains("cache-control: no-store"));
  // script-src 'self' is why the page can have no inline script and must load painel.js, which is
  // therefore served without the token.
  EXPECT_TRUE(h.contains("content-security-policy: default-src 'none'; script-src 'self';"));
  EXPECT_FALSE(h.contains("unsafe-inline"));
  EXPECT_FALSE(h.contains("set-cookie"));
  EXPECT_FALSE(page.Body.contains(kToken));
  EXPECT_FALSE(page.Body.contains("<script>")) << "inline script";

  // A page of another origin in the same browser, after the operator's page had the token.
  QTemporaryDir site;
  {
    // The page of another origin tries a form post, a beacon, a no-cors fetch with credentials and
    // a fetch with a Bearer header read from its own sessionStorage. It then sets its title to
    // "feito" 1.5 s after the fetches settle.
    QFile f(site.path() + QStringLiteral("/index.html"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral(
                "<!DOCTYPE html><html><body><iframe name=alvo></iframe>"
                "<form id=f method=post action='http://127.0.0.1:%1/api/pausar' target=alvo></form>"
                "<script>"
                "var u='http://127.0.0.1:%1/api/pausar';"
                "document.getElementById('f').submit();"
                "navigator.sendBeacon(u);"
                "Promise.allSettled([fetch(u,{method:'POST',mode:'no-cors',credentials:'include'}),"
                "fetch(u,{method:'POST',credentials:'include',headers:{'Authorization':'Bearer '+"
                "(sessionStorage.getItem('kp-token')||'nada')}})])"
                ".then(function(){setTimeout(function(){document.title='feito';},1500);});"
                "</script></body></html>")
                .arg(port)
                .toUtf8());
  }
  // Serves the folder at its own address, which is a different origin from the service's port.
  TFakeWhatsAppServer other(site.path());
  QTemporaryDir profile;
  TBrowser b(profile.path());
  ASSERT_TRUE(b.Started());
  b.Navigate(PageUrl());
  // Opening the operator's page first means the browser had the token before the other page runs.
  ASSERT_TRUE(b.WaitText(QStringLiteral("wa-estado"), QStringLiteral("ONLINE")));
  b.Navigate(other.Url());
  ASSERT_TRUE(WaitUntil(
      [&] { return b.Eval(QStringLiteral("document.title")).toString() == QLatin1String("feito"); },
      30));
  // Lets the service print anything the requests might have triggered before checking that sending
  // is not paused.
  PumpFor(1s);
  EXPECT_FALSE(State()[QStringLiteral("pausado")].toBool());
  EXPECT_FALSE(svc.Out.contains(QStringLiteral("pausado"))) << svc.Out.toStdString();
  // The requests did reach the endpoint: they were turned away there.
  bool reached = false;
  // The recorded URLs show that the browser did send requests to the action, so the unpaused state
  // comes from the endpoint turning them away.
  for (const QString& u : b.Urls()) reached |= u.endsWith(QStringLiteral("/api/pausar"));
  EXPECT_TRUE(reached);
}

// A pause the operator asks to keep holds after a restart, until resumed; a plain one does not.
TEST_F(OpsPage, APauseKeptHoldsAcrossARestartUntilResumed) {
  StartService();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("WHATSAPP CONECTADO!"))) << svc.Out.toStdString();
  const QByteArray bearer = "Authorization: Bearer " + kToken + "\r\n";
  // With manter=1 the pause is also written to Config.ini, which is checked after the process
  // ends.
  EXPECT_EQ(HttpRequest(port, "POST", "/api/pausar?manter=1", bearer).Status, 202);
  ASSERT_TRUE(AwaitOutput(QStringLiteral(
      "Envio de mensagens pausado (página do operador, 127.0.0.1, mantido após reiniciar).")));
  EXPECT_EQ(Terminate(), 0);
  // Rereads the file on each call, giving empty bytes if it cannot be opened.
  auto config = [&] {
    QFile f(folder + QStringLiteral("Config.ini"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  EXPECT_TRUE(config().contains("EnvioPausado=1")) << config().toStdString();

  // Inserted while the service is down, so the first cycles after the restart find it waiting.
  const int held = db->Insert(QStringLiteral("11 96666-5555"), QStringLiteral("Segura"));
  Start();
  // The kept pause is announced at start, before the WhatsApp connection.
  ASSERT_TRUE(AwaitOutput(QStringLiteral(
      "Envio de mensagens pausado (mantido de antes do reinício: EnvioPausado=1 em [Servico]).")))
      << svc.Out.toStdString();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("WHATSAPP CONECTADO!"))) << svc.Out.toStdString();
  PumpFor(3s);
  EXPECT_FALSE(svc.Out.contains(QStringLiteral("[ID %1]").arg(held))) << svc.Out.toStdString();
  EXPECT_TRUE(State()[QStringLiteral("pausado")].toBool());

  EXPECT_EQ(HttpRequest(port, "POST", "/api/retomar", bearer).Status, 202);
  ASSERT_TRUE(AwaitOutput(QStringLiteral("[ID %1] Mensagem enviada → 11 96666-5555").arg(held), 30))
      << svc.Out.toStdString();
  // Resuming clears the kept flag in the file as well.
  EXPECT_TRUE(config().contains("EnvioPausado=0")) << config().toStdString();
  // A plain pause is gone with the process.
  EXPECT_EQ(HttpRequest(port, "POST", "/api/pausar", bearer).Status, 202);
  ASSERT_TRUE(
      AwaitOutput(QStringLiteral("Envio de mensagens pausado (página do operador, 127.0.0.1).")));
  EXPECT_EQ(Terminate(), 0);
  // After the plain pause and the process's end, the file still says 0, so the next start would
  // send.
  EXPECT_TRUE(config().contains("EnvioPausado=0")) << config().toStdString();
}

// The page while a login waits and once connected, at a desktop's and a phone's width.
TEST_F(OpsPage, FitsDesktopAndPhoneScreens) {
  // The sandbox account scans its code only after 8 s, which keeps the QR code on the page long
  // enough to be captured.
  StartService(8);  // the code waits a while
  QTemporaryDir profile;
  TBrowser b(profile.path());
  ASSERT_TRUE(b.Started());
  ASSERT_TRUE(AwaitOutput(QStringLiteral("Escaneie o QR Code"))) << svc.Out.toStdString();
  b.Navigate(PageUrl());
  // Waits for the QR block to be shown, and then for its image to be decoded wider than 100 px. On
  // failure the message gives the image's source, width and load state.
  ASSERT_TRUE(WaitUntil(
      [&] { return !b.Eval(QStringLiteral("document.getElementById('qr').hidden")).toBool(); },
      30));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return b.Eval(QStringLiteral("document.getElementById('qr-img').naturalWidth")).toInt() >
               100;
      },
      10))
      << b
             .Eval(QStringLiteral(
                 "var i=document.getElementById('qr-img');i.src+' '+i.naturalWidth+' '+i.complete"))
             .toString()
             .toStdString();
  const QString dir = ShotsDir(folder);
  struct TShot {
    const char* name;
    int width, height;
    bool mobile;
  };
  // Phone and desktop sizes while the code waits, and again once connected further down.
  const TShot shots[] = {{"painel-qr-celular", 390, 844, true},
                         {"painel-qr-desktop", 1280, 800, false}};
  // An ASSERT inside the lambda returns from that shot only, so the next shot is still taken.
  auto shoot = [&](const TShot& s) {
    SCOPED_TRACE(s.name);
    const QByteArray png = b.Screenshot(s.width, s.height, s.mobile);
    // A PNG, as wide as the screen asked for (IHDR: width big-endian at byte 16).
    ASSERT_GT(png.size(), 24);
    ASSERT_TRUE(png.startsWith("\x89PNG"));
    EXPECT_EQ(qFromBigEndian<quint32>(png.constData() + 16), quint32(s.width));
    // Usable: nothing wider than the screen, so nobody scrolls sideways.
    EXPECT_LE(b.Eval(QStringLiteral("document.documentElement.scrollWidth")).toInt(), s.width);
    QFile f(dir + QString::fromLatin1(s.name) + QStringLiteral(".png"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(png);
  };
  for (const TShot& s : shots) shoot(s);

  // Allows for the 8 s scan delay plus the connection itself.
  ASSERT_TRUE(b.WaitText(QStringLiteral("wa-estado"), QStringLiteral("ONLINE"), 60));
  EXPECT_TRUE(b.Eval(QStringLiteral("document.getElementById('qr').hidden")).toBool());
  db->Insert(QStringLiteral("11 98888-7777"), QStringLiteral("Olá"));
  db->Insert(QStringLiteral("11 97777-6666"), QStringLiteral("Recusada"));
  ASSERT_TRUE(WaitUntil(
      [&] { return b.Text(QStringLiteral("falhas")).contains(QStringLiteral("recusado")); }, 30));
  const TShot connected[] = {{"painel-desktop", 1280, 900, false},
                             {"painel-celular", 390, 844, true}};
  for (const TShot& s : connected) shoot(s);
}

// Fifty clients polling as the page does (bounded: one request a second each, loopback):
// /health keeps answering within 1 s, a row is still sent, the memory stays within 20 MB.
TEST_F(OpsPage, FiftyPagesLeaveHealthAndSendingAlone) {
  StartService();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("WHATSAPP CONECTADO!"))) << svc.Out.toStdString();
  // Lets startup settle before taking the memory baseline.
  PumpFor(2s);
  const qint64 pid = svc.Proc.processId();
  const int64_t before = RssKb(pid);
  ASSERT_GT(before, 0);

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  // Fifty threads, each acting like one open page.
  for (int i = 0; i < 50; ++i)
    clients.emplace_back([&, i] {
      // Staggers the starts by 20 ms per client, so the first requests spread over about one
      // second.
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));  // spread as pages are
      uint64_t last = 0;
      while (!stop) {
        // Each client passes the last line number it saw, so it asks only for newer console lines,
        // as the page does. A missing ultima_linha reads as 0.
        const THttpReply r =
            HttpGet(port, "/api/estado?desde=" + QByteArray::number(qulonglong(last)),
                    "Bearer " + kToken, "127.0.0.1", 5000);
        if (r.Status == 200) {
          ++answered;
          last = QJsonDocument::fromJson(r.Body)[QStringLiteral("ultima_linha")].toInteger();
        }
        std::this_thread::sleep_for(1s);
      }
    });

  // Inserted once the load is running, so it must be sent while the clients poll.
  const int row = db->Insert(QStringLiteral("11 98888-7777"), QStringLiteral("Sob carga"));
  qint64 slowest = 0;
  QElapsedTimer span;
  span.start();
  bool sentMeanwhile = false;
  while (span.elapsed() < 15000) {
    QElapsedTimer t;
    t.start();
    // Each health probe is timed on its own, and the slowest over the 15 s span must stay under 1
    // s.
    const THttpReply h = HttpGet(port, "/health", {}, "127.0.0.1", 5000);
    slowest = std::max(slowest, t.elapsed());
    EXPECT_EQ(h.Status, 200) << h.Body.toStdString();
    // Drains the service's output, so the sent line can be found in svc.Out.
    Pump();
    sentMeanwhile |=
        svc.Out.contains(QStringLiteral("[ID %1] Mensagem enviada → 11 98888-7777").arg(row));
    std::this_thread::sleep_for(200ms);
  }
  // Measured before the clients stop, so it reflects memory while under load.
  const int64_t after = RssKb(pid);
  stop = true;
  for (auto& c : clients) c.join();

  EXPECT_LT(slowest, 1000);
  EXPECT_TRUE(sentMeanwhile) << svc.Out.toStdString();
  // 50 clients over about 15 s at roughly one request a second each should give at least 10
  // answers apiece.
  EXPECT_GE(answered.load(), 50 * 10);  // every client kept getting its answers
  // 20 MB expressed in kB, the unit that RssKb returns.
  EXPECT_LT(after - before, 20 * 1024) << before << " kB -> " << after << " kB";
  EXPECT_EQ(Terminate(), 0);
}

}  // namespace
