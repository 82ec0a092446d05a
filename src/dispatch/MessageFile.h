#pragma once

#include <QByteArray>
#include <QString>

// The three values of one message file dropped into the INI folder.
struct TMessageFile {
  QString Destino;
  QString Texto;    // as written; "\n" not yet turned into line breaks
  QString Arquivo;
};

// Text of a message file: a byte-order mark (UTF-8, UTF-16 LE/BE) selects its encoding and
// is dropped; without one the bytes are UTF-8 when valid and Windows-1252 otherwise (the
// producers are Windows programs in Portuguese).
QString DecodeMessageFileText(const QByteArray& Bytes);

// Keys DESTINO, TEXTO and ARQUIVO at the very start of a line, any letter case, followed at
// once by '='; the value is the rest of the line as written; the last occurrence wins.
// Lines end with CR LF, LF or CR. Everything else is ignored, section headers included.
TMessageFile ParseMessageFile(const QString& Text);

// Every backslash-n pair becomes CR LF.
QString ExpandLineBreaks(const QString& Texto);

// Reads and parses the file at Path. Raises EKpError with a Portuguese message when the
// file cannot be opened or read, or when its producer is still writing it (another
// process holds it open for writing, or its size or modification time changes while it
// is read).
TMessageFile ReadMessageFile(const QString& Path);
