// The installed program as an operator runs it: HTTP endpoint, systemd notifications,
// journald priorities and alerts, with SQLite and the sandbox account.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>

#include "ops/Ops.HttpEndpoint.h"
#include "ops/OpsProcess.h"
#include "ops/OpsSupport.h"

using namespace kptest;

namespace {

// Returns the permission bits, including setuid, setgid and sticky (mask 07777), so 0600 means
// read and write for the owner only. Returns -1 when stat fails, so a missing file fails an
// EXPECT_EQ against 0600 as well.
int ModeOf(const QString& path) {
  struct stat st {};
  return stat(path.toLocal8Bit().constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Adds three helpers to the process fixture: one writes a SQLite table into the test's folder, one
// reads back Config.ini, and one takes the QR token out of the console output.
class OpsService : public OpsProcess {
 protected:
  // A SQLite INTEGRACAO with one row per recipient.
  QString MakeTable(const QStringList& destinos) {
    // The database sits in the fixture's temporary folder, so each test starts with an empty file.
    const QString path = folder + QStringLiteral("integracao.db");
    auto db = SqliteIntegracao(path);
    // Every row carries the same text. Later checks rely on that text never showing up in /health
    // bodies or in alert records.
    for (const QString& d : destinos) db->Insert(d, QStringLiteral("Mensagem de teste"));
    // Returns the [Banco] section for TConfigIni::Raw or WriteConfig. The trailing newline lets a
    // following section start on its own line.
    return QStringLiteral("[Banco]\nDriverID=SQLITE\nDatabase=") + path + QLatin1Char('\n');
  }
  QByteArray ConfigFile() {
    QFile f(folder + QStringLiteral("Config.ini"));
    // Yields an empty array when the file can't be opened, so the contains() checks on it fail
    // instead of erroring.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // The token of the login page's address the service printed; empty when it printed none.
  QByteArray QrToken(quint16 port) {
    // The prefix holds the port, so a line printed for another port does not match.
    const QString prefix =
        QStringLiteral("Ou abra no navegador: http://127.0.0.1:%1/qr?token=").arg(port);
    // Empty when the line did not appear within 60 s. Callers assert on emptiness.
    if (!AwaitOutput(prefix, 60)) return {};
    // The token starts right after the prefix, at the first place it occurs in everything read so
    // far.
    const int at = svc.Out.indexOf(prefix) + prefix.size();
    // Takes text up to the next newline. If no newline has arrived yet, indexOf gives -1, the
    // length goes negative and QString::mid takes the rest of the text. For example, with at=50
    // and the newline at 72, the token is 22 characters; trimmed() drops a trailing '\r'.
    return svc.Out.mid(at, svc.Out.indexOf(QLatin1Char('\n'), at) - at).trimmed().toLatin1();
  }
};

// Follows one run from the QR page to a logged-in sandbox account: PNG and page behind the token,
// /health 503 then 200, Prometheus samples, and the spent code removed.
TEST_F(OpsService, EndpointServesQrThenHealthAndMetricsOnceConnected) {
  // The same port goes into HttpPorta and into every request, so each test reaches only its own
  // service.
  const quint16 port = FreePort();
  TConfigIni()
      .Raw(MakeTable({QStringLiteral("11 98888-7777")}))
      .Account()
      .Set("WhatsApp", "SandboxLeitura", 5)  // the code waits to be fetched
      .Set("Servico", "HttpPorta", port)
      .WriteIn(folder);
  Start();
  // The service prints the login address with the token. Every /qr request below needs that token.
  const QByteArray token = QrToken(port);
  ASSERT_FALSE(token.isEmpty()) << svc.Out.toStdString();

  // While the code waits to be scanned: the PNG served is the code of qrcode.png, which
  // only the service's user may read.
  THttpReply png;
  // Polls until the PNG is served. Returning early on NotRunning turns a crash into a printed
  // failure instead of a 60 s wait.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Keeps reading the service's stdout so svc.Out stays current while the loop waits.
        Pump();
        png = HttpGet(port, "/qr.png?token=" + token);
        return png.Status == 200 || svc.Proc.state() == QProcess::NotRunning;
      },
      60))
      << svc.Out.toStdString();
  // Checked while the code is still waiting to be scanned, before the login removes the file.
  EXPECT_EQ(ModeOf(folder + QStringLiteral("qrcode.png")), 0600);
  ASSERT_EQ(png.Status, 200) << svc.Out.toStdString();
  EXPECT_TRUE(png.Headers.contains("Content-Type: image/png")) << png.Headers.toStdString();
  const QString served = folder + QStringLiteral("servido.png");
  {
    // DecodeQr takes a path, so the served bytes are written to a file. The block closes the file
    // before it is decoded.
    QFile f(served);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(png.Body);
  }
  const QByteArray code = DecodeQr(served);
  EXPECT_FALSE(code.isEmpty());
  // The PNG served over HTTP and the one on disk must decode to the same code.
  EXPECT_EQ(code, DecodeQr(folder + QStringLiteral("qrcode.png")));

  const THttpReply page = HttpGet(port, "/qr?token=" + token);
  EXPECT_EQ(page.Status, 200);
  // The page points its image at qr.png with the same token and refreshes itself, so the browser
  // follows the login as it happens.
  EXPECT_TRUE(page.Body.contains("<img src=\"qr.png?token=" + token + "\""))
      << page.Body.toStdString();
  EXPECT_TRUE(page.Body.contains("http-equiv=refresh")) << page.Body.toStdString();

  const THttpReply before = HttpGet(port, "/health");
  // Not logged in yet, so /health answers 503 with whatsapp.online false.
  EXPECT_EQ(before.Status, 503) << before.Body.toStdString();
  EXPECT_FALSE(QJsonDocument::fromJson(before.Body)["whatsapp"]["online"].toBool());

  // The first sandbox send. The fixture's single row becomes ID 1.
  ASSERT_TRUE(AwaitOutput(QStringLiteral("[ID 1] Mensagem enviada → 11 98888-7777")))
      << svc.Out.toStdString();

  // The row is recorded just after the line above.
  THttpReply health;
  // Right after the line is printed, pendentes may still be 1. The loop polls /health until the
  // row is recorded.
  EXPECT_TRUE(WaitUntil([&] {
    health = HttpGet(port, "/health");
    return health.Body.contains("\"pendentes\":0");
  })) << health.Body.toStdString();
  EXPECT_EQ(health.Status, 200) << health.Body.toStdString();
  const QJsonObject h = QJsonDocument::fromJson(health.Body).object();
  EXPECT_EQ(h["fonte_dados"]["estado"].toString(), "ok") << health.Body.toStdString();
  EXPECT_TRUE(h["whatsapp"]["online"].toBool());
  // The number the sandbox account reports once connected.
  EXPECT_EQ(h["whatsapp"]["numero"].toString(), "5511900000000");
  EXPECT_EQ(h["whatsapp"]["motor"].toString(), "SANDBOX");
  EXPECT_EQ(h["pendentes"].toInt(-1), 0);
  // ultimo_envio must parse as an ISO date, and ultimo_erro must be JSON null after an error-free
  // send.
  EXPECT_TRUE(QDateTime::fromString(h["ultimo_envio"].toString(), Qt::ISODate).isValid());
  EXPECT_TRUE(h["ultimo_erro"].isNull());
  EXPECT_FALSE(health.Body.contains("Mensagem de teste"));

  const THttpReply metrics = HttpGet(port, "/metrics");
  ASSERT_EQ(metrics.Status, 200);
  EXPECT_TRUE(metrics.Headers.contains("text/plain; version=0.0.4"));
  // As the expected strings show, ParsePrometheus turns the exposition text into lines of name,
  // braces with labels, value and, for some, the type.
  const QByteArray samples = ParsePrometheus(metrics.Body);
  ASSERT_TRUE(samples.startsWith("kroparvolta_")) << samples.toStdString();
  // The two cycle_duration entries end with a space, so only their presence is checked, not their
  // values.
  for (const char* expected :
       {"kroparvolta_messages_sent_total{} 1.0 counter", "kroparvolta_send_failures_total{} 0.0",
        "kroparvolta_rows_marked_error_total{} 0.0", "kroparvolta_pending_messages{} 0.0 gauge",
        "kroparvolta_data_source_up{} 1.0", "kroparvolta_whatsapp_online{} 1.0",
        "kroparvolta_whatsapp_state{state=online} 1.0",
        "kroparvolta_whatsapp_state{state=offline} 0.0", "kroparvolta_browser_restarts_total{} 0.0",
        "kroparvolta_cycle_duration_seconds_count{} ", "kroparvolta_cycle_duration_seconds_sum{} "})
    EXPECT_TRUE(samples.contains(expected)) << expected << "\n" << samples.toStdString();

  // The token as a Bearer header instead of in the query. Once connected, /qr shows the number.
  const THttpReply connected = HttpGet(port, "/qr", "Bearer " + token);
  EXPECT_TRUE(connected.Body.contains("WhatsApp conectado: 5511900000000"))
      << connected.Body.toStdString();
  // No PNG after the login. An unknown path also gives 404 here, with no Host or token rules in
  // play.
  EXPECT_EQ(HttpGet(port, "/qr.png", "Bearer " + token).Status, 404);
  EXPECT_EQ(HttpGet(port, "/nada").Status, 404);
  // Logged in: the spent code is gone from the folder too.
  EXPECT_FALSE(QFile::exists(folder + QStringLiteral("qrcode.png")));

  // Terminate returns the exit code; 0 means a clean stop with no [ERRO] line printed.
  EXPECT_EQ(Terminate(), 0);
  EXPECT_FALSE(svc.Out.contains("[ERRO]")) << svc.Out.toStdString();
  EXPECT_EQ(HttpGet(port, "/health").Status, 0);  // gone with the service
}

// The QR code links a phone to the account: another user of the machine gets nothing
// from the loopback endpoint, and the token the service made shows only on its console.
TEST_F(OpsService, QrNeedsTheTokenEvenOnLoopbackAndTheTokenStaysOnTheConsole) {
  // Same setup as the previous test, but with no rows to send.
  const quint16 port = FreePort();
  TConfigIni()
      .Raw(MakeTable({}))
      .Account()
      .Set("WhatsApp", "SandboxLeitura", 30)  // the code waits to be fetched
      .Set("Servico", "HttpPorta", port)
      .WriteIn(folder);
  Start();
  const QByteArray token = QrToken(port);
  ASSERT_FALSE(token.isEmpty()) << svc.Out.toStdString();
  // Waits until the PNG is served with the token. Each 401 below then comes from the token check,
  // not from a code that is not there yet.
  ASSERT_TRUE(WaitUntil([&] { return HttpGet(port, "/qr.png?token=" + token).Status == 200; }));

  // As another user when the test can be one (root in CI), else as this one without the
  // token: the same request a local user can make.
  const bool asRoot = ::geteuid() == 0;
  // Every one of the three paths, including "/", must answer 401 without the token.
  for (const char* path : {"/qr", "/qr.png", "/"}) {
    // The two chained arg() calls fill %1 with the port and %2 with the path.
    const QString url = QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
    QStringList args{QStringLiteral("-s"),           QStringLiteral("-o"),
                     QStringLiteral("/dev/null"),    QStringLiteral("-w"),
                     QStringLiteral("%{http_code}"), url};
    // Run as root, runuser -u nobody makes the request come from another user ID. Otherwise the
    // test's own user asks without a token.
    if (asRoot)
      args = QStringList{QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"),
                         QStringLiteral("curl")} +
             args;
    EXPECT_EQ(RunTool(asRoot ? QStringLiteral("runuser") : QStringLiteral("curl"), args), "401")
        << path;
  }
  struct TCase {
    QByteArray path;
    QByteArray auth;
    int status;
  };
  // A token one byte short and an empty token both get 401. The token works as Bearer, or as the
  // Basic password with any user name. /health and /metrics need none on loopback.
  const TCase cases[] = {
      {"/qr?token=" + token.left(token.size() - 1), "", 401},
      {"/qr.png?token=", "", 401},
      {"/qr.png", "Bearer " + token, 200},
      {"/qr", "Basic " + ("qualquer:" + token).toBase64(), 200},
      // Nothing there logs anyone in: open on loopback.
      {"/health", "", 503},
      {"/metrics", "", 200},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(HttpGet(port, c.path, c.auth).Status, c.status) << c.path.toStdString();

  // Stored protected; no file of the folder holds it in clear.
  EXPECT_TRUE(ConfigFile().contains("HttpToken=kpenc1:")) << ConfigFile().toStdString();
  // Walks every file of the folder, hidden ones and subfolders included: Config.ini, the database,
  // qrcode.png and anything else the service wrote.
  QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QFile f(files.next());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
    // The token must not appear in clear in any of them.
    EXPECT_FALSE(f.readAll().contains(token)) << f.fileName().toStdString();
  }
  EXPECT_EQ(Terminate(), 0);
  // Same token after a restart: an address already open in a browser keeps working.
  svc.Out.clear();
  Start();
  // After the restart, the same port gets the same token, read back from Config.ini.
  EXPECT_EQ(QrToken(port), token) << svc.Out.toStdString();
  EXPECT_EQ(Terminate(), 0);
}

// One Host header, named for gtest output, and the status it must get.
struct THostCase {
  const char* name;
  QByteArray host;
  int status;
};
// gtest prints the case name instead of the struct's bytes.
void PrintTo(const THostCase& c, std::ostream* os) { *os << c.name; }

class EndpointHost : public OpsService, public ::testing::WithParamInterface<THostCase> {};

// What a page of another site reaches through a name it points at 127.0.0.1.
TEST_P(EndpointHost, OnlyTheServiceAddressLocalhostAndHttpHostsAreServed) {
  const quint16 port = FreePort();
  // HttpHosts is a comma-separated list with a space after the comma. The "listed" case uses its
  // first entry.
  WriteConfig(
      MakeTable({}), QStringLiteral("SANDBOX"),
      QStringLiteral("[Servico]\nHttpPorta=%1\nHttpHosts=painel.exemplo, outro\n").arg(port));
  Start();
  // Waits for the endpoint's start line before any request.
  ASSERT_TRUE(AwaitOutput(QStringLiteral("Endpoint HTTP em http://127.0.0.1:")))
      << svc.Out.toStdString();
  QByteArray host = GetParam().host;
  // "PORT" becomes the real port. The "missing" case stays empty.
  host.replace("PORT", QByteArray::number(port));
  // The fourth argument is the Host header sent.
  const THttpReply r = HttpGet(port, "/metrics", QByteArray(), host);
  EXPECT_EQ(r.Status, GetParam().status) << r.Headers.toStdString();
  if (r.Status != 200) {
    // A refused request must not carry metrics in its body.
    EXPECT_FALSE(r.Body.contains("kroparvolta_")) << r.Body.toStdString();
  }
  EXPECT_EQ(Terminate(), 0);
}

// The listening address, localhost and a name from HttpHosts get 200. An unlisted name and an
// absent Host get 421.
INSTANTIATE_TEST_SUITE_P(Hosts, EndpointHost,
                         ::testing::Values(THostCase{"listening_address", "127.0.0.1:PORT", 200},
                                           THostCase{"localhost", "localhost:PORT", 200},
                                           THostCase{"listed", "painel.exemplo:PORT", 200},
                                           THostCase{"rebinding", "atacante.exemplo:PORT", 421},
                                           THostCase{"missing", "", 421}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- hostile clients ----

// A client socket bound to one loopback address (the endpoint limits connections per
// address), connected without waiting; -1 when the system refused one.
int ConnectFrom(const char* from, quint16 port) {
  // Non-blocking, so connect returns at once with EINPROGRESS, and many sockets can be opened
  // quickly.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  // EINPROGRESS is the normal result of a non-blocking connect and is not a failure.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends Head, then Filler until Total bytes went out, the server stopped taking them or
// Seconds passed. Returns how many bytes the server took.
int64_t Flood(quint16 port, const QByteArray& Head, int64_t Total, int Seconds) {
  const int fd = ConnectFrom("127.0.0.3", port);
  if (fd < 0) return -1;
  // Writable within 5 s means the connection is established.
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 5000) != 1) {
    ::close(fd);
    return -1;
  }
  // 1 MiB of filler. Since every byte is 'a', a partial send can always start again at offset 0.
  const QByteArray filler(1 << 20, 'a');
  int64_t sent = 0;
  QElapsedTimer t;
  t.start();
  while (sent < Total && t.elapsed() < Seconds * 1000) {
    // Head goes first, resumed at `sent`. After it, filler from 0. For example, with a 60-byte
    // Head and sent=40, send gets Head+40 and at most 20 bytes; at sent=60 it gets min(1 MiB,
    // Total-60) bytes of filler. Total counts the Head bytes too.
    const QByteArray& chunk = sent < Head.size() ? Head : filler;
    const int64_t offset = sent < Head.size() ? sent : 0;
    const ssize_t n =
        ::send(fd, chunk.constData() + offset,
               size_t(std::min<int64_t>(chunk.size() - offset, Total - sent)), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
      continue;
    }
    // EAGAIN means the socket buffers are full. The loop then waits up to 200 ms for room instead
    // of spinning.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // closed on us
    pollfd w{fd, POLLOUT, 0};
    ::poll(&w, 1, 200);
    // An error or hang-up from poll means the server closed the connection.
    if (w.revents & (POLLERR | POLLHUP)) break;
  }
  ::close(fd);
  // Counts what send accepted, which includes bytes still sitting in kernel buffers. The test's
  // limit is therefore a tenth of the total, not zero.
  return sent;
}

// Reads the resident set in kB from a line like "VmRSS:    12345 kB": mid(6), trimmed, first word,
// giving 12345. Returns -1 when the process is gone.
int64_t ResidentKb(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ')[0].toLongLong();
  return -1;
}

// Counts entries of /proc/PID/fd. QDir::System is needed because socket and pipe entries are links
// that don't lead to ordinary files.
int OpenFiles(qint64 pid) {
  return int(
      QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::Files | QDir::System).size());
}

TEST_F(OpsService, HostileClientsLeaveHealthSendingAndMemoryAlone) {
  // 1100 half-open clients, a 300 MiB body and a 50 MiB header line, all at once.
  constexpr int kSlowClients = 1100;
  constexpr int64_t kBody = 300ll << 20;
  constexpr int64_t kHeaderLine = 50ll << 20;
  // The test holds every slow client open at once.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // Raises the soft descriptor limit to 4096 or to the hard limit if that is lower. The assertion
  // below requires room for every client plus 100.
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GT(files.rlim_cur, rlim_t(kSlowClients + 100));

  const quint16 port = FreePort();
  // The test keeps this handle so it can add a second row while the load is on.
  auto db = SqliteIntegracao(folder + QStringLiteral("integracao.db"));
  db->Insert(QStringLiteral("11 98888-7777"), QStringLiteral("Mensagem de teste"));
  WriteConfig(QStringLiteral("[Banco]\nDriverID=SQLITE\nDatabase=") + folder +
                  QStringLiteral("integracao.db\n"),
              QStringLiteral("SANDBOX"), QStringLiteral("[Servico]\nHttpPorta=%1\n").arg(port));
  Start();
  // Baseline taken only after the first send and once pendentes is 0, so memory and descriptors
  // are measured in a steady state.
  ASSERT_TRUE(AwaitOutput(QStringLiteral("[ID 1] Mensagem enviada"))) << svc.Out.toStdString();
  ASSERT_TRUE(WaitUntil([&] { return HttpGet(port, "/health").Body.contains("\"pendentes\":0"); }));
  const qint64 pid = svc.Proc.processId();
  const int64_t rssBefore = ResidentKb(pid);
  const int filesBefore = OpenFiles(pid);
  ASSERT_GT(rssBefore, 0);

  std::vector<int> slow;
  // -1 remains when the flood could not connect. The checks after join() require at least 0.
  std::atomic<int64_t> bodyTaken{-1}, headerTaken{-1};
  // Announces a 300 MiB body on /health and tries to send all of it for up to 30 s.
  std::thread body([&] {
    bodyTaken = Flood(port,
                      "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          QByteArray::number(kBody) + "\r\n\r\n",
                      kBody, 30);
  });
  std::thread header([&] {
    // A header line that never ends. Total is 50 MiB, head included.
    headerTaken =
        Flood(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Longo: ", kHeaderLine, 30);
  });
  // Headers begun and never finished.
  const QByteArray kUnfinished = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Devagar: ";
  QElapsedTimer opening;
  opening.start();
  // Opens up to 1100 connections within 30 s. A refused socket is skipped, not retried.
  for (int i = 0; i < kSlowClients && opening.elapsed() < 30000; ++i) {
    const int fd = ConnectFrom("127.0.0.2", port);
    if (fd < 0) continue;
    slow.push_back(fd);
    pollfd p{fd, POLLOUT, 0};
    // The unfinished header goes only to sockets that connected within 100 ms.
    if (::poll(&p, 1, 100) == 1)
      ::send(fd, kUnfinished.constData(), size_t(kUnfinished.size()), MSG_NOSIGNAL);
  }
  // At least 990 of the 1100 must be held open.
  EXPECT_GE(slow.size(), size_t(kSlowClients) * 9 / 10);
  // A row inserted while all of this is held, to show that sending goes on under load.
  db->Insert(QStringLiteral("11 97777-6666"), QStringLiteral("Mensagem durante o ataque"));

  // While all of that is held: /health answers within a second, every time.
  int maxFiles = 0;
  for (int i = 0; i < 40; ++i) {
    // The fifth argument is a 1000 ms limit. Each of the 40 probes must get 200 within it.
    // maxFiles records the peak descriptor count along the way.
    const THttpReply r = HttpGet(port, "/health", QByteArray(), "127.0.0.1", 1000);
    EXPECT_EQ(r.Status, 200) << "probe " << i << " " << r.Body.toStdString();
    maxFiles = std::max(maxFiles, OpenFiles(pid));
    Pump();
  }
  // Both floods end within their 30 s. Only then are the slow clients closed, so they stay open
  // through every probe.
  body.join();
  header.join();
  for (const int fd : slow) ::close(fd);

  // The row added during the load must still be sent.
  ASSERT_TRUE(AwaitOutput(QStringLiteral("[ID 2] Mensagem enviada"))) << svc.Out.toStdString();
  // Refused early: the server read next to nothing of either.
  EXPECT_GE(bodyTaken.load(), 0);
  // Less than 30 MiB of the body and 5 MiB of the header line taken.
  EXPECT_LT(bodyTaken.load(), kBody / 10);
  EXPECT_GE(headerTaken.load(), 0);
  EXPECT_LT(headerTaken.load(), kHeaderLine / 10);
  // The service's descriptors may grow by at most its connection cap plus 4.
  EXPECT_LE(maxFiles, filesBefore + int(THttpEndpoint::kMaxConnections) + 4)
      << "before: " << filesBefore;
  const int64_t rssAfter = ResidentKb(pid);
  // Resident memory may grow by less than 20 MiB (20 × 1024 kB).
  EXPECT_LT(rssAfter - rssBefore, 20 * 1024) << rssBefore << " kB → " << rssAfter << " kB";
  // After the load the endpoint still answers within a second.
  EXPECT_EQ(HttpGet(port, "/health", QByteArray(), "127.0.0.1", 1000).Status, 200);
  EXPECT_EQ(Terminate(), 0);
}

TEST_F(OpsService, AddressOutsideLoopbackWithoutTokenIsRefusedAndSendingGoesOn) {
  const quint16 port = FreePort();
  WriteConfig(MakeTable({QStringLiteral("11 98888-7777")}), QStringLiteral("SANDBOX"),
              QStringLiteral("[Servico]\nHttpPorta=%1\nHttpEndereco=0.0.0.0\n").arg(port));
  Start();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("[ID 1] Mensagem enviada"))) << svc.Out.toStdString();
  EXPECT_TRUE(
      svc.Out.contains("[ERRO] Endpoint HTTP recusado em 0.0.0.0: fora do loopback é preciso "
                       "um token."))
      << svc.Out.toStdString();
  // Nothing listens on the port.
  EXPECT_EQ(HttpGet(port, "/health").Status, 0);
  EXPECT_EQ(Terminate(), 0);
}

