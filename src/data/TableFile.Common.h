#pragma once

// Pieces shared by the dBase and Paradox forms of INTEGRACAO: locating the table file,
// the advisory lock that the producing program shares with us, and the text code pages.

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QTime>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Platform.File.h"

namespace tablefile {

// Column names of the table-file layout.
inline constexpr const char* kID = "ID";
inline constexpr const char* kDestino = "DESTINO";
inline constexpr const char* kTexto = "TEXTO";
inline constexpr const char* kNomeArq = "NOME_ARQ";
inline constexpr const char* kDtProc = "DT_PROC";
inline constexpr const char* kHrProc = "HR_PROC";
inline constexpr const char* kStatus = "STATUS";
inline constexpr const char* kTentativas = "TENTATIVAS";

// Path of FileName inside Folder. An existing file whose name differs only in case is
// preferred (tables made on Windows often come as integracao.DBF); otherwise the exact name.
QString FindInFolder(const QString& Folder, const QString& FileName);

// Raises EKpError unless Folder exists and holds FileName (in any letter case). Folder may
// also be the path of the table file itself.
QString RequireTableFile(const QString& Folder, const QString& FileName);

// Creates Folder with its missing parents; raises EKpError when that fails.
void EnsureFolder(const QString& Folder);

// An advisory lock on the table file, held from construction to destruction. Every program that
// writes the table takes the same lock around its whole open..close: shared for reading,
// exclusive for changing. A holder that keeps it too long makes us give up with an error
// instead of waiting for ever.
class TFileLock {
 public:
  enum TMode { lmShared, lmExclusive };
  TFileLock(const QString& Path, TMode Mode, int TimeoutMs = 10000);
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

 private:
  platform::TFile FFile;
};

// Decodes text of the code page the table's header declares ("CP1252", "CP850", ...). When
// it declares none (nullptr), as DecodeLegacyText does with Configured ([Banco] CodePage):
// UTF-8 when valid, otherwise that code page, Windows-1252 when it is empty.
QString DecodeText(const QByteArray& Bytes, const char* Declared, const QString& Configured);

// The code page name for a dBase language-driver byte, or nullptr when it names none we know.
const char* CodePageOfLanguageDriver(int Ldid);

// "yyyyMMdd" and back; blank, zero or invalid text gives a null date.
QDate ParseDbfDate(const QByteArray& Text);

// One live row of the table as read from the file. Blank numbers read as 0.
struct TRecord {
  int32_t ID = 0;
  QString Destino;
  QString Texto;
  QString NomeArq;
  int Status = 0;
  QDate DtProc;
  QTime HrProc;
  int Tentativas = 0;
};

// What to do with one row; fields left empty keep their value.
struct TEdit {
  bool Apagar = false;
  std::optional<int> Status;
  std::optional<QDate> DtProc;
  std::optional<QTime> HrProc;
  bool IncTentativas = false;  // one more, capped at what the column can hold
  bool DecTentativas = false;  // one less, never below zero
};
using TDecide = std::function<std::optional<TEdit>(const TRecord&)>;

// One table file. Each call opens, locks, works and closes.
class TTableFormat {
 public:
  virtual ~TTableFormat() = default;
  virtual std::vector<TRecord> ReadAll() = 0;
  // Asks Decide about every live row and applies its edits, all under one exclusive lock.
  virtual void Change(const TDecide& Decide) = 0;
};

// CodePage: of the text of a table whose header declares none (TBankConfig::CodePage).
std::unique_ptr<TTableFormat> OpenDbfTable(const QString& Path, const QString& CodePage);
std::unique_ptr<TTableFormat> OpenParadoxTable(const QString& Path, const QString& CodePage);
void CreateDbfTable(const QString& Path);
void CreateParadoxTable(const QString& Path);

// Creates Path for writing, refusing when it already exists (O_EXCL), and closes it again.
void ReserveNewFile(const QString& Path, const QString& TableName);

// Raises EKpError with "Erro ao <Action> a tabela <Path>: <Detail>".
[[noreturn]] void Fail(const QString& Action, const QString& Path, const QString& Detail);

}  // namespace tablefile
