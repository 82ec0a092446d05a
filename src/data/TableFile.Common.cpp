#include "TableFile.Common.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "Errors.h"
#include "TextEncoding.h"

namespace tablefile {

QString FindInFolder(const QString& Folder, const QString& FileName) {
  QDir dir(Folder);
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
  const QByteArray native = QFile::encodeName(Path);
  FFd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
  if (FFd < 0) Fail(QStringLiteral("abrir"), Path, QString::fromLocal8Bit(std::strerror(errno)));
  const int op = (Mode == lmExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    if (::flock(FFd, op) == 0) return;
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(FFd);
      FFd = -1;
      Fail(QStringLiteral("bloquear"), Path, QString::fromLocal8Bit(std::strerror(err)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(FFd);
      FFd = -1;
      throw EKpError(QStringLiteral("A tabela %1 está bloqueada por outro programa; tente novamente.").arg(Path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TFileLock::~TFileLock() {
  if (FFd >= 0) ::close(FFd);  // closing the descriptor releases the lock
}

namespace {

QByteArray Iconv(const QByteArray& In, const char* To, const char* From, bool& Ok) {
  Ok = false;
  iconv_t cd = iconv_open(To, From);
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  QByteArray out(In.size() * 4 + 16, '\0');
  char* inPtr = const_cast<char*>(In.constData());
  size_t inLeft = static_cast<size_t>(In.size());
  char* outPtr = out.data();
  size_t outLeft = static_cast<size_t>(out.size());
  const size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return {};
  out.truncate(out.size() - static_cast<qsizetype>(outLeft));
  Ok = true;
  return out;
}

}  // namespace

QString DecodeText(const QByteArray& Bytes, const char* Declared, const QString& Configured) {
  if (Bytes.isEmpty()) return {};
  if (Declared == nullptr) return DecodeLegacyText(Bytes, Configured);
  bool ok = false;
  QByteArray utf8 = Iconv(Bytes, "UTF-8", Declared, ok);
  if (ok) return QString::fromUtf8(utf8);
  return QString::fromLatin1(Bytes);
}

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
  if (t.size() != 8 || t == "00000000") return {};
  return QDate::fromString(QString::fromLatin1(t), QStringLiteral("yyyyMMdd"));
}

void Fail(const QString& Action, const QString& Path, const QString& Detail) {
  throw EKpError(QStringLiteral("Erro ao %1 a tabela %2: %3").arg(Action, Path, Detail));
}

}  // namespace tablefile

namespace tablefile {

void ReserveNewFile(const QString& Path, const QString& TableName) {
  const QByteArray native = QFile::encodeName(Path);
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST)
      throw EKpError(QStringLiteral("A tabela %1 já existe na pasta %2; ela não será substituída.")
                         .arg(TableName, QFileInfo(Path).absolutePath()));
    throw EKpError(QStringLiteral("Não foi possível criar a tabela %1: %2")
                       .arg(Path, QString::fromLocal8Bit(std::strerror(err))));
  }
  ::close(fd);
}

}  // namespace tablefile
