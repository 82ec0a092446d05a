#pragma once

// Libraries that others loaded into the process (a database driver's client library).

namespace platform {

// The address of Symbol in Library when the process has already loaded it; null otherwise.
// Never loads the library.
void* LoadedLibrarySymbol(const char* Library, const char* Symbol);

}  // namespace platform
