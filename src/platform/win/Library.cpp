#include <windows.h>

#include <QString>

#include "platform/Platform.Library.h"

namespace platform {

void* LoadedLibrarySymbol(const char* Library, const char* Symbol) {
  HMODULE lib = GetModuleHandleA(Library);
  return lib ? reinterpret_cast<void*>(GetProcAddress(lib, Symbol)) : nullptr;
}

TClientLibrary LoadClientLibrary(const char* Library) {
  const QString name = QString::fromUtf8(Library);
  // The reference is kept: the driver calls into it for as long as the program runs.
  if (LoadLibraryW(reinterpret_cast<LPCWSTR>(name.utf16()))) return TClientLibrary::Found;
  return GetLastError() == ERROR_BAD_EXE_FORMAT ? TClientLibrary::WrongBitness
                                                : TClientLibrary::Missing;
}

}  // namespace platform
