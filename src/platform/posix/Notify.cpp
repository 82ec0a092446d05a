/*
 * Sends a desktop notice as a blocking D-Bus Notify call, after checking that a session bus
 * exists, connects and has the notifications service registered; any step failing gives false.
 */
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QVariantMap>

#include "platform/Platform.Notify.h"

namespace platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");

// Only a session that has a bus: asking for one where there is none could start a bus
// daemon of its own.
bool HasSessionBus() {
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // Without the address variable, a bus socket under XDG_RUNTIME_DIR also counts.
  return !runtime.isEmpty() && QFileInfo::exists(QDir(runtime).filePath(QStringLiteral("bus")));
}

}  // namespace

bool NotifyDesktop(const QString& AppName, const QString& Title, const QString& Text,
                   int TimeoutMs) {
  if (!HasSessionBus()) return false;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  if (!bus.interface()->isServiceRegistered(kService).value()) return false;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/Notifications"),
                                     kService, QStringLiteral("Notify"));
  // Notify's arguments in order: application name, replaces-id 0 for a new notice, no icon,
  // summary, body, no actions, no hints, expiry in milliseconds.
  call << AppName << uint(0) << QString() << Title << Text << QStringList() << QVariantMap()
       << TimeoutMs;
  // Waits at most three seconds; an error reply or a timeout gives false.
  const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace platform
