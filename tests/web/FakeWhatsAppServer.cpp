/*
 * Serves a fake web page and a small JSON control protocol over HTTP on the loopback interface.
 * The constructor binds an ephemeral port and starts an accept thread. Each accepted connection
 * gets its own worker thread, which reads one request, passes it to Handle, writes the reply and
 * closes. Handle and the public accessors share the command queue, the page's reports, acks, page
 * options and stored chats under FLock, and notify FChanged on each report or store, which wakes
 * WaitFor. The destructor sets FStop, which ends the accept loop and every worker's receive loop,
 * then joins them.
 */
#include "FakeWhatsAppServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <stdexcept>

TFakeWhatsAppServer::TFakeWhatsAppServer(QString PageFolder) : FFolder(std::move(PageFolder)) {
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one, so Url()
  // can name it.
  addr.sin_port = 0;
  if (::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(FListen, 16) != 0)
    throw std::runtime_error("fake WhatsApp server: cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
  FPort = ntohs(addr.sin_port);
  // The acceptor starts last, once FListen and FPort hold their final values.
  FAcceptor = std::thread([this] { AcceptLoop(); });
}

TFakeWhatsAppServer::~TFakeWhatsAppServer() {
  // AcceptLoop rechecks FStop after each 100 ms poll and Serve after each 200 ms receive timeout,
  // so the joins below finish within about that long.
  FStop = true;
  FAcceptor.join();
  ::close(FListen);
  std::lock_guard lock(FThreadsLock);
  for (auto& t : FWorkers) t.join();
}

QString TFakeWhatsAppServer::Url() const {
  return QStringLiteral("http://127.0.0.1:%1/").arg(FPort);
}

void TFakeWhatsAppServer::Command(const QJsonObject& Cmd) {
  std::lock_guard lock(FLock);
  FCommands.append(Cmd);
}

// Acks for this op are counted before sending, so an earlier command's ack does not count: with
// two "hook" acks already recorded, this waits for a third.
bool TFakeWhatsAppServer::CommandDone(const QJsonObject& Cmd, std::chrono::milliseconds Bound) {
  const QString op = Cmd.value(QStringLiteral("op")).toString();
  qsizetype before;
  {
    std::lock_guard lock(FLock);
    before = FAcks.count(op);
  }
  Command(Cmd);
  return WaitFor(
      [&] {
        std::lock_guard lock(FLock);
        return FAcks.count(op) > before;
      },
      Bound);
}

QList<QJsonObject> TFakeWhatsAppServer::Sent() const {
  std::lock_guard lock(FLock);
  return FSent;
}

QStringList TFakeWhatsAppServer::QrCodes() const {
  std::lock_guard lock(FLock);
  return FQrCodes;
}

QList<QJsonObject> TFakeWhatsAppServer::Events() const {
  std::lock_guard lock(FLock);
  return FEvents;
}

void TFakeWhatsAppServer::SetPageOptions(const QJsonObject& Options) {
  std::lock_guard lock(FLock);
  FPageOptions = Options;
}

QByteArray TFakeWhatsAppServer::Store() const {
  std::lock_guard lock(FLock);
  return FStore;
}

QString TFakeWhatsAppServer::UserAgent() const {
  std::lock_guard lock(FLock);
  return FUserAgent;
}

bool TFakeWhatsAppServer::WaitFor(const std::function<bool()>& Pred,
                                  std::chrono::milliseconds Bound) {
  auto until = std::chrono::steady_clock::now() + Bound;
  for (;;) {
    // Pred is called without FLock held, because predicates such as the one in CommandDone take
    // FLock themselves.
    if (Pred()) return true;
    std::unique_lock lock(FLock);
    // The wait wakes at least every 100 ms even without a notify, so Pred is rechecked; once the
    // bound has passed it gets one last check.
    if (FChanged.wait_until(lock, std::min(until, std::chrono::steady_clock::now() +
                                                      std::chrono::milliseconds(100))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until) {
      lock.unlock();
      return Pred();
    }
  }
}

void TFakeWhatsAppServer::AcceptLoop() {
  while (!FStop) {
    pollfd p{FListen, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One thread a connection: the browser keeps idle connections open.
    std::lock_guard lock(FThreadsLock);
    FWorkers.emplace_back([this, fd] { Serve(fd); });
  }
}

void TFakeWhatsAppServer::Serve(int Fd) {
  timeval tv{0, 200 * 1000};
  ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  QByteArray data;
  char buf[65536];
  qsizetype headerEnd = -1;
  // need is the full request size: a header ending at offset 100 with Content-Length 20 needs 124
  // bytes; without that header, length stays 0.
  qsizetype need = -1;
  while (!FStop) {
    ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      // The receive timeout shows up as EAGAIN, which sends the loop back to check FStop.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    data.append(buf, n);
    if (headerEnd < 0) {
      headerEnd = data.indexOf("\r\n\r\n");
      if (headerEnd < 0) continue;
      qsizetype length = 0;
      for (const QByteArray& line : data.left(headerEnd).split('\n')) {
        // The header name is matched without regard to case; mid(15) skips the 15 characters of
        // "content-length:", and trimmed drops the trailing carriage return left by splitting on
        // '\n'.
        if (line.toLower().startsWith("content-length:"))
          length = line.mid(15).trimmed().toLongLong();
      }
      need = headerEnd + 4 + length;
    }
    if (data.size() < need) continue;
    // The request line splits into method and path; value() yields an empty array if a part is
    // absent.
    QList<QByteArray> first = data.left(data.indexOf("\r\n")).split(' ');
    QByteArray body = data.mid(headerEnd + 4, need - headerEnd - 4);
    QByteArray reply = Handle(first.value(0), first.value(1), body);
    const char* p = reply.constData();
    qsizetype left = reply.size();
    while (left > 0) {
      // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of SIGPIPE.
      ssize_t w = ::send(Fd, p, left, MSG_NOSIGNAL);
      if (w <= 0) break;
      p += w;
      left -= w;
    }
    // Only one request is served per connection, matching the Connection: close header of the
    // reply.
    break;
  }
  ::close(Fd);
}

QByteArray TFakeWhatsAppServer::Handle(const QByteArray& Method, const QByteArray& Path,
                                       const QByteArray& Body) {
  QByteArray status = "200 OK";
  QByteArray type = "application/json";
  QByteArray content = "{}";
  if (Method == "GET" && (Path == "/" || Path.startsWith("/?"))) {
    QFile f(QDir(FFolder).filePath(QStringLiteral("index.html")));
    f.open(QIODevice::ReadOnly);
    content = f.readAll();
    {
      std::lock_guard lock(FLock);
      // The placeholder takes the current page options, so SetPageOptions affects only loads made
      // after it.
      content.replace("/*OPTIONS*/{}", QJsonDocument(FPageOptions).toJson(QJsonDocument::Compact));
    }
    type = "text/html; charset=utf-8";
  } else if (Method == "GET" && Path == "/worker.js") {
    // A dedicated worker that reports the user agent it sees.
    content =
        "fetch('/event',{method:'POST',body:JSON.stringify({workerUa:navigator.userAgent})});";
    type = "text/javascript";
  } else if (Method == "GET" && Path == "/control") {
    QJsonArray list;
    {
      std::lock_guard lock(FLock);
      for (const QJsonObject& c : FCommands) list.append(c);
      // Each queued command is delivered once: the queue is cleared as it is handed out.
      FCommands.clear();
    }
    content = QJsonDocument(list).toJson(QJsonDocument::Compact);
  } else if (Path == "/store") {
    // The page's chats, kept as WhatsApp Web keeps them in IndexedDB: each write is durable
    // once made, so a killed browser loses none of them.
    {
      std::lock_guard lock(FLock);
      // POST replaces the stored chats; GET returns them, or "{}" while none has been stored.
      if (Method == "POST")
        FStore = Body;
      else if (!FStore.isEmpty())
        content = FStore;
    }
    if (Method == "POST") FChanged.notify_all();
  } else if (Method == "POST" && (Path == "/event" || Path == "/sent")) {
    QJsonObject obj = QJsonDocument::fromJson(Body).object();
    {
      std::lock_guard lock(FLock);
      if (Path == "/sent") {
        FSent.append(obj);
      } else {
        FEvents.append(obj);
        if (obj.contains(QStringLiteral("qr")))
          FQrCodes.append(obj.value(QStringLiteral("qr")).toString());
        if (obj.contains(QStringLiteral("ua")))
          FUserAgent = obj.value(QStringLiteral("ua")).toString();
        if (obj.contains(QStringLiteral("ack")))
          FAcks.append(obj.value(QStringLiteral("ack")).toString());
      }
    }
    FChanged.notify_all();
  } else {
    status = "404 Not Found";
  }
  QByteArray reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                     QByteArray::number(content.size()) + "\r\n\r\n" + content;
  return reply;
}
