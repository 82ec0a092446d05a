/*
 * Installs, starts and removes a Windows service through the service control manager, and runs the
 * program as that service. RunUnderServiceManager starts the dispatcher on a side thread; its
 * ServiceMain registers OnControl, reports running and sets gRunning, and the calling thread then
 * runs Body. A stop or shutdown reports stop pending, starts gPending to repeat that report every
 * second, and calls OnStop. When Body returns, gEnded is set, gPending is joined, the stopped
 * status carrying Body's code is sent, and ServiceMain and the dispatcher end. gLock guards the
 * status handle and the status record shared by these threads.
 */
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Platform.SystemService.h"
#include "platform/win/WinError.h"

namespace platform {

namespace {

std::wstring Wide(const QString& S) { return S.toStdWString(); }

QString SystemText(DWORD Code) { return WinError(Code).Text; }

// One argument as the C runtime splits the command line again: quotes only when needed,
// backslashes doubled before a quote.
QString QuoteArgument(const QString& Arg) {
  // An empty argument still gets quotes, as "", so it stays a separate argument.
  if (!Arg.isEmpty() && !Arg.contains(QLatin1Char(' ')) && !Arg.contains(QLatin1Char('\t')) &&
      !Arg.contains(QLatin1Char('"')))
    return Arg;
  QString out = QStringLiteral("\"");
  int slashes = 0;
  for (const QChar c : Arg) {
    if (c == QLatin1Char('\\')) {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote. For a\"b the output
    // is "a\\\"b", which the runtime reads back as a\"b.
    if (c == QLatin1Char('"')) slashes = slashes * 2 + 1;
    out += QString(slashes, QLatin1Char('\\')) + c;
    slashes = 0;
  }
  return out + QString(slashes * 2, QLatin1Char('\\')) + QLatin1Char('"');
}

// Owns one handle and closes it on destruction; copying is deleted so that a handle is never
// closed twice.
struct TScHandle {
  SC_HANDLE H = nullptr;
  explicit TScHandle(SC_HANDLE h) : H(h) {}
  ~TScHandle() {
    if (H) CloseServiceHandle(H);
  }
  TScHandle(const TScHandle&) = delete;
  TScHandle& operator=(const TScHandle&) = delete;
};

// Access denied maps to NotAdmin without setting Error; any other failure fills Error.
TServiceResult OpenManager(DWORD Access, TScHandle& Out, QString& Error) {
  Out.H = OpenSCManagerW(nullptr, nullptr, Access);
  if (Out.H) return TServiceResult::Ok;
  const DWORD err = GetLastError();
  if (err == ERROR_ACCESS_DENIED) return TServiceResult::NotAdmin;
  Error = SystemText(err);
  return TServiceResult::Failed;
}

// The service Name with Access, through a manager of its own.
TServiceResult OpenInstalledService(const QString& Name, DWORD Access, TScHandle& Manager,
                                    TScHandle& Out, QString& Error) {
  // The manager handle lives in the caller's Manager. Callers declare it before the service
  // handle, so the service handle is closed first.
  if (const TServiceResult r = OpenManager(SC_MANAGER_CONNECT, Manager, Error);
      r != TServiceResult::Ok)
    return r;
  const std::wstring name = Wide(Name);
  Out.H = OpenServiceW(Manager.H, name.c_str(), Access);
  if (Out.H) return TServiceResult::Ok;
  const DWORD err = GetLastError();
  if (err == ERROR_SERVICE_DOES_NOT_EXIST) return TServiceResult::NotInstalled;
  if (err == ERROR_ACCESS_DENIED) return TServiceResult::NotAdmin;
  Error = SystemText(err);
  return TServiceResult::Failed;
}

// ---- running under the control manager ----

std::mutex gLock;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
SERVICE_STATUS gStatus{};
std::wstring gName;
std::function<void()> gOnStop;
HANDLE gRunning = nullptr;  // set once ServiceMain told the manager it runs
HANDLE gEnded = nullptr;    // set once Body returned and the final status was sent
// Only the first stop or shutdown control acts; later ones just return.
std::atomic<bool> gStopping{false};
std::thread gPending;

// Does nothing until ServiceMain has registered. Pending states advance the checkpoint (1, 2, 3
// across three stop-pending reports) so the manager sees progress; running and stopped reset it to
// 0. Controls are accepted only while running.
void SetStatus(DWORD State, DWORD WaitHintMs = 0, DWORD ExitCode = NO_ERROR,
               DWORD SpecificCode = 0) {
  std::lock_guard lock(gLock);
  if (!gStatusHandle) return;
  gStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  gStatus.dwCurrentState = State;
  gStatus.dwControlsAccepted =
      State == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  gStatus.dwWin32ExitCode = ExitCode;
  gStatus.dwServiceSpecificExitCode = SpecificCode;
  gStatus.dwWaitHint = WaitHintMs;
  gStatus.dwCheckPoint = (State == SERVICE_RUNNING || State == SERVICE_STOPPED)
                             ? 0
                             : gStatus.dwCheckPoint + 1;
  SetServiceStatus(gStatusHandle, &gStatus);
}

DWORD WINAPI OnControl(DWORD Control, DWORD, void*, void*) {
  switch (Control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (!gStopping.exchange(true)) {
        SetStatus(SERVICE_STOP_PENDING, 10000);
        // The message in hand may take a while: the manager hears from us every second,
        // until Body returns.
        gPending = std::thread([] {
          while (WaitForSingleObject(gEnded, 1000) == WAIT_TIMEOUT) SetStatus(SERVICE_STOP_PENDING, 10000);
        });
        // Called on the dispatcher's thread, before this handler returns to the manager.
        if (gOnStop) gOnStop();
      }
      return NO_ERROR;
    // Nothing to do; the manager keeps the status last reported.
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Runs on the dispatcher thread and stays blocked there until the program sets gEnded.
void WINAPI ServiceMain(DWORD, LPWSTR*) {
  const SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(gName.c_str(), OnControl, nullptr);
  {
    std::lock_guard lock(gLock);
    gStatusHandle = h;
  }
  if (!h) return;
  SetStatus(SERVICE_RUNNING);
  SetEvent(gRunning);
  // The work runs on the program's main thread; this one only waits for its end, after
  // which the dispatcher returns.
  WaitForSingleObject(gEnded, INFINITE);
}

}  // namespace

// Creates an auto-start, own-process service under LocalSystem (no account given), then sets its
// description and restart policy.
TServiceResult InstallService(const TServiceDefinition& Definition, QString& Error) {
  TScHandle manager(nullptr);
  if (const TServiceResult r = OpenManager(SC_MANAGER_CREATE_SERVICE, manager, Error);
      r != TServiceResult::Ok)
    return r;
  // For example, C:/Program Files/x.exe with argument --service gives "C:\Program Files\x.exe"
  // --service.
  QString command = QuoteArgument(QDir::toNativeSeparators(Definition.Executable));
  for (const QString& a : Definition.Arguments) command += QLatin1Char(' ') + QuoteArgument(a);
  const std::wstring name = Wide(Definition.Name), display = Wide(Definition.DisplayName),
                     line = Wide(command);
  TScHandle service(CreateServiceW(manager.H, name.c_str(), display.c_str(),
                                   SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | DELETE,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                   SERVICE_ERROR_NORMAL, line.c_str(), nullptr, nullptr, nullptr,
                                   nullptr, nullptr));
  if (!service.H) {
    const DWORD err = GetLastError();
    if (err == ERROR_SERVICE_EXISTS || err == ERROR_DUPLICATE_SERVICE_NAME)
      return TServiceResult::AlreadyInstalled;
    if (err == ERROR_ACCESS_DENIED) return TServiceResult::NotAdmin;
    Error = SystemText(err);
    return TServiceResult::Failed;
  }
  std::wstring description = Wide(Definition.Description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  // The result is ignored: a missing description does not fail the install.
  ChangeServiceConfig2W(service.H, SERVICE_CONFIG_DESCRIPTION, &desc);
  // Restarted 10 s, 30 s and 60 s after a failure; the count starts again after a day.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000},
                          {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  // In seconds: 86400, one day.
  failure.dwResetPeriod = 24 * 3600;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service.H, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    const DWORD err = GetLastError();
    // Removes the service just created, so that a failed install does not leave it behind without
    // its restart policy.
    DeleteService(service.H);
    Error = SystemText(err);
    return TServiceResult::Failed;
  }
  // An end with an exit code other than 0 counts as a failure too, not only a crash.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  ChangeServiceConfig2W(service.H, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
  return TServiceResult::Ok;
}

TServiceResult StartInstalledService(const QString& Name, QString& Error) {
  TScHandle manager(nullptr);
  TScHandle service(nullptr);
  if (const TServiceResult r = OpenInstalledService(Name, SERVICE_START | SERVICE_QUERY_STATUS,
                                                    manager, service, Error);
      r != TServiceResult::Ok)
    return r;
  // A service that is already running counts as started and goes on to the same polling.
  if (!StartServiceW(service.H, 0, nullptr)) {
    const DWORD err = GetLastError();
    if (err != ERROR_SERVICE_ALREADY_RUNNING) {
      Error = SystemText(err);
      return err == ERROR_ACCESS_DENIED ? TServiceResult::NotAdmin : TServiceResult::Failed;
    }
  }
  SERVICE_STATUS status{};
  // 300 polls of 100 ms: about 30 seconds for the service to report running.
  for (int i = 0; i < 300; ++i) {
    if (!QueryServiceStatus(service.H, &status)) break;
    if (status.dwCurrentState == SERVICE_RUNNING) return TServiceResult::Ok;
    if (status.dwCurrentState == SERVICE_STOPPED) {
      // Shows the service-specific code when one was set; for this program that is Body's nonzero
      // return.
      Error = QStringLiteral("o serviço parou logo após iniciar (código %1)")
                  .arg(status.dwServiceSpecificExitCode ? status.dwServiceSpecificExitCode
                                                        : status.dwWin32ExitCode);
      return TServiceResult::Failed;
    }
    Sleep(100);
  }
  Error = QStringLiteral("o serviço não informou que está em execução");
  return TServiceResult::Failed;
}

TServiceResult RemoveService(const QString& Name, QString& Error) {
  TScHandle manager(nullptr);
  TScHandle service(nullptr);
  if (const TServiceResult r = OpenInstalledService(
          Name, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE, manager, service, Error);
      r != TServiceResult::Ok)
    return r;
  SERVICE_STATUS status{};
  // Stops the service first and waits up to about 30 seconds. The delete runs whether or not the
  // stop completed.
  if (QueryServiceStatus(service.H, &status) && status.dwCurrentState != SERVICE_STOPPED) {
    ControlService(service.H, SERVICE_CONTROL_STOP, &status);
    for (int i = 0; i < 300 && QueryServiceStatus(service.H, &status) &&
                    status.dwCurrentState != SERVICE_STOPPED;
         ++i)
      Sleep(100);
  }
  if (!DeleteService(service.H)) {
    const DWORD err = GetLastError();
    // Already marked for deletion counts as not installed.
    if (err == ERROR_SERVICE_MARKED_FOR_DELETE) return TServiceResult::NotInstalled;
    if (err == ERROR_ACCESS_DENIED) return TServiceResult::NotAdmin;
    Error = SystemText(err);
    return TServiceResult::Failed;
  }
  return TServiceResult::Ok;
}

// The process has to be started by the service control manager; otherwise the dispatcher fails and
// this returns -1 with Error set.
int RunUnderServiceManager(const QString& Name, const std::function<int()>& Body,
                           const std::function<void()>& OnStop, QString& Error) {
  gName = Wide(Name);
  gOnStop = OnStop;
  gRunning = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  gEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!gRunning || !gEnded) {
    Error = SystemText(GetLastError());
    return -1;
  }
  std::atomic<DWORD> dispatchError{0};
  // The dispatcher blocks until the service stopped: its own thread, so that the program
  // keeps its main thread (Qt's) as in a console.
  std::thread dispatcher([&dispatchError] {
    SERVICE_TABLE_ENTRYW table[] = {{gName.data(), ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
      // Written on the dispatcher thread and read by the caller, hence the atomic.
      dispatchError = GetLastError();
      // Wakes the caller, which would otherwise wait for ever on gRunning.
      SetEvent(gRunning);
    }
  });
  WaitForSingleObject(gRunning, INFINITE);
  if (dispatchError != 0) {
    dispatcher.join();
    Error = dispatchError == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                ? QStringLiteral("o programa não foi iniciado pelo gerenciador de serviços")
                : SystemText(dispatchError);
    return -1;
  }
  int rc = 1;
  try {
    // An exception from Body leaves rc at 1, so the service reports a failure.
    rc = Body();
  } catch (...) {
  }
  // gEnded releases both gPending's loop and ServiceMain. gPending is joined before the final
  // status so that no later stop-pending report overwrites stopped.
  SetEvent(gEnded);
  if (gPending.joinable()) gPending.join();
  // Not 0: the manager counts it as a failure and restarts the service.
  SetStatus(SERVICE_STOPPED, 0, rc == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR, DWORD(rc));
  // The dispatcher returns once ServiceMain has returned and the stopped status is sent.
  dispatcher.join();
  return rc;
}

// Writes one error entry, event ID 0, with Text as its only string. It gives up silently when the
// source cannot be registered.
void ReportErrorEvent(const QString& Source, const QString& Text) {
  const std::wstring source = Wide(Source), text = Wide(Text);
  HANDLE log = RegisterEventSourceW(nullptr, source.c_str());
  if (!log) return;
  const wchar_t* strings[] = {text.c_str()};
  ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(log);
}

}  // namespace platform
