#pragma once

// Libraries that others loaded into the process (a database driver's client library).

namespace platform {

// The address of Symbol in Library when the process has already loaded it; null otherwise.
// Never loads the library.
void* LoadedLibrarySymbol(const char* Library, const char* Symbol);

enum class TClientLibrary { Found, Missing, WrongBitness, Invalid };
// Loads a database client library the program reaches at run time (Firebird's fbclient.dll
// on Windows) and keeps it loaded. WrongBitness: the file found is a 32-bit library beside
// a 64-bit program; Invalid: the file found is no library the system can load. Where the
// dynamic linker bound the client to its Qt driver already, Found.
TClientLibrary LoadClientLibrary(const char* Library);

}  // namespace platform
