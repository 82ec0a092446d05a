#include "platform/Platform.Notify.h"

namespace platform {

// The window's tray balloon is the Windows notice.
bool NotifyDesktop(const QString&, const QString&, const QString&, int) { return false; }

}  // namespace platform
