#include "TextEncoding.h"

#include <QStringDecoder>
#include <algorithm>
#include <array>

#include "platform/Platform.CodePage.h"

namespace {

// Windows-1252 differs from Latin-1 only in 0x80..0x9F; its five unassigned bytes map to
// the control character of the same value, as Windows itself does.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

QString FromCp1252(const QByteArray& b) {
  QString s(b.size(), Qt::Uninitialized);
  QChar* out = s.data();
  for (qsizetype i = 0; i < b.size(); ++i) {
    const auto c = static_cast<unsigned char>(b[i]);
    out[i] = (c >= 0x80 && c <= 0x9F) ? QChar(kCp1252High[c - 0x80]) : QChar(c);
  }
  return s;
}

// A bare number names a Windows code page ("1250" is "cp1250").
QByteArray ConverterName(const QString& CodePage) {
  const QString name = CodePage.trimmed();
  bool number = false;
  name.toUInt(&number);
  return (number ? QStringLiteral("cp") + name : name).toLatin1();
}

bool IsWindows1252(const QString& CodePage) {
  const QByteArray n = ConverterName(CodePage).toLower();
  return n.isEmpty() || n == "cp1252" || n == "windows-1252";
}

}  // namespace

bool IsValidUtf8(const QByteArray& b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.constData());
  const qsizetype n = b.size();
  qsizetype i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Qt's converters where Qt has ICU (Linux); the system's own where it has not (Windows,
// where Qt knows only Unicode and Latin-1).
bool IsKnownCodePage(const QString& CodePage) {
  const QByteArray name = ConverterName(CodePage);
  return IsWindows1252(CodePage) || QStringDecoder(name.constData()).isValid() ||
         platform::HasCodePage(name);
}

QString DecodeLegacyText(const QByteArray& Bytes, const QString& CodePage) {
  if (IsValidUtf8(Bytes)) return QString::fromUtf8(Bytes);
  if (IsWindows1252(CodePage)) return FromCp1252(Bytes);
  const QByteArray name = ConverterName(CodePage);
  QStringDecoder decoder(name.constData(), QStringConverter::Flag::Stateless);
  if (decoder.isValid()) return decoder.decode(Bytes);
  if (const std::optional<QString> text = platform::DecodeCodePage(Bytes, name)) return *text;
  return FromCp1252(Bytes);
}

QString ReplaceUnstorable(const QString& Text, TColumnRepertoire Repertoire) {
  QString r;
  r.reserve(Text.size());
  for (qsizetype i = 0; i < Text.size(); ++i) {
    const QChar c = Text[i];
    const char16_t u = c.unicode();
    bool keep = u != 0 && !c.isSurrogate();
    if (keep && Repertoire != TColumnRepertoire::Bmp && u > 0xFF)
      keep = Repertoire == TColumnRepertoire::Cp1252 &&
             std::find(kCp1252High.begin(), kCp1252High.end(), u) != kCp1252High.end();
    // One '?' per character, not per UTF-16 unit.
    if (c.isHighSurrogate() && i + 1 < Text.size() && Text[i + 1].isLowSurrogate()) ++i;
    r += keep ? c : QLatin1Char('?');
  }
  return r;
}
