#include "MessageFile.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <cerrno>

#include "data/Errors.h"
#include "data/TextEncoding.h"
#include "platform/Platform.File.h"
#include "platform/Platform.Signals.h"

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

QString ErrnoText(const platform::TFileError& err) {
  switch (err.Code) {
    case ENOENT:
      return QStringLiteral("arquivo não encontrado");
    case EACCES:
    case EPERM:
      return QStringLiteral("acesso negado");
    case EISDIR:
      return QStringLiteral("é uma pasta");
    default:
      return err.Text;
  }
}

bool SameState(const platform::TFileState& a, const platform::TFileState& b) {
  return a.Size == b.Size && a.Modified == b.Modified;
}

[[noreturn]] void StillBeingWritten() {
  throw EMessageFileBusy(QStringLiteral("o arquivo ainda está sendo gravado por outro programa"));
}

[[noreturn]] void ReadFailed(const platform::TFile& f) {
  throw EKpError(QStringLiteral("falha na leitura (") + ErrnoText(f.Error()) + QStringLiteral(")"));
}

// Writers are denied while we read (Windows): an open that fails because the producer still
// has the file open for writing means what it means on any system.
void OpenForReading(platform::TFile& f, const QString& path) {
  if (f.Open(path, platform::TFile::ForRead | platform::TFile::DenyWriters)) return;
  if (f.Error().Code == EBUSY) StillBeingWritten();
  throw EKpError(QStringLiteral("não foi possível abrir o arquivo (") + ErrnoText(f.Error()) +
                 QStringLiteral(")"));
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
      // A Windows producer names its attachment with a drive letter and backslashes.
      r.Arquivo = QDir::fromNativeSeparators(line.mid(kArquivo.size() + 1));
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
  platform::TFile f;
  OpenForReading(f, Path);
  platform::TFileState before;
  if (!f.State(before)) ReadFailed(f);
  if (!before.Regular) throw EKpError(QStringLiteral("não é um arquivo comum"));

  // A read lease is refused while any program holds the file open for writing: the Linux
  // stand-in for opening with writes denied. Where neither is available, a change of size
  // or time stamp during the read tells the same.
  // A broken lease raises SIGIO; we hold it only for the read, so the signal must not end
  // the process.
  platform::IgnoreLeaseBreak();
  if (f.TakeReadLease() == platform::TFile::TLease::Busy) StillBeingWritten();

  QByteArray bytes;
  if (!f.ReadToEnd(bytes)) ReadFailed(f);
  platform::TFileState after;
  if (!f.State(after) || !SameState(before, after) || bytes.size() != qsizetype(after.Size))
    StillBeingWritten();
  // A writer that opened the file during the read broke the lease.
  if (!f.LeaseHeld()) StillBeingWritten();
  TMessageFile m = ParseMessageFile(DecodeMessageFileText(bytes));
  if (State) {
    State->Device = after.Device;
    State->Inode = after.Inode;
    State->Bytes = std::move(bytes);
    State->Modified = after.Modified;
  }
  return m;
}

bool IsSameMessageFile(const QString& Path, const TMessageFileState& State) {
  platform::TFile f;
  try {
    OpenForReading(f, Path);
  } catch (const EMessageFileBusy&) {
    // Opened by its producer again since we read it (a Windows program that holds it while
    // we try to delete it): unchanged as far as can be seen without reading, it is still
    // the file that was sent, and must count as sent.
    platform::TFileState now;
    return platform::StateOf(Path, now) && now.Device == State.Device &&
           now.Inode == State.Inode && qsizetype(now.Size) == State.Bytes.size() &&
           now.Modified == State.Modified;
  } catch (const EKpError&) {
    return false;
  }
  platform::TFileState now;
  if (!f.State(now) || now.Device != State.Device || now.Inode != State.Inode ||
      qsizetype(now.Size) != State.Bytes.size())
    return false;
  QByteArray bytes;
  return f.ReadToEnd(bytes) && bytes == State.Bytes;
}
