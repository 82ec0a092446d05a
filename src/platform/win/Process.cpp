#include <QObject>
#include <QProcess>

#include "platform/Platform.Process.h"
#include "platform/win/WinError.h"

namespace platform {

namespace {

// The job object of one child: closing it (the child's QProcess goes, or we end) kills
// everything in it.
class TJobHolder : public QObject {
 public:
  TJobHolder(HANDLE Job, QObject* Parent) : QObject(Parent), FJob(Job) {}
  ~TJobHolder() override { CloseHandle(FJob); }
  HANDLE Job() const { return FJob; }

 private:
  HANDLE FJob;
};

HANDLE NewKillOnCloseJob() {
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

}  // namespace

int64_t CurrentProcessId() { return int64_t(GetCurrentProcessId()); }

bool IsProcessAlive(int64_t Pid) {
  if (Pid <= 0) return false;
  const HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(Pid));
  if (!h) return false;
  const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

bool IsSuperUser() { return false; }

QString OwnerIfOtherUser(const QString&) { return {}; }

void TuneAllocator() {}

void KeepChildTogether(QProcess& P) {
  QProcess* p = &P;
  QObject::connect(p, &QProcess::started, p, [p] {
    const HANDLE job = NewKillOnCloseJob();
    if (!job) return;
    const HANDLE child =
        OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, DWORD(p->processId()));
    if (!child || !AssignProcessToJobObject(job, child)) {
      if (child) CloseHandle(child);
      CloseHandle(job);
      return;
    }
    CloseHandle(child);
    new TJobHolder(job, p);
  });
}

void KillChildTogether(QProcess& P) {
  for (QObject* o : P.children())
    if (auto* holder = dynamic_cast<TJobHolder*>(o)) TerminateJobObject(holder->Job(), 1);
  P.kill();
}

TPipedChild::~TPipedChild() {
  Kill();
  ClosePipes();
}

bool TPipedChild::Start(const QString& Executable, const QStringList&, const QString&,
                        QString& ErrorMsg) {
  // The DevTools pipe of a Windows browser is the C runtime's descriptors 3 and 4 handed
  // over in STARTUPINFO.lpReserved2: not done yet.
  ErrorMsg = QStringLiteral(
                 "O motor WEB ainda não funciona no Windows: não é possível iniciar o navegador "
                 "%1 com o canal de controle. Use Motor=SANDBOX em [WhatsApp] por enquanto.")
                 .arg(QDir::toNativeSeparators(Executable));
  return false;
}

int64_t TPipedChild::Read(char*, int64_t) { return 0; }

bool TPipedChild::WriteAll(const char*, int64_t) { return false; }

void TPipedChild::ShutdownPipes() {}

void TPipedChild::ClosePipes() {}

bool TPipedChild::WaitExit(std::chrono::milliseconds) { return true; }

void TPipedChild::Kill() {}

}  // namespace platform
