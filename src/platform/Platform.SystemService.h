#pragma once

// The program as a Windows service: installing and removing it in the service control
// manager, running under it, and the system's event log. On Linux systemd does all of this
// (Platform.ServiceManager.h); here every call says it is not available there.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

namespace platform {

// What the control manager is told about the service.
struct TServiceDefinition {
  QString Name;         // key name: letters, digits, '-', '_'
  QString DisplayName;  // what the Services console shows
  QString Description;
  QString Executable;   // full path
  QStringList Arguments;
};

enum class TServiceResult { Ok, NotAdmin, AlreadyInstalled, NotInstalled, Unsupported, Failed };

// Creates the service: automatic start, as LocalSystem, restarted after a failure. Error
// carries the system's text on Failed.
TServiceResult InstallService(const TServiceDefinition& Definition, QString& Error);
// Starts the installed service and waits (up to about 30 seconds) until it runs.
TServiceResult StartInstalledService(const QString& Name, QString& Error);
// Stops the service when it runs (up to about 30 seconds) and deletes it.
TServiceResult RemoveService(const QString& Name, QString& Error);

// When the control manager started the process: connects to it as the service Name, tells
// it the service runs, and then runs Body on this thread. A stop or shut-down from the
// manager calls OnStop (from the manager's thread) and reports the stop pending, with wait
// hints, until Body returns; its result becomes the service's exit code. Returns Body's
// result, or -1 with Error when the process was not started by the control manager.
int RunUnderServiceManager(const QString& Name, const std::function<int()>& Body,
                           const std::function<void()>& OnStop, QString& Error);

// An error line in the system's event log (Application), under the source Source.
void ReportErrorEvent(const QString& Source, const QString& Text);

}  // namespace platform
