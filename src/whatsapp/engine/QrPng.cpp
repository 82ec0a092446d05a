#include "whatsapp/engine/QrPng.h"

#include <qrencode.h>

#include <QBuffer>
#include <QImage>
#include <memory>

#include "data/Errors.h"

namespace {

constexpr int kPixelsPerModule = 8;
constexpr int kQuietZone = 4;

struct TQrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using TQrPtr = std::unique_ptr<QRcode, TQrFree>;

TQrPtr Encode(const QString& text) {
  if (text.isEmpty()) throw EKpError("Não foi possível gerar o QR code: texto vazio.");
  const QByteArray utf8 = text.toUtf8();
  TQrPtr code(QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) throw EKpError("Não foi possível gerar o QR code: texto longo demais.");
  return code;
}

// Dark module at (x, y), counting the quiet zone; outside the symbol is light.
bool Dark(const QRcode& code, int x, int y) {
  x -= kQuietZone;
  y -= kQuietZone;
  if (x < 0 || y < 0 || x >= code.width || y >= code.width) return false;
  return (code.data[y * code.width + x] & 1) != 0;
}

}  // namespace

QByteArray QrCodePng(const QString& text) {
  const TQrPtr code = Encode(text);
  const int modules = code->width + 2 * kQuietZone;
  const int side = modules * kPixelsPerModule;
  QImage image(side, side, QImage::Format_Grayscale8);
  image.fill(255);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      if (!Dark(*code, x, y)) continue;
      for (int py = 0; py < kPixelsPerModule; ++py) {
        uchar* line = image.scanLine(y * kPixelsPerModule + py);
        std::fill_n(line + x * kPixelsPerModule, kPixelsPerModule, uchar(0));
      }
    }
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) throw EKpError("Não foi possível gravar o QR code como PNG.");
  return png;
}

QString QrCodeTerminal(const QString& text) {
  const TQrPtr code = Encode(text);
  const int modules = code->width + 2 * kQuietZone;
  QString out;
  for (int y = 0; y < modules; y += 2) {
    for (int x = 0; x < modules; ++x) {
      const bool topInk = !Dark(*code, x, y);
      const bool bottomInk = y + 1 < modules ? !Dark(*code, x, y + 1) : false;
      if (topInk && bottomInk)
        out += QChar(0x2588);  // full block
      else if (topInk)
        out += QChar(0x2580);  // upper half
      else if (bottomInk)
        out += QChar(0x2584);  // lower half
      else
        out += QLatin1Char(' ');
    }
    out += QLatin1Char('\n');
  }
  return out;
}
