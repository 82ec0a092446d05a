/*
 * Hands desktop notices straight to the platform layer, which decides how they are shown.
 */
#include "Notifications.h"

#include "platform/Platform.Notify.h"

bool NotifyDesktop(const QString& AppName, const QString& Title, const QString& Text,
                   int TimeoutMs) {
  return platform::NotifyDesktop(AppName, Title, Text, TimeoutMs);
}
