/*
 * Switches the console's input and output code pages to UTF-8.
 */
#include <windows.h>

#include "platform/Platform.Console.h"

namespace platform {

void UseUtf8Console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

}  // namespace platform
