#include <dlfcn.h>

#include "platform/Platform.Library.h"

namespace platform {

void* LoadedLibrarySymbol(const char* Library, const char* Symbol) {
  // The reference taken here is kept: the library stays as long as the process.
  void* lib = ::dlopen(Library, RTLD_NOW | RTLD_NOLOAD);
  return ::dlsym(lib ? lib : RTLD_DEFAULT, Symbol);
}

TClientLibrary LoadClientLibrary(const char*) { return TClientLibrary::Found; }

}  // namespace platform
