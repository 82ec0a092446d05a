/*
 * Decodes the QR codes in an image with zbar. The image is turned into 8-bit grey and its rows are
 * packed into one buffer, which is scanned as a Y800 frame with only QR enabled. Each symbol's
 * bytes are read as UTF-8, in the order zbar lists them, and an image with no symbol gives an
 * empty vector.
 */
#pragma once

#include <zbar.h>

#include <QImage>
#include <QString>
#include <vector>

// Reads the QR codes in an image the way a phone would; the texts found.
inline std::vector<QString> DecodeQrCodes(const QImage& source) {
  const QImage img = source.convertToFormat(QImage::Format_Grayscale8);
  std::vector<uchar> pixels;
  // Rows are copied one by one because QImage pads each scan line to 32-bit alignment, while zbar
  // expects rows exactly width bytes long.
  pixels.reserve(size_t(img.width()) * size_t(img.height()));
  for (int y = 0; y < img.height(); ++y)
    pixels.insert(pixels.end(), img.constScanLine(y), img.constScanLine(y) + img.width());
  zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
  zbar::zbar_image_t* image = zbar::zbar_image_create();
  zbar::zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(image, unsigned(img.width()), unsigned(img.height()));
  zbar::zbar_image_set_data(image, pixels.data(), pixels.size(), nullptr);
  std::vector<QString> found;
  if (zbar::zbar_scan_image(scanner, image) > 0) {
    for (const zbar::zbar_symbol_t* sym = zbar::zbar_image_first_symbol(image); sym;
         sym = zbar::zbar_symbol_next(sym)) {
      found.push_back(QString::fromUtf8(zbar::zbar_symbol_get_data(sym),
                                        int(zbar::zbar_symbol_get_data_length(sym))));
    }
  }
  zbar::zbar_image_destroy(image);
  zbar::zbar_image_scanner_destroy(scanner);
  return found;
}
