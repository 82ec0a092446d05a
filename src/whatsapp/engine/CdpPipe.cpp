#include "whatsapp/engine/CdpPipe.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "data/Errors.h"

namespace {

void CloseFd(int& Fd) {
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
}

// Closes every descriptor from First up; runs in the child between fork and exec.
void CloseFrom(int First) {
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = First; fd < max; ++fd) ::close(fd);
}

}  // namespace

TCdpPipe::TCdpPipe(TEventHandler OnEvent, TClosedHandler OnClosed)
    : FOnEvent(std::move(OnEvent)), FOnClosed(std::move(OnClosed)) {}

TCdpPipe::~TCdpPipe() { Close(std::chrono::seconds(5)); }

bool TCdpPipe::Launch(const QString& Executable, const QStringList& Args, const QString& StderrFile,
                      QString& ErrorMsg) {
  // Sockets rather than pipes: a write to a browser that died must fail with EPIPE
  // (MSG_NOSIGNAL), not kill us with SIGPIPE.
  int toBrowser[2];
  int fromBrowser[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toBrowser) != 0) {
    ErrorMsg = QStringLiteral("Falha ao criar o canal com o navegador: %1")
                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fromBrowser) != 0) {
    ErrorMsg = QStringLiteral("Falha ao criar o canal com o navegador: %1")
                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
    ::close(toBrowser[0]);
    ::close(toBrowser[1]);
    return false;
  }

  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<QByteArray> argBytes;
  argBytes.push_back(QFile::encodeName(Executable));
  for (const QString& a : Args) argBytes.push_back(a.toLocal8Bit());
  argBytes.push_back("--remote-debugging-pipe");
  std::vector<char*> argv;
  for (QByteArray& a : argBytes) argv.push_back(a.data());
  argv.push_back(nullptr);
  QByteArray errPath =
      StderrFile.isEmpty() ? QByteArray("/dev/null") : QFile::encodeName(StderrFile);
  int errFd = ::open(errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // Move the browser's ends out of the way before placing them on 3 and 4.
    int in = ::fcntl(toBrowser[1], F_DUPFD, 10);
    int out = ::fcntl(fromBrowser[1], F_DUPFD, 10);
    int err = errFd >= 0 ? ::fcntl(errFd, F_DUPFD, 10) : -1;
    int nul = nullFd >= 0 ? ::fcntl(nullFd, F_DUPFD, 10) : -1;
    if (in < 0 || out < 0) ::_exit(127);
    if (nul >= 0) {
      ::dup2(nul, 0);
      ::dup2(nul, 1);
    }
    if (err >= 0) ::dup2(err, 2);
    if (::dup2(in, 3) < 0 || ::dup2(out, 4) < 0) ::_exit(127);
    CloseFrom(5);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (errFd >= 0) ::close(errFd);
  if (nullFd >= 0) ::close(nullFd);
  ::close(toBrowser[1]);
  ::close(fromBrowser[1]);
  if (pid < 0) {
    ErrorMsg = QStringLiteral("Falha ao iniciar o navegador: %1")
                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
    ::close(toBrowser[0]);
    ::close(fromBrowser[0]);
    return false;
  }
  ::setpgid(pid, pid);  // also from here, so the group exists whichever side runs first
  FPid = pid;
  FReaped = false;
  FWriteFd = toBrowser[0];
  FReadFd = fromBrowser[0];
  FOpen = true;
  FReader = std::thread([this] { ReadLoop(); });
  return true;
}

void TCdpPipe::ReadLoop() {
  QByteArray buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(FReadFd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<qsizetype>(n));
    qsizetype start = 0;
    for (;;) {
      qsizetype end = buffer.indexOf('\0', start);
      if (end < 0) break;
      HandleMessage(buffer.mid(start, end - start));
      start = end + 1;
    }
    buffer.remove(0, start);
  }
  {
    std::lock_guard lock(FLock);  // Call() checks it under the same lock
    FOpen = false;
  }
  FailAllPending(QStringLiteral("o navegador foi fechado"));
  if (FOnClosed) FOnClosed();
}

