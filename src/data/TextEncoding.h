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

// What a text column can hold, from the widest to the narrowest.
enum class TColumnRepertoire {
  Bmp,     // UTF-8 of up to three bytes (MySQL's utf8mb3), and never U+0000 (PostgreSQL)
  Cp1252,  // a latin1 column of MariaDB, a WIN1252 database
  Latin1,  // ISO-8859-1 proper (a LATIN1 database of PostgreSQL)
};

// Text with every character the repertoire lacks (and U+0000) replaced by '?', so that a
// column that refuses the whole value still gets the rest of it.
QString ReplaceUnstorable(const QString& Text, TColumnRepertoire Repertoire);
