#include "MessageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QStringDecoder>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "data/Errors.h"
#include "data/Signals.h"
#include "data/TextEncoding.h"

namespace {

QString Decode(QStringConverter::Encoding enc, QByteArrayView bytes) {
  QStringDecoder dec(enc, QStringConverter::Flag::Stateless);
  QString s = dec.decode(bytes);
  // The UTF-16 decoder passes unpaired surrogates through; as with broken UTF-8, they
  // become U+FFFD, so that the text written onwards (JSON, UTF-8) is the text we read.
  for (qsizetype i = 0; i < s.size(); ++i) {
    const QChar c = s.at(i);
    if (c.isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate())
      ++i;
    else if (c.isSurrogate())
      s[i] = QChar::ReplacementCharacter;
  }
  return s;
}

bool StartsWithKey(const QString& line, QLatin1StringView key) {
  const qsizetype k = key.size();
  return line.size() > k && line.at(k) == QLatin1Char('=') &&
         QStringView(line).left(k).compare(key, Qt::CaseInsensitive) == 0;
}

QString ErrnoText(int err) {
  switch (err) {
    case ENOENT:
      return QStringLiteral("arquivo não encontrado");
    case EACCES:
    case EPERM:
      return QStringLiteral("acesso negado");
    case EISDIR:
      return QStringLiteral("é uma pasta");
    default:
      return QString::fromLocal8Bit(std::strerror(err));
  }
}

struct TFd {
  int fd = -1;
  bool leased = false;
  ~TFd() {
    if (fd < 0) return;
    if (leased) fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
  }
};

bool SameState(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

[[noreturn]] void StillBeingWritten() {
  throw EKpError(QStringLiteral("o arquivo ainda está sendo gravado por outro programa"));
}

int OpenForReading(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  const int fd = open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    throw EKpError(QStringLiteral("não foi possível abrir o arquivo (") + ErrnoText(errno) +
                   QStringLiteral(")"));
  return fd;
}

QByteArray ReadAll(int fd) {
  QByteArray bytes;
  char buf[8192];
  for (;;) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EKpError(QStringLiteral("falha na leitura (") + ErrnoText(errno) + QStringLiteral(")"));
    }
    bytes.append(buf, got);
  }
  return bytes;
}

}  // namespace

QString DecodeMessageFileText(const QByteArray& Bytes) {
  const QByteArrayView v(Bytes);
  if (v.startsWith("\xEF\xBB\xBF")) return Decode(QStringConverter::Utf8, v.sliced(3));
  if (v.startsWith("\xFF\xFE")) return Decode(QStringConverter::Utf16LE, v.sliced(2));
  if (v.startsWith("\xFE\xFF")) return Decode(QStringConverter::Utf16BE, v.sliced(2));
  return DecodeLegacyText(Bytes);
}

TMessageFile ParseMessageFile(const QString& Text) {
  static const QLatin1StringView kDestino("DESTINO"), kTexto("TEXTO"), kArquivo("ARQUIVO"),
      kApos("ENVIAR_APOS"), kAte("ENVIAR_ATE");
  TMessageFile r;
  qsizetype start = 0;
  const qsizetype n = Text.size();
  while (start <= n) {
    qsizetype end = start;
    while (end < n && Text.at(end) != QLatin1Char('\r') && Text.at(end) != QLatin1Char('\n')) ++end;
    const QString line = Text.mid(start, end - start);
    if (StartsWithKey(line, kDestino))
      r.Destino = line.mid(kDestino.size() + 1);
    else if (StartsWithKey(line, kTexto))
      r.Texto = line.mid(kTexto.size() + 1);
    else if (StartsWithKey(line, kArquivo))
      r.Arquivo = line.mid(kArquivo.size() + 1);
    else if (StartsWithKey(line, kApos))
      r.EnviarApos = line.mid(kApos.size() + 1);
    else if (StartsWithKey(line, kAte))
      r.EnviarAte = line.mid(kAte.size() + 1);
    if (end >= n) break;
    // CR LF is one line end.
    start = end + 1;
    if (Text.at(end) == QLatin1Char('\r') && start < n && Text.at(start) == QLatin1Char('\n'))
      ++start;
  }
  return r;
}

QString ExpandLineBreaks(const QString& Texto) {
  QString r = Texto;
  r.replace(QStringLiteral("\\n"), QStringLiteral("\r\n"));
  return r;
}

TMessageFile ReadMessageFile(const QString& Path, TMessageFileState* State) {
  TFd f;
  f.fd = OpenForReading(Path);
  struct stat before {};
  if (fstat(f.fd, &before) != 0)
    throw EKpError(QStringLiteral("falha na leitura (") + ErrnoText(errno) + QStringLiteral(")"));
  if (!S_ISREG(before.st_mode)) throw EKpError(QStringLiteral("não é um arquivo comum"));

  // A read lease is refused while any program holds the file open for writing: the POSIX
  // stand-in for opening with writes denied. Where leases are not available, a change of
  // size or time stamp during the read tells the same.
  // A broken lease raises SIGIO; we hold it only for the read, so the signal must not end
  // the process.
  IgnoreSignalIfDefault(SIGIO);
  if (fcntl(f.fd, F_SETLEASE, F_RDLCK) == 0)
    f.leased = true;
  else if (errno == EAGAIN || errno == EBUSY)
    StillBeingWritten();

  QByteArray bytes = ReadAll(f.fd);
  struct stat after {};
  if (fstat(f.fd, &after) != 0 || !SameState(before, after) ||
      bytes.size() != qsizetype(after.st_size))
    StillBeingWritten();
  if (f.leased) {
    // A writer that opened the file during the read broke the lease.
    const int lease = fcntl(f.fd, F_GETLEASE);
    if (lease != F_RDLCK) StillBeingWritten();
  }
  TMessageFile m = ParseMessageFile(DecodeMessageFileText(bytes));
  if (State) {
    State->Device = uint64_t(after.st_dev);
    State->Inode = uint64_t(after.st_ino);
    State->Bytes = std::move(bytes);
    State->Modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(after.st_mtim.tv_sec) +
            std::chrono::nanoseconds(after.st_mtim.tv_nsec)));
  }
  return m;
}

bool IsSameMessageFile(const QString& Path, const TMessageFileState& State) {
  TFd f;
  try {
    f.fd = OpenForReading(Path);
  } catch (const EKpError&) {
    return false;
  }
  struct stat now {};
  if (fstat(f.fd, &now) != 0 || uint64_t(now.st_dev) != State.Device ||
      uint64_t(now.st_ino) != State.Inode || qsizetype(now.st_size) != State.Bytes.size())
    return false;
  try {
    return ReadAll(f.fd) == State.Bytes;
  } catch (const EKpError&) {
    return false;
  }
}
