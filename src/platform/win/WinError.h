/*
 * Translates a Windows error code into a TFileError that carries an errno value for the portable
 * code and the system's message text. NativePath converts a path to backslashes and wide
 * characters for Win32 calls.
 */
#pragma once

#include <windows.h>

#include <QDir>
#include <QString>
#include <cerrno>
#include <string>

#include "platform/Platform.File.h"

namespace platform {

// The errno value the rest of the program tests for, and the system's own text.
inline TFileError WinError(DWORD Code) {
  TFileError e;
  switch (Code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      e.Code = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      e.Code = EACCES;
      break;
    case ERROR_SHARING_VIOLATION:
      e.Code = EBUSY;
      break;
    case ERROR_LOCK_VIOLATION:
      e.Code = EWOULDBLOCK;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      e.Code = EEXIST;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      e.Code = ENOSPC;
      break;
    case ERROR_WRITE_PROTECT:
      e.Code = EROFS;
      break;
    case ERROR_DIRECTORY:
      e.Code = ENOTDIR;
      break;
    default:
      // Any code not listed becomes EIO, so callers can only tell apart the cases above.
      e.Code = EIO;
  }
  wchar_t* text = nullptr;
  // The system allocates the buffer (freed below with LocalFree); n counts characters without the
  // terminator.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, Code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n > 0 && text) {
    // trimmed() drops the line end the system text ends with.
    e.Text = QString::fromWCharArray(text, int(n)).trimmed();
    LocalFree(text);
  } else {
    // Used when the system has no text for the code; the message then carries the number itself.
    e.Text = QStringLiteral("erro %1 do Windows").arg(Code);
  }
  return e;
}

inline std::wstring NativePath(const QString& Path) {
  return QDir::toNativeSeparators(Path).toStdWString();
}

}  // namespace platform