TEST_F(OpsService, WithATokenEveryRequestMustCarryIt) {
  const quint16 port = FreePort();
  const QByteArray token = "ZmFsc28tdG9rZW4tZGUtdGVzdGU";
  // The token is written in clear by hand. The service must replace it on start.
  WriteConfig(MakeTable({}), QStringLiteral("SANDBOX"),
              QStringLiteral("[Servico]\nHttpPorta=%1\nHttpEndereco=0.0.0.0\nHttpToken=%2\n")
                  .arg(port)
                  .arg(QString::fromLatin1(token)));
  Start();
  // The start line ends with ", com token." when a token is in force.
  ASSERT_TRUE(AwaitOutput(QStringLiteral(", com token."))) << svc.Out.toStdString();
  // Stored protected as soon as the service read it.
  EXPECT_FALSE(ConfigFile().contains(token)) << ConfigFile().toStdString();
  EXPECT_TRUE(ConfigFile().contains("HttpToken=kpenc1:"));
  // Nor is the token echoed on the console.
  EXPECT_FALSE(svc.Out.toUtf8().contains(token));

  struct TCase {
    const char* path;
    QByteArray auth;
    int status;
  };
  // Without a valid token, every path, even unknown /nada, gets 401 rather than 404. Bearer works,
  // and so does Basic with the token as password and any user name.
  const TCase cases[] = {
      {"/metrics", "", 401},
      {"/health", "", 401},
      {"/qr", "", 401},
      {"/qr.png", "", 401},
      {"/nada", "", 401},
      {"/metrics", "Bearer errado", 401},
      {"/metrics", "Bearer " + token.left(token.size() - 1), 401},
      {"/metrics", "Bearer " + token, 200},
      {"/qr", "Basic " + ("operador:" + token).toBase64(), 200},
      {"/qr", "Basic " + QByteArray("operador:errado").toBase64(), 401},
  };
  for (const TCase& c : cases) {
    const THttpReply r = HttpGet(port, c.path, c.auth);
    EXPECT_EQ(r.Status, c.status) << c.path << " " << c.auth.toStdString();
    if (c.status == 401) {
      // Each 401 carries a Basic challenge, which makes a browser ask for credentials.
      EXPECT_TRUE(r.Headers.contains("WWW-Authenticate: Basic")) << r.Headers.toStdString();
      EXPECT_FALSE(r.Body.contains("kroparvolta_")) << r.Body.toStdString();
    }
  }
  EXPECT_EQ(Terminate(), 0);
}