void TCdpPipe::HandleMessage(const QByteArray& Text) {
  QJsonParseError err{};
  QJsonDocument doc = QJsonDocument::fromJson(Text, &err);
  if (!doc.isObject()) return;
  QJsonObject msg = doc.object();
  if (msg.contains(QStringLiteral("id"))) {
    int id = msg.value(QStringLiteral("id")).toInt();
    std::lock_guard lock(FLock);
    auto it = FPending.find(id);
    if (it == FPending.end()) return;  // its caller stopped waiting
    auto& p = *it->second;
    p.Done = true;
    if (msg.contains(QStringLiteral("error"))) {
      p.Failed = true;
      p.Error =
          msg.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString();
    } else {
      p.Result = msg.value(QStringLiteral("result")).toObject();
    }
    FPending.erase(it);
    FAnswered.notify_all();
    return;
  }
  if (FOnEvent) {
    FOnEvent(msg.value(QStringLiteral("method")).toString(),
             msg.value(QStringLiteral("params")).toObject(),
             msg.value(QStringLiteral("sessionId")).toString());
  }
}

void TCdpPipe::FailAllPending(const QString& Why) {
  std::lock_guard lock(FLock);
  for (auto& [id, p] : FPending) {
    p->Done = true;
    p->Failed = true;
    p->Error = Why;
  }
  FPending.clear();
  FAnswered.notify_all();
}

bool TCdpPipe::WriteAll(const QByteArray& Data) {
  std::lock_guard lock(FWriteLock);
  if (FWriteFd < 0) return false;
  const char* p = Data.constData();
  qsizetype left = Data.size();
  while (left > 0) {
    ssize_t n = ::send(FWriteFd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

QJsonObject TCdpPipe::Call(const QString& Method, const QJsonObject& Params,
                           const QString& SessionId, std::chrono::milliseconds Timeout) {
  if (!FOpen) throw EKpError(QStringLiteral("Navegador fechado (%1).").arg(Method));
  auto pending = std::make_shared<TPending>();
  int id;
  {
    std::lock_guard lock(FLock);
    if (!FOpen) throw EKpError(QStringLiteral("Navegador fechado (%1).").arg(Method));
    id = FNextId++;
    FPending[id] = pending;
  }
  QJsonObject msg{{QStringLiteral("id"), id},
                  {QStringLiteral("method"), Method},
                  {QStringLiteral("params"), Params}};
  if (!SessionId.isEmpty()) msg.insert(QStringLiteral("sessionId"), SessionId);
  QByteArray text = QJsonDocument(msg).toJson(QJsonDocument::Compact);
  text.append('\0');
  if (!WriteAll(text)) {
    std::lock_guard lock(FLock);
    FPending.erase(id);
    throw EKpError(QStringLiteral("Navegador fechado (%1).").arg(Method));
  }
  std::unique_lock lock(FLock);
  if (!FAnswered.wait_for(lock, Timeout, [&] { return pending->Done; })) {
    FPending.erase(id);
    throw EKpError(QStringLiteral("O navegador não respondeu a %1.").arg(Method));
  }
  if (pending->Failed) throw EKpError(QStringLiteral("%1: %2").arg(Method, pending->Error));
  return pending->Result;
}

bool TCdpPipe::WaitExit(std::chrono::milliseconds Bound) {
  if (FPid <= 0 || FReaped) return true;
  auto until = std::chrono::steady_clock::now() + Bound;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(FPid, &status, WNOHANG);
    if (r == FPid || (r < 0 && errno == ECHILD)) {
      FReaped = true;
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void TCdpPipe::KillGroup() {
  if (FPid <= 0) return;
  // The whole group: the browser's helpers (zygote, renderers) go with it.
  ::kill(-FPid, SIGKILL);
  if (!FReaped) {
    ::kill(FPid, SIGKILL);
    int status = 0;
    while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FReaped = true;
  }
}

void TCdpPipe::Close(std::chrono::milliseconds Grace) {
  if (FPid > 0) {
    if (FOpen && !FReaped) {
      try {
        Call(QStringLiteral("Browser.close"), {}, {}, Grace);
      } catch (const EKpError&) {
        // Killed below.
      }
    }
    WaitExit(Grace);
    KillGroup();
  }
  {
    std::lock_guard lock(FWriteLock);
    if (FWriteFd >= 0) ::shutdown(FWriteFd, SHUT_RDWR);
    CloseFd(FWriteFd);
  }
  if (FReadFd >= 0) ::shutdown(FReadFd, SHUT_RDWR);
  if (FReader.joinable()) FReader.join();
  CloseFd(FReadFd);
  FPid = -1;
}
