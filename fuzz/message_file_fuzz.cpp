// Feeds arbitrary bytes to the message-file reader, as a producing program might drop them
// into the folder. Beyond "no crash, no hang", it checks what the dispatch relies on: a
// value never holds a line break, the last key line wins, the line-end style does not
// matter, ASCII reads as itself, and the file on disk reads like the bytes in memory.
#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "data/Errors.h"
#include "dispatch/MessageFile.h"

#include "FuzzCheck.h"

namespace {

bool HasLineBreak(const QString& s) {
  return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n'));
}

// The same text with every line end (CR LF, LF or a lone CR) written as End.
QString WithLineEnds(const QString& text, const QString& end) {
  QString r;
  r.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c == QLatin1Char('\r')) {
      if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n')) ++i;
      r += end;
    } else if (c == QLatin1Char('\n')) {
      r += end;
    } else {
      r += c;
    }
  }
  return r;
}

bool Same(const TMessageFile& a, const TMessageFile& b) {
  return a.Destino == b.Destino && a.Texto == b.Texto && a.Arquivo == b.Arquivo;
}

// A value found in the text must stand on a line of its own after its key.
bool StandsAfterKey(const QString& text, const QString& key, const QString& value) {
  if (value.isEmpty()) return true;
  const QString lf = WithLineEnds(text, QStringLiteral("\n"));
  for (const QString& line : lf.split(QLatin1Char('\n')))
    if (line.size() == key.size() + 1 + value.size() &&
        line.startsWith(key + QLatin1Char('='), Qt::CaseInsensitive) && line.endsWith(value))
      return true;
  return false;
}

QString TempPath() {
  static const QString path = [] {
    const char* dir = std::getenv("TMPDIR");
    return QString::fromLocal8Bit(dir && *dir ? dir : "/tmp") +
           QStringLiteral("/kp_fuzz_message_%1.ini").arg(getpid());
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));

  // Decoding: plain ASCII is itself; anything else gives some text without failing.
  const QString text = DecodeMessageFileText(bytes);
  bool ascii = true;
  for (char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) Check(text == QString::fromLatin1(bytes));
  const bool bom = bytes.startsWith("\xEF\xBB\xBF") || bytes.startsWith("\xFF\xFE") ||
                   bytes.startsWith("\xFE\xFF");
  // Without a byte-order mark every byte is one character (UTF-8 never grows past the bytes).
  if (!bom) Check(text.size() <= bytes.size());

  const TMessageFile m = ParseMessageFile(text);
  Check(!HasLineBreak(m.Destino) && !HasLineBreak(m.Texto) && !HasLineBreak(m.Arquivo));
  Check(StandsAfterKey(text, QStringLiteral("DESTINO"), m.Destino));
  Check(StandsAfterKey(text, QStringLiteral("TEXTO"), m.Texto));
  Check(StandsAfterKey(text, QStringLiteral("ARQUIVO"), m.Arquivo));

  // Windows, Unix and old Mac line ends read alike.
  Check(Same(ParseMessageFile(WithLineEnds(text, QStringLiteral("\r\n"))), m));
  Check(Same(ParseMessageFile(WithLineEnds(text, QStringLiteral("\n"))), m));
  Check(Same(ParseMessageFile(WithLineEnds(text, QStringLiteral("\r"))), m));

  // The last key line wins; a key line in front counts only when no later one exists.
  const QString later = QStringLiteral("+55 (11) 9\u00E9-ltimo");
  const TMessageFile appended = ParseMessageFile(text + QStringLiteral("\ndEsTiNo=") + later);
  Check(appended.Destino == later && appended.Texto == m.Texto && appended.Arquivo == m.Arquivo);
  const TMessageFile prepended = ParseMessageFile(QStringLiteral("TEXTO=primeiro\r\n") + text);
  Check(prepended.Destino == m.Destino && prepended.Arquivo == m.Arquivo);
  Check(prepended.Texto == m.Texto ||
        (m.Texto.isEmpty() && prepended.Texto == QStringLiteral("primeiro")));

  // What was read can be written back (UTF-8 with a mark) and reads the same.
  const QByteArray rewritten = "\xEF\xBB\xBF" + (QStringLiteral("[ENVIO]\r\nDESTINO=") + m.Destino +
                                                 QStringLiteral("\r\nTEXTO=") + m.Texto +
                                                 QStringLiteral("\r\nARQUIVO=") + m.Arquivo)
                                                    .toUtf8();
  Check(Same(ParseMessageFile(DecodeMessageFileText(rewritten)), m));

  // Each backslash-n pair becomes CR LF: same length, no pair left behind.
  const QString expanded = ExpandLineBreaks(m.Texto);
  Check(expanded.size() == m.Texto.size());
  Check(!expanded.contains(QStringLiteral("\\n")));
  Check(expanded.count(QLatin1Char('\r')) ==
        m.Texto.count(QLatin1Char('\r')) + m.Texto.count(QStringLiteral("\\n")));

  // The file on disk reads exactly like the bytes in memory.
  const QString path = TempPath();
  {
    QFile f(path);
    Check(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    Check(f.write(bytes) == bytes.size());
  }
  try {
    Check(Same(ReadMessageFile(path), m));
  } catch (const EKpError& e) {
    std::fprintf(stderr, "ReadMessageFile refused a complete file: %s\n",
                 e.Message().toUtf8().constData());
    std::abort();
  }
  QFile::remove(path);
  return 0;
}