TEST_F(OpsService, WatchdogIsFedThroughPausesAndStarvesWhenACycleFreezes) {
  // Receives the notifications the service sends to NOTIFY_SOCKET and keeps them with their
  // arrival times for Has, Pings and LongestSilence.
  TFakeNotifySocket systemd(folder + QStringLiteral("notify.sock"));
  ASSERT_TRUE(systemd.Bound());
  env.insert(QStringLiteral("NOTIFY_SOCKET"), folder + QStringLiteral("notify.sock"));
  // A 1 s watchdog, so the gap between WATCHDOG=1 pings must stay under 1000 ms.
  env.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("1000000"));
  const QString table =
      MakeTable({QStringLiteral("11 90000-0001"), QStringLiteral("11 90000-0002")});
  // Each send waits 2 s on purpose: longer than the watchdog, and no freeze.
  TConfigIni()
      .Raw(table)
      .Account()
      .Set("Config", "MinDelaySec", 2)
      .Set("Config", "MaxDelaySec", 2)
      .WriteIn(folder);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return systemd.Has("READY=1"); }, 60)) << svc.Out.toStdString();
  EXPECT_TRUE(systemd.Has("STATUS=WhatsApp ")) << svc.Out.toStdString();
  // The window for the ping check opens once the service is ready.
  const int64_t sendingFrom = systemd.NowMs();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("[ID 2] Mensagem enviada"))) << svc.Out.toStdString();
  EXPECT_TRUE(svc.Out.contains("Aguardando 2s (anti-ban)..."));
  // Two 2 s waits between sends, yet no gap of 1000 ms or more without a ping.
  EXPECT_LT(LongestSilence(systemd.Pings(), sendingFrom, systemd.NowMs()), 1000);
  // With nothing pending, the next cycle only reads the table, which the lock below then blocks.
  ASSERT_TRUE(WaitUntil([&] { return systemd.Has("pendentes: 0"); }, 30));

  // Freeze the next cycle: another program holds the table locked (the dispatch waits
  // for it for 5 s).
  QSqlDatabase lockDb =
      QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("lock"));
  lockDb.setDatabaseName(folder + QStringLiteral("integracao.db"));
  ASSERT_TRUE(lockDb.open());
  QSqlQuery lock(lockDb);
  // BEGIN EXCLUSIVE keeps other connections from reading or writing the file until ROLLBACK.
  ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));
  const int64_t frozenFrom = systemd.NowMs();
  ASSERT_TRUE(WaitUntil(
      [&] {
        Pump();
        // The service's own report that the cycle has stopped.
        return svc.Out.contains("Ciclo de envio parado há");
      },
      40))
      << svc.Out.toStdString();
  // systemd would have fired: no ping for longer than WATCHDOG_USEC while the process lives.
  ASSERT_TRUE(WaitUntil(
      [&] { return LongestSilence(systemd.Pings(), frozenFrom, systemd.NowMs()) > 1000; }, 10));
  // The service does not exit on a frozen cycle. Ending it is left to systemd's watchdog.
  EXPECT_EQ(svc.Proc.state(), QProcess::Running);
  EXPECT_TRUE(svc.Out.contains("] [ERRO] Ciclo de envio parado há ")) << svc.Out.toStdString();

  // Releases the lock. finish() and close() free the connection before the wait below.
  ASSERT_TRUE(lock.exec(QStringLiteral("ROLLBACK")));
  lock.finish();
  lockDb.close();
  // Once the cycle moves again, so does the watchdog.
  const int64_t releasedAt = systemd.NowMs();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto p = systemd.Pings();
        // Needs a ping more than 6 s after the release, which passes the 5 s wait of the dispatch,
        // and pings under 1000 ms apart over its last 3 s. For example, released at 10000 ms, a
        // last ping at 16400 and gaps of at most 999 ms from 13400 on.
        return !p.empty() && p.back() > releasedAt + 6000 &&
               LongestSilence(p, p.back() - 3000, p.back()) < 1000;
      },
      30));
  EXPECT_EQ(Terminate(), 0);
  // Terminate sends STOPPING=1 before the exit.
  EXPECT_TRUE(systemd.Has("STOPPING=1"));
}

