/*
 * Encrypts and decrypts byte strings with DPAPI at machine scope, so any account on the same
 * machine can read them back. Both directions pass the input bytes to DPAPI in place, copy DPAPI's
 * output into a QByteArray, and leave a TLocalBlob to free that buffer. Only the decrypted buffer
 * is wiped first. A failed protect fills Error, while a failed unprotect just returns nullopt.
 */
#include <windows.h>
// (wincrypt.h after windows.h)
#include <dpapi.h>
#include <wincrypt.h>

#include "platform/Platform.Secret.h"
#include "platform/win/WinError.h"

namespace platform {

namespace {

// Frees what DPAPI allocated, wiping it first when it held the secret.
struct TLocalBlob {
  // Starts empty so the destructor does nothing when the DPAPI call failed and never filled it.
  DATA_BLOB B{0, nullptr};
  bool Secret = false;
  ~TLocalBlob() {
    if (!B.pbData) return;
    if (Secret) SecureZeroMemory(B.pbData, B.cbData);
    LocalFree(B.pbData);
  }
};

}  // namespace

bool HasSystemProtection() { return true; }

std::optional<QByteArray> ProtectForMachine(const QByteArray& Plain, QString& Error) {
  // The const_cast only satisfies DATA_BLOB's non-const pointer; DPAPI reads the input and does
  // not write to it.
  DATA_BLOB in{DWORD(Plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(Plain.constData()))};
  TLocalBlob out;
  // LOCAL_MACHINE: the service (LocalSystem) reads what the operator's account wrote.
  if (!CryptProtectData(&in, L"KroParvolta", nullptr, nullptr, nullptr,
                        CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out.B)) {
    Error = WinError(GetLastError()).Text;
    return std::nullopt;
  }
  // The copy is made here, before out's destructor frees DPAPI's buffer.
  return QByteArray(reinterpret_cast<const char*>(out.B.pbData), qsizetype(out.B.cbData));
}

std::optional<QByteArray> UnprotectForMachine(const QByteArray& Protected) {
  DATA_BLOB in{DWORD(Protected.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(Protected.constData()))};
  TLocalBlob out;
  // Set before the call because the output holds plaintext.
  out.Secret = true;
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.B))
    return std::nullopt;
  return QByteArray(reinterpret_cast<const char*>(out.B.pbData), qsizetype(out.B.cbData));
}

}  // namespace platform
