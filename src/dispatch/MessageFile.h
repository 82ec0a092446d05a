#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>

#include "data/Errors.h"

// The three values of one message file dropped into the INI folder.
struct TMessageFile {
  QString Destino;
  QString Texto;  // as written; "\n" not yet turned into line breaks
  QString Arquivo;
  QString EnviarApos;  // not before; empty: at once
  QString EnviarAte;   // not after; empty: no limit
};

// Text of a message file: a byte-order mark (UTF-8, UTF-16 LE/BE) selects its encoding and
// is dropped; without one the bytes are UTF-8 when valid and Windows-1252 otherwise (the
// producers are Windows programs in Portuguese).
QString DecodeMessageFileText(const QByteArray& Bytes);

// Keys DESTINO, TEXTO, ARQUIVO, ENVIAR_APOS and ENVIAR_ATE at the very start of a line, any letter
// case, followed at once by '='; the value is the rest of the line as written; the last occurrence
// wins. Lines end with CR LF, LF or CR. Everything else is ignored, section headers included.
TMessageFile ParseMessageFile(const QString& Text);

// Every backslash-n pair becomes CR LF.
QString ExpandLineBreaks(const QString& Texto);

// What a message file was when it was read: which file (device and inode), its bytes and
// when it was last modified.
struct TMessageFileState {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  QByteArray Bytes;
  std::chrono::system_clock::time_point Modified;
};

// The producer still writes the file: another process holds it open for writing (on
// Windows our open, which denies writers, fails), or its size or time changed during the
// read. Not a failure: the file is read again by a later cycle.
class EMessageFileBusy : public EKpError {
 public:
  using EKpError::EKpError;
};

// Reads and parses the file at Path. Raises EMessageFileBusy when its producer is still
// writing it, EKpError with a Portuguese message when the file cannot be opened or read.
// State, when given, receives what the file was.
TMessageFile ReadMessageFile(const QString& Path, TMessageFileState* State = nullptr);

// True when Path is still the file that was read: same device and inode, same bytes (or,
// while its producer holds it open again, same size and time). A producer that wrote a new
// message under the name in between makes it false.
bool IsSameMessageFile(const QString& Path, const TMessageFileState& State);