// A database that takes the connection and never answers (a firewall that drops, a server
// in maintenance): the start still ends at once, systemd is told READY=1, and the state of
// the data source is in the status line. A password written by hand is protected at start.
TEST_F(OpsService, ReadyAtOnceWhileTheDatabaseDoesNotAnswer) {
  // A listening socket that is never accepted. The kernel completes connections into the backlog,
  // so the service connects and then hears nothing.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose. getsockname reads back the chosen port.
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(listen(silent, 8), 0);  // never accepted, never answered
  TFakeNotifySocket systemd(folder + QStringLiteral("notify.sock"));
  ASSERT_TRUE(systemd.Bound());
  env.insert(QStringLiteral("NOTIFY_SOCKET"), folder + QStringLiteral("notify.sock"));
  WriteConfig(QStringLiteral("[Banco]\nDriverID=PG\nServer=127.0.0.1\nPort=%1\nDatabase=nada\n"
                             "User_Name=kp\nPassword=segredo-escrito-a-mao\nTimeoutSec=8\n")
                  .arg(ntohs(addr.sin_port)));
  Start();
  // READY=1 within 5 s even though TimeoutSec is 8, so start does not wait on the database.
  ASSERT_TRUE(WaitUntil([&] { return systemd.Has("READY=1"); }, 5)) << svc.Out.toStdString();
  Pump();
  EXPECT_FALSE(svc.Out.contains("Conexão OK!")) << svc.Out.toStdString();
  EXPECT_FALSE(ConfigFile().contains("segredo-escrito-a-mao")) << ConfigFile().toStdString();
  // The hand-written password is rewritten with the kpenc prefix before the connection attempt
  // ends.
  EXPECT_TRUE(ConfigFile().contains("Password=kpenc")) << ConfigFile().toStdString();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("] [ERRO] Falha na conexão: "), 60))
      << svc.Out.toStdString();
  // The status line sent to systemd reports the data source as unavailable.
  EXPECT_TRUE(WaitUntil([&] { return systemd.Has("fonte de dados indisponível"); }, 10));
  EXPECT_FALSE(svc.Out.contains("segredo-escrito-a-mao"));
  EXPECT_EQ(Terminate(), 0);
  close(silent);
}

