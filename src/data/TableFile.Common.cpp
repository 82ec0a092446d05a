/*
 * Helpers shared by the dBase and Paradox table code. They locate the table file in any letter
 * case and create folders. They take an advisory lock by polling until a deadline and reserve new
 * files without replacing existing ones. They also decode text by the declared or configured code
 * page and parse stored dates. Failures surface as EKpError, or EKpSourceMissing when the folder
 * or table is absent, with messages in Portuguese.
 */
#include "TableFile.Common.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <chrono>
#include <thread>

#include "Errors.h"
#include "TextEncoding.h"
#include "platform/Platform.CodePage.h"

namespace tablefile {

QString FindInFolder(const QString& Folder, const QString& FileName) {
  QDir dir(Folder);
  // The exact name is tried first, without listing the folder. Otherwise the first
  // case-insensitive match in listing order wins. With no match the exact path is returned even
  // though it is absent, so callers test for existence.
  if (QFileInfo::exists(dir.filePath(FileName))) return dir.filePath(FileName);
  const QStringList all = dir.entryList(QDir::Files | QDir::Hidden);
  for (const QString& name : all)
    if (name.compare(FileName, Qt::CaseInsensitive) == 0) return dir.filePath(name);
  return dir.filePath(FileName);
}

QString RequireTableFile(const QString& Folder, const QString& FileName) {
  if (Folder.trimmed().isEmpty())
    throw EKpError(QStringLiteral("A pasta da tabela %1 não foi informada.").arg(FileName));
  // The path of the table file itself names its folder as well.
  const QFileInfo given(Folder);
  // Folder may name the table file itself, matched by file name ignoring case.
  if (given.isFile() && given.fileName().compare(FileName, Qt::CaseInsensitive) == 0) return given.filePath();
  if (!given.isDir())
    throw EKpSourceMissing(QStringLiteral("A pasta da tabela %1 não existe: %2").arg(FileName, Folder));
  const QString path = FindInFolder(Folder, FileName);
  if (!QFileInfo(path).isFile())
    throw EKpSourceMissing(QStringLiteral("A tabela %1 não foi encontrada na pasta: %2").arg(FileName, Folder));
  return path;
}

void EnsureFolder(const QString& Folder) {
  if (QFileInfo(Folder).isDir()) return;
  if (!QDir().mkpath(Folder)) throw EKpError(QStringLiteral("Não foi possível criar a pasta: ") + Folder);
}

TFileLock::TFileLock(const QString& Path, TMode Mode, int TimeoutMs) {
  // The handle is opened for reading even for an exclusive lock. It exists to carry the lock,
  // which ends when the handle closes.
  if (!FFile.Open(Path, platform::TFile::ForRead))
    Fail(QStringLiteral("abrir"), Path, FFile.Error().Text);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    // Locked returns, Failed raises at once, and any other result waits 20 ms and retries. The
    // default 10000 ms allows about 500 attempts. A timeout of 0 gives a single try.
    const platform::TFile::TLock r = FFile.TryLock(Mode == lmExclusive);
    if (r == platform::TFile::TLock::Locked) return;
    if (r == platform::TFile::TLock::Failed) {
      const QString why = FFile.Error().Text;
      FFile.Close();
      Fail(QStringLiteral("bloquear"), Path, why);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      FFile.Close();
      throw EKpError(QStringLiteral("A tabela %1 está bloqueada por outro programa; tente novamente.").arg(Path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Closing the handle releases the lock.
TFileLock::~TFileLock() = default;

QString DecodeText(const QByteArray& Bytes, const char* Declared, const QString& Configured) {
  // Empty bytes give empty text without consulting any code page.
  if (Bytes.isEmpty()) return {};
  if (Declared == nullptr) return DecodeLegacyText(Bytes, Configured);
  if (const std::optional<QString> text = platform::DecodeCodePage(Bytes, Declared)) return *text;
  // An unknown declared name falls back to Latin-1, which maps every byte, so decoding always
  // yields text.
  return QString::fromLatin1(Bytes);
}

// A byte not listed gives nullptr, so DecodeText falls back to the configured code page.
const char* CodePageOfLanguageDriver(int Ldid) {
  switch (Ldid) {
    case 0x01: return "CP437";
    case 0x02: return "CP850";
    case 0x03: return "CP1252";
    case 0x57: return "CP1252";
    case 0x58: return "CP1252";
    case 0x59: return "CP1252";
    case 0x64: return "CP852";
    case 0x65: return "CP866";
    case 0x66: return "CP865";
    case 0x67: return "CP861";
    case 0x6A: return "CP737";
    case 0x6B: return "CP857";
    case 0xC8: return "CP1250";
    case 0xC9: return "CP1251";
    case 0xCA: return "CP1254";
    case 0xCB: return "CP1253";
    case 0xCC: return "CP1257";
    default: return nullptr;
  }
}

QDate ParseDbfDate(const QByteArray& Text) {
  const QByteArray t = Text.trimmed();
  // Only exactly eight characters after trimming are parsed, as year, month and day. Blank text,
  // all zeros or an impossible month or day give a null date.
  if (t.size() != 8 || t == "00000000") return {};
  return QDate::fromString(QString::fromLatin1(t), QStringLiteral("yyyyMMdd"));
}

void Fail(const QString& Action, const QString& Path, const QString& Detail) {
  throw EKpError(QStringLiteral("Erro ao %1 a tabela %2: %3").arg(Action, Path, Detail));
}

}  // namespace tablefile

namespace tablefile {

void ReserveNewFile(const QString& Path, const QString& TableName) {
  platform::TFile f;
  // An exclusive create refuses an existing file in the same call that would make it, so a table
  // is never truncated. EEXIST gets its own message naming the folder.
  if (!f.Open(Path,
              platform::TFile::ForWrite | platform::TFile::Create | platform::TFile::Exclusive)) {
    if (f.Error().Code == EEXIST)
      throw EKpError(QStringLiteral("A tabela %1 já existe na pasta %2; ela não será substituída.")
                         .arg(TableName, QFileInfo(Path).absolutePath()));
    throw EKpError(
        QStringLiteral("Não foi possível criar a tabela %1: %2").arg(Path, f.Error().Text));
  }
}

}  // namespace tablefile
