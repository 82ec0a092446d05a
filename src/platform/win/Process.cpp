#include <QDir>
#include <QObject>
#include <QProcess>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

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
  // Without the limit the browser would outlive a crash of ours, holding the session.
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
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

namespace {

HANDLE H(intptr_t Handle) { return reinterpret_cast<HANDLE>(Handle); }

void Close(intptr_t& Handle) {
  if (Handle != -1 && Handle != 0) CloseHandle(H(Handle));
  Handle = -1;
}

// One argument as CommandLineToArgvW and the C runtime split it again: quoted when it has a
// blank or a quote, backslashes doubled only before a quote.
void AppendArgument(std::wstring& Line, const std::wstring& Arg) {
  if (!Line.empty()) Line += L' ';
  if (!Arg.empty() && Arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    Line += Arg;
    return;
  }
  Line += L'"';
  for (auto it = Arg.begin();; ++it) {
    size_t slashes = 0;
    while (it != Arg.end() && *it == L'\\') {
      ++it;
      ++slashes;
    }
    if (it == Arg.end()) {
      Line.append(slashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      Line.append(slashes * 2 + 1, L'\\');
    } else {
      Line.append(slashes, L'\\');
    }
    Line += *it;
  }
  Line += L'"';
}

// A pipe whose one end is ours (overlapped, so that ShutdownPipes can end a read or a write
// that waits) and whose other end is the child's, a plain handle that it reads or writes with
// ReadFile and WriteFile as Chromium does. One instance, local clients only: the child's end
// is opened here before anyone else could take it.
bool NewPipe(bool ChildReads, HANDLE& Ours, HANDLE& Theirs, DWORD& Error) {
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\kroparvolta-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(++serial) + L"-" +
                            std::to_wstring(GetTickCount64());
  Ours =
      CreateNamedPipeW(name.c_str(),
                       (ChildReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                           FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, 1 << 16, 1 << 16, 0, nullptr);
  if (Ours == INVALID_HANDLE_VALUE) {
    Error = GetLastError();
    return false;
  }
  Theirs = CreateFileW(name.c_str(), ChildReads ? GENERIC_READ : GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Theirs == INVALID_HANDLE_VALUE) {
    Error = GetLastError();
    CloseHandle(Ours);
    return false;
  }
  return true;
}

// The C runtime's descriptors of a child (STARTUPINFO.cbReserved2 and lpReserved2), laid out
// as the MSVCRT and the UCRT write and read them: the count, one flag byte per descriptor,
// then one HANDLE per descriptor, unaligned.
constexpr unsigned char kCrtOpen = 0x01;
constexpr unsigned char kCrtPipe = 0x08;
constexpr unsigned char kCrtDevice = 0x40;
std::vector<unsigned char> CrtDescriptors(
    const std::vector<std::pair<HANDLE, unsigned char>>& Fds) {
  const int count = int(Fds.size());
  std::vector<unsigned char> block(sizeof(int) + Fds.size() * (1 + sizeof(HANDLE)));
  std::memcpy(block.data(), &count, sizeof count);
  for (size_t i = 0; i < Fds.size(); ++i) {
    block[sizeof(int) + i] = Fds[i].first == INVALID_HANDLE_VALUE ? 0 : Fds[i].second;
    std::memcpy(block.data() + sizeof(int) + Fds.size() + i * sizeof(HANDLE), &Fds[i].first,
                sizeof(HANDLE));
  }
  return block;
}

QString StartError(const QString& What, DWORD Code) {
  return QStringLiteral("%1: %2").arg(What, WinError(Code).Text);
}

}  // namespace

bool TPipedChild::Start(const QString& Executable, const QStringList& Args,
                        const QString& StderrFile, QString& ErrorMsg) {
  HANDLE toChild = nullptr, childIn = nullptr, fromChild = nullptr, childOut = nullptr;
  DWORD code = 0;
  if (!NewPipe(true, toChild, childIn, code)) {
    ErrorMsg = StartError(QStringLiteral("Falha ao criar o canal com o navegador"), code);
    return false;
  }
  if (!NewPipe(false, fromChild, childOut, code)) {
    ErrorMsg = StartError(QStringLiteral("Falha ao criar o canal com o navegador"), code);
    CloseHandle(toChild);
    CloseHandle(childIn);
    return false;
  }
  const HANDLE nul =
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE err = INVALID_HANDLE_VALUE;
  if (!StderrFile.isEmpty())
    err = CreateFileW(NativePath(StderrFile).c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  const HANDLE errOrNul = err != INVALID_HANDLE_VALUE ? err : nul;
  // These handles and no other reach the child: the list below names them, and they are
  // inheritable only until the child is made (closed right after).
  std::vector<HANDLE> inherited{childIn, childOut};
  for (HANDLE h : {nul, err})
    if (h != INVALID_HANDLE_VALUE) inherited.push_back(h);
  for (HANDLE h : inherited) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

  auto release = [&] {
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
  };

  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<unsigned char> listBytes(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBytes.data());
  const bool listMade =
      InitializeProcThreadAttributeList(list, 1, 0, &listSize) &&
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr);
  if (!listMade) {
    ErrorMsg =
        StartError(QStringLiteral("Falha ao preparar o início do navegador"), GetLastError());
    release();
    CloseHandle(toChild);
    CloseHandle(fromChild);
    return false;
  }

  // Descriptors 0 to 2 as the standard handles, 3 and 4 the DevTools pipe.
  std::vector<unsigned char> crt = CrtDescriptors({{nul, kCrtOpen | kCrtDevice},
                                                   {nul, kCrtOpen | kCrtDevice},
                                                   {errOrNul, kCrtOpen},
                                                   {childIn, kCrtOpen | kCrtPipe},
                                                   {childOut, kCrtOpen | kCrtPipe}});
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = nul;
  si.StartupInfo.hStdError = errOrNul;
  si.StartupInfo.cbReserved2 = WORD(crt.size());
  si.StartupInfo.lpReserved2 = crt.data();
  si.lpAttributeList = list;

  const std::wstring exe = NativePath(Executable);
  std::wstring line;
  AppendArgument(line, exe);
  for (const QString& a : Args) AppendArgument(line, a.toStdWString());
  PROCESS_INFORMATION pi{};
  // Suspended until it is in its job: nothing it starts escapes. No console window for a
  // console program.
  const BOOL made = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                                   CREATE_SUSPENDED | CREATE_NO_WINDOW |
                                       CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                   nullptr, nullptr, &si.StartupInfo, &pi);
  code = GetLastError();
  DeleteProcThreadAttributeList(list);
  release();
  if (!made) {
    ErrorMsg = StartError(
        QStringLiteral("Falha ao iniciar o navegador %1").arg(QDir::toNativeSeparators(Executable)),
        code);
    CloseHandle(toChild);
    CloseHandle(fromChild);
    return false;
  }
  const HANDLE job = NewKillOnCloseJob();
  if (!job || !AssignProcessToJobObject(job, pi.hProcess)) {
    code = GetLastError();
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (job) CloseHandle(job);
    CloseHandle(toChild);
    CloseHandle(fromChild);
    ErrorMsg = StartError(QStringLiteral("Falha ao vincular o navegador a este programa"), code);
    return false;
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  FProcess = reinterpret_cast<intptr_t>(pi.hProcess);
  FJob = reinterpret_cast<intptr_t>(job);
  FPid = int64_t(pi.dwProcessId);
  FReaped = false;
  FWrite = reinterpret_cast<intptr_t>(toChild);
  FRead = reinterpret_cast<intptr_t>(fromChild);
  FStop = reinterpret_cast<intptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return true;
}

namespace {

// The other end is gone (or our own wait was cut short): the pipe's end, not an error.
bool IsEnd(DWORD Code) {
  return Code == ERROR_BROKEN_PIPE || Code == ERROR_NO_DATA || Code == ERROR_PIPE_NOT_CONNECTED ||
         Code == ERROR_OPERATION_ABORTED;
}

// One overlapped read or write on our end of a pipe: the bytes moved, 0 once the other end
// is closed or Stop is set, -1 on another error.
int64_t Transfer(bool Reading, HANDLE Pipe, HANDLE Stop, char* Buffer, DWORD Size) {
  if (Stop && WaitForSingleObject(Stop, 0) == WAIT_OBJECT_0) return 0;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return -1;
  const BOOL now = Reading ? ReadFile(Pipe, Buffer, Size, nullptr, &ov)
                           : WriteFile(Pipe, Buffer, Size, nullptr, &ov);
  DWORD error = now ? 0 : GetLastError();
  int64_t result = -1;
  if (!now && error != ERROR_IO_PENDING) {
    result = IsEnd(error) ? 0 : -1;
  } else {
    HANDLE waits[2] = {ov.hEvent, Stop};
    const DWORD woke = WaitForMultipleObjects(Stop ? 2 : 1, waits, FALSE, INFINITE);
    if (woke != WAIT_OBJECT_0) CancelIoEx(Pipe, &ov);
    DWORD done = 0;
    if (GetOverlappedResult(Pipe, &ov, &done, TRUE))
      result = woke == WAIT_OBJECT_0 || done > 0 ? int64_t(done) : 0;
    else
      result = woke != WAIT_OBJECT_0 || IsEnd(GetLastError()) ? 0 : -1;
  }
  CloseHandle(ov.hEvent);
  return result;
}

}  // namespace

int64_t TPipedChild::Read(char* Buffer, int64_t Max) {
  if (FRead == -1) return -1;
  for (;;) {
    const int64_t n = Transfer(true, H(FRead), FStop == -1 ? nullptr : H(FStop), Buffer,
                               DWORD(std::min<int64_t>(Max, 1 << 20)));
    // A write of nothing on the other side reads as nothing here, not as its end.
    if (n != 0 || (FStop != -1 && WaitForSingleObject(H(FStop), 0) == WAIT_OBJECT_0)) return n;
    DWORD avail = 0;
    if (!PeekNamedPipe(H(FRead), nullptr, 0, nullptr, &avail, nullptr)) return 0;
  }
}

bool TPipedChild::WriteAll(const char* Data, int64_t Size) {
  if (FWrite == -1) return false;
  while (Size > 0) {
    const int64_t n = Transfer(false, H(FWrite), FStop == -1 ? nullptr : H(FStop),
                               const_cast<char*>(Data), DWORD(std::min<int64_t>(Size, 1 << 20)));
    if (n <= 0) return false;
    Data += n;
    Size -= n;
  }
  return true;
}

void TPipedChild::ShutdownPipes() {
  if (FStop != -1) SetEvent(H(FStop));
}

void TPipedChild::ClosePipes() {
  Close(FWrite);
  Close(FRead);
  Close(FStop);
}

bool TPipedChild::WaitExit(std::chrono::milliseconds Bound) {
  if (FProcess == -1 || FReaped) return true;
  if (WaitForSingleObject(H(FProcess), DWORD(Bound.count())) != WAIT_OBJECT_0) return false;
  FReaped = true;
  return true;
}

void TPipedChild::Kill() {
  if (FProcess == -1 && FJob == -1) return;
  // The whole job: the browser's own processes (renderers, GPU, utilities) go with it.
  if (FJob != -1) TerminateJobObject(H(FJob), 1);
  if (FProcess != -1) {
    if (!FReaped) {
      TerminateProcess(H(FProcess), 1);
      WaitForSingleObject(H(FProcess), 10000);
    }
    FReaped = true;
  }
  Close(FProcess);
  Close(FJob);
}

}  // namespace platform
