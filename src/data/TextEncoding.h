#pragma once

#include <QByteArray>
#include <QString>

// Text written by producers that are Windows programs: the bytes are UTF-8 when they are
// valid UTF-8, otherwise a legacy code page, Windows-1252 unless another one is named.
//
// CodePage: empty for Windows-1252; a name the platform's converters know ("windows-1250",
// "ISO-8859-15", "IBM850") or a Windows code page number ("1250", "850").
QString DecodeLegacyText(const QByteArray& Bytes, const QString& CodePage = QString());

// True when DecodeLegacyText can use CodePage.
bool IsKnownCodePage(const QString& CodePage);

bool IsValidUtf8(const QByteArray& Bytes);
