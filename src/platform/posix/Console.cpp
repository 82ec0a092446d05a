#include "platform/Platform.Console.h"

namespace platform {

void UseUtf8Console() {}

}  // namespace platform
