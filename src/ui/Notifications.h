#pragma once

#include <QString>

// Shows a notice through the desktop's notification service (org.freedesktop.Notifications
// on the session bus), which draws it in the desktop's own readable style. False when the
// desktop has no such service or it refused the notice, and always on Windows, where the
// tray balloon is the notice; the caller then shows its own.
bool NotifyDesktop(const QString& AppName, const QString& Title, const QString& Text,
                   int TimeoutMs = 10000);
