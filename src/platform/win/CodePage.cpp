/*
 * Converts between bytes and text in a Windows code page given by name, through the Win32
 * conversion calls. Every public function maps the name with CodePageNumber and gives up, with
 * nullopt or false, when that yields 0 or the system lacks the page. Empty input converts to empty
 * output without a conversion call.
 */
#include <windows.h>

#include <QList>

#include "platform/Platform.CodePage.h"

namespace platform {

namespace {

// "CP850", "windows-1252", "IBM850", "ISO-8859-15", "850": the Windows code page number;
// 0 when the name is none of those.
UINT CodePageNumber(const QByteArray& Name) {
  const QByteArray n = Name.trimmed().toLower();
  bool ok = false;
  // The empty prefix catches a bare number; "windows-1252" fails it and the "cp" test, then
  // matches "windows-" and yields 1252.
  for (const char* prefix : {"", "cp", "windows-", "ibm", "ms"}) {
    if (!n.startsWith(prefix)) continue;
    const uint number = n.mid(qsizetype(qstrlen(prefix))).toUInt(&ok);
    if (ok && number > 0) return number;
  }
  for (const char* prefix : {"iso-8859-", "iso8859-", "iso_8859-"}) {
    if (!n.startsWith(prefix)) continue;
    const uint part = n.mid(qsizetype(qstrlen(prefix))).toUInt(&ok);
    // Part N of ISO-8859 is code page 28590 + N, so "iso-8859-15" gives 28605; parts outside 1 to
    // 16 fall through.
    if (ok && part >= 1 && part <= 16) return 28590 + part;
  }
  if (n == "latin1" || n == "latin-1") return 28591;
  if (n == "utf-8" || n == "utf8") return CP_UTF8;
  return 0;
}

}  // namespace

std::optional<QString> DecodeCodePage(const QByteArray& Bytes, const QByteArray& Name) {
  const UINT cp = CodePageNumber(Name);
  if (cp == 0 || !IsValidCodePage(cp)) return std::nullopt;
  if (Bytes.isEmpty()) return QString();
  DWORD flags = MB_ERR_INVALID_CHARS;
  int n = MultiByteToWideChar(cp, flags, Bytes.constData(), int(Bytes.size()), nullptr, 0);
  // Some code pages refuse MB_ERR_INVALID_CHARS with ERROR_INVALID_FLAGS; the size is then asked
  // again without the check, and the same flags serve the real conversion.
  if (n == 0 && GetLastError() == ERROR_INVALID_FLAGS) {
    flags = 0;
    n = MultiByteToWideChar(cp, flags, Bytes.constData(), int(Bytes.size()), nullptr, 0);
  }
  if (n == 0) return std::nullopt;
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(cp, flags, Bytes.constData(), int(Bytes.size()), out.data(), n);
  return QString::fromStdWString(out);
}

std::optional<QByteArray> EncodeCodePage(const QString& Text, const QByteArray& Name) {
  const UINT cp = CodePageNumber(Name);
  if (cp == 0 || !IsValidCodePage(cp)) return std::nullopt;
  if (Text.isEmpty()) return QByteArray();
  const std::wstring in = Text.toStdWString();
  // A character the code page lacks must not turn into a look-alike or '?' silently.
  const bool utf8 = cp == CP_UTF8;
  BOOL usedDefault = FALSE;
  // For UTF-8 both the best-fit flag and the used-default pointer are left out, so only a failed
  // conversion rejects the text.
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const int n = WideCharToMultiByte(cp, flags, in.data(), int(in.size()), nullptr, 0, nullptr,
                                    utf8 ? nullptr : &usedDefault);
  if (n == 0 || usedDefault) return std::nullopt;
  QByteArray out(n, '\0');
  WideCharToMultiByte(cp, flags, in.data(), int(in.size()), out.data(), n, nullptr,
                      utf8 ? nullptr : &usedDefault);
  if (usedDefault) return std::nullopt;
  return out;
}

bool HasCodePage(const QByteArray& Name) {
  const UINT cp = CodePageNumber(Name);
  return cp != 0 && IsValidCodePage(cp);
}

}  // namespace platform
