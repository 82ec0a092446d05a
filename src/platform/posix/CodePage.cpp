/*
 * Converts text between Unicode and named code pages through iconv, each call opening and closing
 * its own converter; an unknown name or a failed conversion gives nothing.
 */
#include <iconv.h>

#include "platform/Platform.CodePage.h"

namespace platform {

namespace {

// A bare number names a Windows code page ("850" is "CP850").
QByteArray IconvName(const QByteArray& Name) {
  const QByteArray n = Name.trimmed();
  bool number = false;
  n.toUInt(&number);
  return number ? "CP" + n : n;
}

std::optional<QByteArray> Convert(const QByteArray& In, const QByteArray& To,
                                  const QByteArray& From) {
  iconv_t cd = ::iconv_open(To.constData(), From.constData());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Four output bytes per input byte plus slack, all converted by one iconv call, so output that
  // does not fit fails rather than continuing.
  QByteArray out(In.size() * 4 + 16, '\0');
  char* inPtr = const_cast<char*>(In.constData());
  size_t inLeft = size_t(In.size());
  char* outPtr = out.data();
  size_t outLeft = size_t(out.size());
  const size_t r = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  ::iconv_close(cd);
  // An invalid or incomplete sequence gives nothing, never a partial result.
  if (r == size_t(-1)) return std::nullopt;
  // outLeft is the unused tail: 10 input bytes make a 56-byte buffer, and 12 bytes written leave
  // 44 to cut.
  out.truncate(out.size() - qsizetype(outLeft));
  return out;
}

}  // namespace

std::optional<QString> DecodeCodePage(const QByteArray& Bytes, const QByteArray& Name) {
  const std::optional<QByteArray> utf8 = Convert(Bytes, "UTF-8", IconvName(Name));
  if (!utf8) return std::nullopt;
  return QString::fromUtf8(*utf8);
}

std::optional<QByteArray> EncodeCodePage(const QString& Text, const QByteArray& Name) {
  return Convert(Text.toUtf8(), IconvName(Name), "UTF-8");
}

bool HasCodePage(const QByteArray& Name) {
  iconv_t cd = ::iconv_open("UTF-8", IconvName(Name).constData());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  ::iconv_close(cd);
  return true;
}

}  // namespace platform