// A SQLite database without INTEGRACAO: named at start with the command that creates it,
// which runs beside the waiting service; the service then finds the table by itself.
TEST_F(OpsService, MissingTableIsNamedWithTheCommandThatCreatesIt) {
  // A database holding only another table, so INTEGRACAO is missing.
  const QString path = folder + QStringLiteral("integracao.db");
  {
    // The scope destroys the QSqlDatabase handle before removeDatabase. Qt warns about removing a
    // connection still in use.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("vazio"));
    db.setDatabaseName(path);
    ASSERT_TRUE(db.open());
    QSqlQuery(db).exec(QStringLiteral("CREATE TABLE OUTRA (ID INTEGER)"));
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("vazio"));
  WriteConfig(QStringLiteral("[Banco]\nDriverID=SQLITE\nDatabase=") + path + QLatin1Char('\n'));
  Start();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("Nova tentativa em 30 segundos."), 60))
      << svc.Out.toStdString();
  // The command shows tmp.path(), without the folder's trailing slash, and the database path as
  // configured.
  EXPECT_TRUE(svc.Out.contains(
      QStringLiteral("] [ERRO] Falha na conexão: a tabela INTEGRACAO não existe em SQLITE %1: "
                     "crie-a com kroparvolta-service --dir %2 --criar-tabela\n")
          .arg(path, tmp.path())))
      << svc.Out.toStdString();
  EXPECT_FALSE(svc.Out.contains("Conexão OK")) << svc.Out.toStdString();

  // A second process on the same folder while the first one waits to retry.
  TServiceRun create(folder);
  create.Start({QStringLiteral("--dir"), folder, QStringLiteral("--criar-tabela")});
  EXPECT_EQ(create.WaitExit(), 0) << create.Err.toStdString();
  // Its whole stdout is the one confirmation line.
  EXPECT_EQ(create.Out, QStringLiteral("Tabela INTEGRACAO criada em SQLITE %1.\n").arg(path));
  // Never over a table that may hold messages.
  create.Start({QStringLiteral("--dir"), folder, QStringLiteral("--criar-tabela")});
  // A second --criar-tabela ends with status 1.
  EXPECT_EQ(create.WaitExit(), 1);
  EXPECT_TRUE(create.Err.contains("A tabela INTEGRACAO já existe")) << create.Err.toStdString();

  // The waiting service finds the table on a later retry without a restart.
  ASSERT_TRUE(AwaitOutput(QStringLiteral("Conexão OK! Sistema operacional."), 60))
      << svc.Out.toStdString();
  EXPECT_EQ(Terminate(), 0);
}

