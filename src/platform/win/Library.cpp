#include <windows.h>

#include "platform/Platform.Library.h"

namespace platform {

void* LoadedLibrarySymbol(const char* Library, const char* Symbol) {
  HMODULE lib = GetModuleHandleA(Library);
  return lib ? reinterpret_cast<void*>(GetProcAddress(lib, Symbol)) : nullptr;
}

}  // namespace platform
