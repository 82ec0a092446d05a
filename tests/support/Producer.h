#pragma once

// Writes INTEGRACAO.dbf / INTEGRACAO.db the way a producing program does, with shapelib and
// pxlib directly, and reads the files back raw, so the tests check the store against the
// files themselves rather than against its own code.

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

#include "platform/Platform.File.h"

struct TProducerRow {
  std::optional<int> ID;  // empty: max(ID) + 1
  QByteArray Destino;     // bytes as stored (Windows-1252)
  QByteArray Texto;
  QByteArray NomeArq;
  std::optional<int> Status;  // empty: left blank
  std::optional<int> Tentativas;
  QByteArray DtProc;  // "yyyyMMdd", empty: blank
  QByteArray HrProc;
};

struct TRawRow {
  int ID = 0;
  QByteArray Destino, Texto, NomeArq;
  QByteArray Status, Tentativas;  // text of the number, empty when blank
  QByteArray DtProc;              // "yyyyMMdd" or empty
  QByteArray HrProc;
};

// Appends one row under the table's exclusive flock (unless the caller already holds it).
// Returns the ID given to it.
int AppendRow(const QString& Driver, const QString& Folder, const TProducerRow& Row,
              bool TakeLock = true);

// The live rows in file order.
std::vector<TRawRow> ReadRaw(const QString& Driver, const QString& Folder);

// dBase only: marks the record at Position deleted, as a producer's DELETE does.
void MarkDeletedDbf(const QString& Folder, int Position);

// Sets the code page the table's header declares, as the producer's program left it: 850,
// 437 or 1252, or 0 for none (dBase: language-driver byte 0; Paradox: code page 0).
void DeclareCodePage(const QString& Driver, const QString& Folder, int CodePage);

// Paradox only: whether INTEGRACAO.PX exists and covers exactly the records of the table.
bool ParadoxIndexMatches(const QString& Folder);

QString TablePath(const QString& Driver, const QString& Folder);

// Holds the table's exclusive lock while it lives.
class TProducerLock {
 public:
  explicit TProducerLock(const QString& Path);
  ~TProducerLock();

 private:
  platform::TFile FFile;
};
