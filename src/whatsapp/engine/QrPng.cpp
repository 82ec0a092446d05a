/*
 * Turns text into a QR code with libqrencode and draws its modules in one of two ways: as a grey
 * PNG written by libpng into memory, or as terminal text of half blocks. Both go through Encode,
 * which rejects empty text or text the library cannot encode, and Dark, which shifts coordinates
 * by the quiet zone so positions outside the symbol read as light. The PNG path first fills a
 * pixel buffer, then builds row pointers into it for WritePng.
 */
#include "whatsapp/engine/QrPng.h"

#include <png.h>
#include <qrencode.h>

#include <csetjmp>
#include <memory>
#include <vector>

#include "data/Errors.h"

namespace {

// Each module becomes an 8 by 8 block of pixels.
constexpr int kPixelsPerModule = 8;
// Light border of 4 modules on each side.
constexpr int kQuietZone = 4;

struct TQrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using TQrPtr = std::unique_ptr<QRcode, TQrFree>;

TQrPtr Encode(const QString& text) {
  if (text.isEmpty()) throw EKpError("Não foi possível gerar o QR code: texto vazio.");
  const QByteArray utf8 = text.toUtf8();
  // Version 0 lets the library pick the smallest symbol that fits; the final 1 makes the encoding
  // case-sensitive.
  TQrPtr code(QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  // Any null result from the library is reported as text too long.
  if (!code) throw EKpError("Não foi possível gerar o QR code: texto longo demais.");
  return code;
}

// Dark module at (x, y), counting the quiet zone; outside the symbol is light.
bool Dark(const QRcode& code, int x, int y) {
  x -= kQuietZone;
  y -= kQuietZone;
  if (x < 0 || y < 0 || x >= code.width || y >= code.width) return false;
  // In libqrencode's module bytes, bit 0 set means a dark module.
  return (code.data[y * code.width + x] & 1) != 0;
}

}  // namespace

namespace {

void AppendPng(png_structp png, png_bytep data, png_size_t length) {
  static_cast<QByteArray*>(png_get_io_ptr(png))
      ->append(reinterpret_cast<const char*>(data), qsizetype(length));
}

// Nothing to flush, since the output is an in-memory buffer.
void FlushNothing(png_structp) {}

// Writes 8-bit grey rows into Out; false when libpng fails. No object with a destructor
// lives between setjmp and a libpng call, since libpng reports errors with longjmp.
bool WritePng(QByteArray& Out, int Side, const std::vector<png_bytep>& Rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // setjmp returns non-zero when a later libpng call fails and jumps back, which frees the structs
  // and returns false.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  // Out receives every byte libpng produces through AppendPng.
  png_set_write_fn(png, &Out, AppendPng, FlushNothing);
  png_set_IHDR(png, info, png_uint_32(Side), png_uint_32(Side), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(Rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

QByteArray QrCodePng(const QString& text) {
  const TQrPtr code = Encode(text);
  // Example: a 21-module symbol gives 21 + 8 = 29 modules and 29 * 8 = 232 pixels a side.
  const int modules = code->width + 2 * kQuietZone;
  const int side = modules * kPixelsPerModule;
  // Starts all white (255); only dark modules are then painted black (0), one 8 by 8 block each.
  std::vector<png_byte> pixels(size_t(side) * size_t(side), png_byte(255));
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      if (!Dark(*code, x, y)) continue;
      for (int py = 0; py < kPixelsPerModule; ++py) {
        png_byte* line = pixels.data() + size_t(y * kPixelsPerModule + py) * size_t(side);
        std::fill_n(line + x * kPixelsPerModule, kPixelsPerModule, png_byte(0));
      }
    }
  }
  // Row pointers point into pixels, which must stay alive until WritePng returns.
  std::vector<png_bytep> rows(static_cast<size_t>(side));
  for (int y = 0; y < side; ++y) rows[size_t(y)] = pixels.data() + size_t(y) * size_t(side);
  QByteArray png;
  if (!WritePng(png, side, rows)) throw EKpError("Não foi possível gravar o QR code como PNG.");
  return png;
}

QString QrCodeTerminal(const QString& text) {
  const TQrPtr code = Encode(text);
  const int modules = code->width + 2 * kQuietZone;
  QString out;
  for (int y = 0; y < modules; y += 2) {
    for (int x = 0; x < modules; ++x) {
      // Inverted on purpose: a light module is printed as ink.
      const bool topInk = !Dark(*code, x, y);
      // QR widths are odd, so with the quiet zone the last text line has no bottom row, which is
      // taken as no ink.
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
