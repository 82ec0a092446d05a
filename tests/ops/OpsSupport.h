#pragma once
// What the operator's tools look like from outside: an HTTP client, a stand-in for
// systemd's notification socket, and the real Prometheus and QR decoders of the system.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kptest {

// A port nobody listens on right now.
inline quint16 FreePort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

struct THttpReply {
  int Status = 0;  // 0: no connection or no answer
  QByteArray Headers;
  QByteArray Body;
};

// Status line, headers and body of an answer read whole; Status 0 when it has no head.
inline THttpReply ParseHttpReply(const QByteArray& Data) {
  THttpReply r;
  const int end = Data.indexOf("\r\n\r\n");
  if (end < 0) return r;
  r.Headers = Data.left(end);
  r.Body = Data.mid(end + 4);
  const QList<QByteArray> statusLine = r.Headers.left(r.Headers.indexOf("\r\n")).split(' ');
  if (statusLine.size() >= 2) r.Status = statusLine[1].toInt();
  return r;
}

// One GET; Authorization sent when not empty, Host as given (none when empty). Gives up
// after TimeoutMs.
inline THttpReply HttpGet(quint16 Port, const QByteArray& Path,
                          const QByteArray& Authorization = QByteArray(),
                          const QByteArray& Host = "127.0.0.1", int TimeoutMs = 15000) {
  THttpReply r;
  QElapsedTimer t;
  t.start();
  QTcpSocket sock;
  sock.connectToHost(QHostAddress::LocalHost, Port);
  if (!sock.waitForConnected(std::min(5000, TimeoutMs))) return r;
  QByteArray req = "GET " + Path + " HTTP/1.1\r\n";
  if (!Host.isEmpty()) req += "Host: " + Host + "\r\n";
  req += "Connection: close\r\n";
  if (!Authorization.isEmpty()) req += "Authorization: " + Authorization + "\r\n";
  sock.write(req + "\r\n");
  QByteArray data;
  while (t.elapsed() < TimeoutMs) {
    if (sock.bytesAvailable() == 0 && !sock.waitForReadyRead(50) &&
        sock.state() != QAbstractSocket::ConnectedState)
      break;
    data += sock.readAll();
    const int end = data.indexOf("\r\n\r\n");
    if (end < 0) continue;
    const QByteArray head = data.left(end);
    const int cl = head.toLower().indexOf("content-length:");
    if (cl >= 0) {
      const int eol = head.indexOf("\r\n", cl);
      const int len = head.mid(cl + 15, eol < 0 ? -1 : eol - cl - 15).trimmed().toInt();
      if (data.size() >= end + 4 + len) break;
    }
  }
  data += sock.readAll();
  return ParseHttpReply(data);
}

// Any request: Method, Path, extra header lines ("Name: value", each ended by \r\n) and
// a body (Content-Length sent when not empty). The answer read as HttpGet reads it.
inline THttpReply HttpRequest(quint16 Port, const QByteArray& Method, const QByteArray& Path,
                              const QByteArray& ExtraHeaders, const QByteArray& Body = {},
                              int TimeoutMs = 15000) {
  THttpReply r;
  QTcpSocket sock;
  sock.connectToHost(QHostAddress::LocalHost, Port);
  if (!sock.waitForConnected(5000)) return r;
  QByteArray req = Method + " " + Path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                   ExtraHeaders;
  if (!Body.isEmpty()) req += "Content-Length: " + QByteArray::number(Body.size()) + "\r\n";
  sock.write(req + "\r\n" + Body);
  QByteArray data;
  QElapsedTimer t;
  t.start();
  // The endpoint closes every connection after its answer.
  while (t.elapsed() < TimeoutMs && sock.state() == QAbstractSocket::ConnectedState)
    if (sock.waitForReadyRead(100)) data += sock.readAll();
  data += sock.readAll();
  return ParseHttpReply(data);
}

