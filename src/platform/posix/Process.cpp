#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/Platform.Process.h"

namespace platform {

namespace {

// Closes every descriptor from First up; runs in the child between fork and exec.
void CloseFrom(int First) {
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = First; fd < max; ++fd) ::close(fd);
}

void CloseHandle(intptr_t& H) {
  if (H >= 0) ::close(int(H));
  H = -1;
}

}  // namespace

int64_t CurrentProcessId() { return int64_t(::getpid()); }

bool IsProcessAlive(int64_t Pid) {
  if (Pid <= 0) return false;
  if (::kill(pid_t(Pid), 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; only its parent has not looked yet.
  QFile stat(QStringLiteral("/proc/%1/stat").arg(Pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray text = stat.readAll();
  const qsizetype paren = text.lastIndexOf(')');
  return paren < 0 || paren + 2 >= text.size() || text.at(paren + 2) != 'Z';
}

bool IsSuperUser() { return ::geteuid() == 0; }

QString OwnerIfOtherUser(const QString& Path) {
  struct stat st {};
  if (::stat(QFile::encodeName(Path).constData(), &st) != 0 || st.st_uid == 0) return {};
  if (st.st_uid == ::geteuid()) return {};
  const passwd* pw = ::getpwuid(st.st_uid);
  return pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(qulonglong(st.st_uid));
}

void TuneAllocator() {
  // Attachments and media are large and short-lived: from 1 MB on each is a mapping of its
  // own, handed back when freed, rather than raising glibc's threshold and staying resident.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

void KeepChildTogether(QProcess& P) {
  // The leader of a process group of its own: what it started (a mailer that hangs) is
  // stopped with it.
  P.setChildProcessModifier([] { ::setsid(); });
}

void KillChildTogether(QProcess& P) {
  const qint64 pid = P.processId();
  if (pid > 0) ::kill(-pid_t(pid), SIGKILL);
  P.kill();
}

TPipedChild::~TPipedChild() {
  Kill();
  ClosePipes();
}

bool TPipedChild::Start(const QString& Executable, const QStringList& Args,
                        const QString& StderrFile, QString& ErrorMsg) {
  // Sockets rather than pipes: a write to a child that died must fail with EPIPE
  // (MSG_NOSIGNAL), not kill us with SIGPIPE.
  int toChild[2];
  int fromChild[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toChild) != 0) {
    ErrorMsg = QStringLiteral("Falha ao criar o canal com o navegador: %1")
                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fromChild) != 0) {
    ErrorMsg = QStringLiteral("Falha ao criar o canal com o navegador: %1")
                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
    ::close(toChild[0]);
    ::close(toChild[1]);
    return false;
  }

  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<QByteArray> argBytes;
  argBytes.push_back(QFile::encodeName(Executable));
  for (const QString& a : Args) argBytes.push_back(a.toLocal8Bit());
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
    // Dies with the thread that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // Move the child's ends out of the way before placing them on 3 and 4.
    int in = ::fcntl(toChild[1], F_DUPFD, 10);
    int out = ::fcntl(fromChild[1], F_DUPFD, 10);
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
  const int forkErr = errno;
  if (errFd >= 0) ::close(errFd);
  if (nullFd >= 0) ::close(nullFd);
  ::close(toChild[1]);
  ::close(fromChild[1]);
  if (pid < 0) {
    ErrorMsg = QStringLiteral("Falha ao iniciar o navegador: %1")
                   .arg(QString::fromLocal8Bit(std::strerror(forkErr)));
    ::close(toChild[0]);
    ::close(fromChild[0]);
    return false;
  }
  ::setpgid(pid, pid);  // also from here, so the group exists whichever side runs first
  FPid = pid;
  FReaped = false;
  FWrite = toChild[0];
  FRead = fromChild[0];
  return true;
}

int64_t TPipedChild::Read(char* Buffer, int64_t Max) {
  for (;;) {
    const ssize_t n = ::read(int(FRead), Buffer, size_t(Max));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool TPipedChild::WriteAll(const char* Data, int64_t Size) {
  if (FWrite < 0) return false;
  while (Size > 0) {
    const ssize_t n = ::send(int(FWrite), Data, size_t(Size), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    Data += n;
    Size -= n;
  }
  return true;
}

void TPipedChild::ShutdownPipes() {
  if (FWrite >= 0) ::shutdown(int(FWrite), SHUT_RDWR);
  if (FRead >= 0) ::shutdown(int(FRead), SHUT_RDWR);
}

void TPipedChild::ClosePipes() {
  CloseHandle(FWrite);
  CloseHandle(FRead);
}

bool TPipedChild::WaitExit(std::chrono::milliseconds Bound) {
  if (FPid <= 0 || FReaped) return true;
  const auto until = std::chrono::steady_clock::now() + Bound;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_t(FPid), &status, WNOHANG);
    if (r == FPid || (r < 0 && errno == ECHILD)) {
      FReaped = true;
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void TPipedChild::Kill() {
  if (FPid <= 0) return;
  // The whole group: the browser's helpers (zygote, renderers) go with it.
  ::kill(-pid_t(FPid), SIGKILL);
  if (!FReaped) {
    ::kill(pid_t(FPid), SIGKILL);
    int status = 0;
    while (::waitpid(pid_t(FPid), &status, 0) < 0 && errno == EINTR) {
    }
    FReaped = true;
  }
}

}  // namespace platform
