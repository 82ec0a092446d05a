/*
 * Each service operation answers Unsupported on this platform, and reporting an error event does
 * nothing.
 */
#include "platform/Platform.SystemService.h"

// systemd runs the service on Linux (packaging/kroparvolta.service).

namespace platform {

TServiceResult InstallService(const TServiceDefinition&, QString&) { return TServiceResult::Unsupported; }

TServiceResult StartInstalledService(const QString&, QString&) {
  return TServiceResult::Unsupported;
}

TServiceResult RemoveService(const QString&, QString&) { return TServiceResult::Unsupported; }

// Fails with -1 and a Portuguese message pointing to systemd, without calling either callback.
int RunUnderServiceManager(const QString&, const std::function<int()>&,
                           const std::function<void()>&, QString& Error) {
  Error = QStringLiteral("O modo serviço do Windows não existe neste sistema (use o systemd).");
  return -1;
}

void ReportErrorEvent(const QString&, const QString&) {}

}  // namespace platform