// Runs a program with input on stdin; its standard output, or empty when it failed.
inline QByteArray RunTool(const QString& Program, const QStringList& Args,
                          const QByteArray& Input = QByteArray(), int* Exit = nullptr) {
  QProcess p;
  p.start(Program, Args);
  if (!p.waitForStarted(10000)) return {};
  p.write(Input);
  p.closeWriteChannel();
  p.waitForFinished(60000);
  if (Exit) *Exit = p.exitCode();
  return p.readAllStandardOutput();
}

// The code a QR image holds, read by zbar.
inline QByteArray DecodeQr(const QString& PngPath) {
  return RunTool(QStringLiteral("zbarimg"),
                 {QStringLiteral("--raw"), QStringLiteral("-q"), PngPath})
      .trimmed();
}

// Prometheus text parsed by the reference parser (python3-prometheus-client): one line per
// sample, "name{labels} value"; a parse failure prints "PARSE-ERROR ...".
inline QByteArray ParsePrometheus(const QByteArray& Text) {
  static const char* script =
      "import sys\n"
      "try:\n"
      "  from prometheus_client.parser import text_string_to_metric_families\n"
      "  for fam in text_string_to_metric_families(sys.stdin.read()):\n"
      "    for s in fam.samples:\n"
      "      labels=','.join('%s=%s' % kv for kv in sorted(s.labels.items()))\n"
      "      print('%s{%s} %s %s' % (s.name, labels, repr(float(s.value)), fam.type))\n"
      "except Exception as e:\n"
      "  print('PARSE-ERROR', e)\n";
  // Debian's interpreter, which has Debian's module.
  return RunTool(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromLatin1(script)}, Text);
}

// systemd's end of NOTIFY_SOCKET: a datagram socket whose messages a thread keeps reading,
// as systemd does (a full queue would block the sender).
class TFakeNotifySocket {
 public:
  struct TMessage {
    int64_t AtMs;
    std::string Text;
  };
  explicit TFakeNotifySocket(const QString& Path) : FPath(Path.toStdString()) {
    FFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    FPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
    FBound = FFd >= 0 && bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    FClock.start();
    if (FBound) FReader = std::thread([this] { Read(); });
  }
  ~TFakeNotifySocket() {
    FStop = true;
    if (FReader.joinable()) FReader.join();
    if (FFd >= 0) close(FFd);
    unlink(FPath.c_str());
  }
  bool Bound() const { return FBound; }
  std::vector<TMessage> Messages() {
    std::lock_guard<std::mutex> g(FLock);
    return FMessages;
  }
  bool Has(const std::string& Part) {
    for (const TMessage& m : Messages())
      if (m.Text.find(Part) != std::string::npos) return true;
    return false;
  }
  // Times (ms) of the WATCHDOG=1 messages.
  std::vector<int64_t> Pings() {
    std::vector<int64_t> t;
    for (const TMessage& m : Messages())
      if (m.Text == "WATCHDOG=1") t.push_back(m.AtMs);
    return t;
  }
  int64_t NowMs() const { return FClock.elapsed(); }

 private:
  void Read() {
    char buf[4096];
    while (!FStop) {
      pollfd p{FFd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(FFd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> g(FLock);
      FMessages.push_back({FClock.elapsed(), std::string(buf, size_t(n))});
    }
  }

  std::string FPath;
  int FFd = -1;
  bool FBound = false;
  QElapsedTimer FClock;
  std::mutex FLock;
  std::vector<TMessage> FMessages;
  std::atomic<bool> FStop{false};
  std::thread FReader;
};

// Longest silence between pings (and until Until) within [From, Until].
inline int64_t LongestSilence(const std::vector<int64_t>& Pings, int64_t From, int64_t Until) {
  int64_t last = From, longest = 0;
  for (int64_t p : Pings) {
    if (p < From) continue;
    if (p > Until) break;
    longest = std::max(longest, p - last);
    last = p;
  }
  return std::max(longest, Until - last);
}

}  // namespace kptest