struct TJournalCase {
  const char* name;
  // false makes JOURNAL_STREAM name an inode other than that of stdout.
  bool matching;  // JOURNAL_STREAM names the stdout file
};
void PrintTo(const TJournalCase& c, std::ostream* os) { *os << c.name; }

class JournalPriority : public OpsService, public ::testing::WithParamInterface<TJournalCase> {};

TEST_P(JournalPriority, ErrorLinesCarryTheErrorPriorityOnlyUnderJournald) {
  // Nothing listens on port 1, so connecting fails and prints [ERRO] lines next to [INFO] lines.
  WriteConfig(QStringLiteral("[Banco]\nDriverID=PG\nServer=127.0.0.1\nPort=1\nDatabase=nada\n"));
  const QString log = folder + QStringLiteral("stdout.log");
  // Creates the file so stat has an inode for JOURNAL_STREAM.
  QFile(log).open(QIODevice::WriteOnly);
  struct stat st {};
  ASSERT_EQ(stat(log.toLocal8Bit().constData(), &st), 0);
  // JOURNAL_STREAM has the form "device:inode". The non-matching case adds 1 to the inode.
  env.insert(QStringLiteral("JOURNAL_STREAM"),
             QStringLiteral("%1:%2")
                 .arg(qulonglong(st.st_dev))
                 .arg(qulonglong(st.st_ino) + (GetParam().matching ? 0 : 1)));
  // stdout goes into that very file, so its device and inode are what the service finds.
  svc.Proc.setStandardOutputFile(log, QIODevice::Append);
  Start();
  QByteArray text;
  ASSERT_TRUE(WaitUntil(
      [&] {
        QFile f(log);
        f.open(QIODevice::ReadOnly);
        text = f.readAll();
        return text.contains("Nova tentativa em 30 segundos.");
      },
      60))
      << text.toStdString();
  // Its exit code is not checked here, only the printed lines.
  Terminate();
  QStringList errors, infos;
  for (const QByteArray& l : text.split('\n')) {
    if (l.contains("[ERRO] ")) errors << QString::fromUtf8(l);
    if (l.contains("[INFO] ")) infos << QString::fromUtf8(l);
  }
  ASSERT_FALSE(errors.isEmpty());
  ASSERT_FALSE(infos.isEmpty());
  // journald stamps the lines itself; elsewhere the console has the window's form.
  static const QRegularExpression stamped(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] \\["));
  for (const QString& l : errors)
    EXPECT_TRUE(GetParam().matching ? l.startsWith(QLatin1String("<3>[ERRO] "))
                                    : stamped.match(l).hasMatch())
        << l.toStdString();
  for (const QString& l : infos)
    EXPECT_TRUE(GetParam().matching ? l.startsWith(QLatin1String("<6>[INFO] "))
                                    : stamped.match(l).hasMatch())
        << l.toStdString();
}

// Two runs: JOURNAL_STREAM naming stdout, and naming some other file.
INSTANTIATE_TEST_SUITE_P(Streams, JournalPriority,
                         ::testing::Values(TJournalCase{"journald", true},
                                           TJournalCase{"other_stream", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The alert program: records its argument and the KP_ALERTA_* variables, prints a line,
// and sleeps for the event named in KP_TESTE_DORMIR.
const char* kAlertScript =
    "#!/bin/sh\n"
    "[ \"$1\" = \"$KP_TESTE_DORMIR\" ] && { sleep 30 & echo $! > \"$KP_TESTE_REGISTRO.sono\"; "
    "wait; }\n"
    "{ echo \"argumento=$1\"; env | grep '^KP_ALERTA_' | sort; echo '--'; } >> "
    "\"$KP_TESTE_REGISTRO\"\n"
    "echo \"registrado $1\"\n";

// Writes the alert script into the folder and reads its record back as one list of lines per call.
class Alerts : public OpsService {
 protected:
  void SetUp() override {
    OpsService::SetUp();
    script = folder + QStringLiteral("alerta.sh");
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(kAlertScript);
    // Owner-only read, write and execute.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Where the script appends its record.
    env.insert(QStringLiteral("KP_TESTE_REGISTRO"), folder + QStringLiteral("alertas.log"));
  }
  // The alerts recorded so far, one block of "NAME=value" lines each.
  QList<QStringList> Recorded() {
    QFile f(folder + QStringLiteral("alertas.log"));
    QList<QStringList> blocks;
    if (!f.open(QIODevice::ReadOnly)) return blocks;
    QStringList block;
    for (const QString& l : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
      // A block counts only once its "--" is written. A block the script is still writing is left
      // out.
      if (l == QLatin1String("--")) {
        blocks << block;
        block.clear();
      } else if (!l.isEmpty()) {
        block << l;
      }
    }
    return blocks;
  }
  // Only the calls whose argument line matches the event.
  QList<QStringList> Of(const QString& evento) {
    QList<QStringList> r;
    for (const QStringList& b : Recorded())
      if (b.contains(QStringLiteral("argumento=") + evento)) r << b;
    return r;
  }
  QString script;
};

TEST_F(Alerts, StartLostSessionAndRowErrorEachFireOnceWithTheirData) {
  TConfigIni()
      .Raw(MakeTable({QStringLiteral("11 91111-2222")}))
      .Account()
      .Set("WhatsApp", "SandboxRecusar", "11911112222")
      .Set("Config", "MaxRetries", 1)
      .Set("Config", "Add55", 0)
      .Set("Servico", "AlertaComando", script)
      .Set("Servico", "AlertaSessaoPerdida", 1)
      .Set("Servico", "AtrasoLoginMs", 4000)  // no session for several 1 s ticks
      .WriteIn(folder);
  Start();
  // The row is given up, which should fire linha_erro.
  ASSERT_TRUE(AwaitOutput(QStringLiteral("[ID 1] Máximo de tentativas atingido.")))
      << svc.Out.toStdString();
  ASSERT_TRUE(WaitUntil(
      [&] {
        Pump();
        // Both the record and the console line holding the script's stdout are needed.
        return Of(QStringLiteral("linha_erro")).size() == 1 &&
               svc.Out.contains("Alerta linha_erro: registrado linha_erro");
      },
      30))
      << svc.Out.toStdString();
  // Three of the service's ticks (1 s) and several dispatch cycles: nothing fires twice.
  ASSERT_TRUE(AwaitOutput(QStringLiteral("WHATSAPP CONECTADO!")));
  // Waits 3.5 s after the connection for any repeated alert.
  PumpFor(std::chrono::milliseconds(3500));
  EXPECT_EQ(Terminate(), 0);

  // servico_iniciado fires once with the event, engine and folder.
  const auto started = Of(QStringLiteral("servico_iniciado"));
  ASSERT_EQ(started.size(), 1);
  EXPECT_TRUE(started[0].contains("KP_ALERTA_EVENTO=servico_iniciado"));
  EXPECT_TRUE(started[0].contains("KP_ALERTA_MOTOR=SANDBOX"));
  const QStringList pasta = started[0].filter(QStringLiteral("KP_ALERTA_PASTA="));
  ASSERT_EQ(pasta.size(), 1);
  // cleanPath evens out the trailing slash of folder.
  EXPECT_EQ(QDir::cleanPath(pasta[0].section(QLatin1Char('='), 1)), QDir::cleanPath(folder));

  const auto lost = Of(QStringLiteral("sessao_perdida"));
  ASSERT_EQ(lost.size(), 1);
  const QStringList seconds = lost[0].filter(QStringLiteral("KP_ALERTA_SEGUNDOS="));
  ASSERT_EQ(seconds.size(), 1);
  // The session was away for at least a second.
  EXPECT_GE(seconds[0].section(QLatin1Char('='), 1).toInt(), 1) << seconds[0].toStdString();

  const auto row = Of(QStringLiteral("linha_erro"));
  ASSERT_EQ(row.size(), 1);
  EXPECT_TRUE(row[0].contains("KP_ALERTA_ID=1"));
  // The destination as written in the row, and the console line as the message.
  EXPECT_TRUE(row[0].contains("KP_ALERTA_DESTINO=11 91111-2222"));
  EXPECT_TRUE(row[0].contains(
      "KP_ALERTA_MENSAGEM=[ID 1] Máximo de tentativas atingido. Marcado como erro."));
  for (const QStringList& b : Recorded()) {
    // Every record carries exactly one KP_ALERTA_QUANDO, and none holds the row's text.
    EXPECT_TRUE(b.filter(QStringLiteral("KP_ALERTA_QUANDO=")).size() == 1);
    EXPECT_FALSE(b.join('\n').contains("Mensagem de teste"));
  }
  // Exactly three calls: start, lost session and row error.
  EXPECT_EQ(Recorded().size(), 3) << svc.Out.toStdString();
  EXPECT_TRUE(svc.Out.contains("[INFO] Alerta servico_iniciado: registrado servico_iniciado"));
}

TEST_F(Alerts, UnreachableSourceFiresOnceAndAHungCommandIsStopped) {
  // The script sleeps 30 s on servico_iniciado, past AlertaTempoLimite=1.
  env.insert(QStringLiteral("KP_TESTE_DORMIR"), QStringLiteral("servico_iniciado"));
  WriteConfig(QStringLiteral("[Banco]\nDriverID=PG\nServer=127.0.0.1\nPort=1\nDatabase=nada\n"
                             "Password=segredo-do-banco\n"),
              QStringLiteral("SANDBOX"),
              QStringLiteral("[Servico]\nAlertaComando=%1\nAlertaFonteIndisponivel=1\n"
                             "AlertaTempoLimite=1\nAlertaSessaoPerdida=1\n")
                  .arg(script));
  Start();
  ASSERT_TRUE(WaitUntil(
      [&] {
        Pump();
        // The unreachable source fires its alert even while the start alert hangs.
        return Of(QStringLiteral("fonte_indisponivel")).size() == 1;
      },
      60))
      << svc.Out.toStdString();
  // The start alert is killed after its 1 s limit and reported on the console.
  ASSERT_TRUE(AwaitOutput(QStringLiteral("[ERRO] Alerta servico_iniciado: interrompido após 1 s")))
      << svc.Out.toStdString();
  // What the command started is stopped with it (a hanging mailer must not stay behind).
  QFile sleeper(folder + QStringLiteral("alertas.log.sono"));
  ASSERT_TRUE(sleeper.open(QIODevice::ReadOnly));
  const QString pid = QString::fromLatin1(sleeper.readAll()).trimmed();
  ASSERT_FALSE(pid.isEmpty());
  EXPECT_TRUE(WaitUntil(
      [&] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // Gone, or a zombie waiting for whoever reaps orphans.
        return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
      },
      10))
      << "the alert's child " << pid.toStdString() << " outlived the time limit";
  PumpFor(std::chrono::milliseconds(3500));  // three more ticks: still one alert
  EXPECT_EQ(Terminate(), 0);

  const auto down = Of(QStringLiteral("fonte_indisponivel"));
  ASSERT_EQ(down.size(), 1);
  const QString block = down[0].join('\n');
  EXPECT_TRUE(block.contains("KP_ALERTA_ERRO=")) << block.toStdString();
  // The error text is present and not empty, and the database password is not in it.
  EXPECT_FALSE(block.contains("KP_ALERTA_ERRO=\n")) << block.toStdString();
  EXPECT_FALSE(block.contains("segredo-do-banco"));
  // The killed start alert recorded nothing; no session alert before the source answered.
  EXPECT_TRUE(Of(QStringLiteral("servico_iniciado")).isEmpty());
  EXPECT_TRUE(Of(QStringLiteral("sessao_perdida")).isEmpty());
}

TEST_F(Alerts, ProgramThatCannotRunIsReportedOnTheConsole) {
  WriteConfig(MakeTable({}), QStringLiteral("SANDBOX"),
              QStringLiteral("[Servico]\nAlertaComando=%1nao-existe\n").arg(folder));
  Start();
  ASSERT_TRUE(
      AwaitOutput(QStringLiteral("[ERRO] Alerta servico_iniciado: não foi possível executar")))
      << svc.Out.toStdString();
  // The failed alert does not stop the start; the service still connects.
  ASSERT_TRUE(AwaitOutput(QStringLiteral("WHATSAPP CONECTADO!")));
  EXPECT_EQ(Terminate(), 0);
}

}  // namespace
