#pragma once

#include <QString>

namespace platform {

// Shows a notice through the desktop's notification service (org.freedesktop.Notifications
// on the session bus), which draws it in the desktop's own style. False when there is none
// or it refused the notice (always on Windows: the window's tray balloon is the notice
// there), and the caller shows its own.
bool NotifyDesktop(const QString& AppName, const QString& Title, const QString& Text,
                   int TimeoutMs);

}  // namespace platform
