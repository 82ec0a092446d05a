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
  const auto* wide = reinterpret_cast<LPCWSTR>(name.utf16());
  if (LoadLibraryW(wide)) return TClientLibrary::Found;
  if (GetLastError() != ERROR_BAD_EXE_FORMAT) return TClientLibrary::Missing;
  // A file is there but cannot be loaded: a 32-bit library (machine i386 in its PE header)
  // or anything else.
  wchar_t path[MAX_PATH];
  if (SearchPathW(nullptr, wide, nullptr, MAX_PATH, path, nullptr) == 0)
    return TClientLibrary::Invalid;
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return TClientLibrary::Invalid;
  unsigned char head[1024];
  DWORD got = 0;
  const bool read = ReadFile(f, head, sizeof head, &got, nullptr);
  CloseHandle(f);
  if (!read || got < 0x40 || head[0] != 'M' || head[1] != 'Z') return TClientLibrary::Invalid;
  const DWORD pe = head[0x3c] | (head[0x3d] << 8) | (head[0x3e] << 16) | (DWORD(head[0x3f]) << 24);
  if (pe > got - 6 || head[pe] != 'P' || head[pe + 1] != 'E' || head[pe + 2] || head[pe + 3])
    return TClientLibrary::Invalid;
  const unsigned machine = head[pe + 4] | (head[pe + 5] << 8);
  return machine == IMAGE_FILE_MACHINE_I386 ? TClientLibrary::WrongBitness
                                            : TClientLibrary::Invalid;
}

}  // namespace platform
