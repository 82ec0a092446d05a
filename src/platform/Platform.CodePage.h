#pragma once

// Text in the legacy code pages of Windows programs (CP1252, CP850, ...): iconv on Linux,
// the system's own converters on Windows (Qt converts only Unicode and Latin-1 there).

#include <QByteArray>
#include <QString>
#include <optional>

namespace platform {

// Name: "CP1252", "cp850", "windows-1250", "IBM850", "ISO-8859-15" or a bare number.
// nullopt when the platform has no converter for it or Bytes are not text of it.
std::optional<QString> DecodeCodePage(const QByteArray& Bytes, const QByteArray& Name);
// nullopt when a character has no place in that code page.
std::optional<QByteArray> EncodeCodePage(const QString& Text, const QByteArray& Name);
bool HasCodePage(const QByteArray& Name);

}  // namespace platform
