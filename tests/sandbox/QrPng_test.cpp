/*
 * Checks the QR encoder in two renderings, a PNG and terminal art, each decoded back with zbar to
 * the text it was made from. The PNG is also checked module by module for a white quiet zone, dark
 * finders and flat 8-pixel modules, and the terminal art is compared cell by cell with it. Texts
 * the encoder cannot hold, empty or too long, must throw EKpError.
 */
#include "whatsapp/engine/QrPng.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QStringList>
#include <algorithm>
#include <vector>

#include "data/Errors.h"
#include "sandbox/QrDecode.h"

namespace {

// The checks assume each module is drawn as an 8×8 pixel block inside a 4-module quiet zone. So a
// 29-module symbol gives a (29+8)×8 = 296-pixel image.
constexpr int kPixels = 8;  // pixels a module
constexpr int kQuiet = 4;   // modules of quiet zone

class QrCodeReadsBack : public ::testing::TestWithParam<const char*> {};

TEST_P(QrCodeReadsBack, FromThePng) {
  const QString text = QString::fromUtf8(GetParam());
  QImage img;
  ASSERT_TRUE(img.loadFromData(QrCodePng(text), "PNG"));
  EXPECT_EQ(DecodeQrCodes(img), std::vector<QString>{text});
}

// The terminal art drawn back as pixels, light where the terminal shows ink.
TEST_P(QrCodeReadsBack, FromTheTerminalArt) {
  const QString text = QString::fromUtf8(GetParam());
  // SkipEmptyParts drops the empty piece after the final line break.
  QStringList lines = QrCodeTerminal(text).split('\n', Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  const int scale = 6;
  // Each terminal line holds two module rows, the upper and lower half of a character cell. So
  // every character becomes a block 6 pixels wide and 12 high.
  QImage img(lines[0].size() * scale, lines.size() * 2 * scale, QImage::Format_Grayscale8);
  img.fill(0);  // a dark terminal
  for (int row = 0; row < lines.size(); ++row) {
    for (int x = 0; x < lines[row].size(); ++x) {
      const QChar c = lines[row][x];
      // A full block inks both halves, an upper half block the top and a lower half block the
      // bottom. A space inks neither, and any other character fails the test.
      const bool top = c == QChar(0x2588) || c == QChar(0x2580);
      const bool bottom = c == QChar(0x2588) || c == QChar(0x2584);
      ASSERT_TRUE(top || bottom || c == QChar(' ')) << "unexpected character " << int(c.unicode());
      for (int py = 0; py < 2 * scale; ++py) {
        if (!(py < scale ? top : bottom)) continue;
        // Only the inked half of the cell is painted white, over a dark background, matching how
        // the art reads on a dark terminal.
        std::fill_n(img.scanLine(2 * row * scale + py) + x * scale, scale, uchar(255));
      }
    }
  }
  EXPECT_EQ(DecodeQrCodes(img), std::vector<QString>{text});
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QrCodeReadsBack,
    ::testing::Values("SANDBOX-0123456789abcdef0123456789abcdef",
                      "2@AbCdEfGh+/=,xYz0123456789,aBcDeFgHiJkLmNoPqRsTuVwXyZ==,"
                      "QwErTyUiOpAsDfGhJkLzXcVbNm0987654321+/==,1",
                      "Olá, confirmação de cadastro"));

// Samples the centre pixel of a module; for example, module (1,2) is read at pixel (12,20).
bool Black(const QImage& img, int moduleX, int moduleY) {
  return qGray(img.pixel(moduleX * kPixels + kPixels / 2, moduleY * kPixels + kPixels / 2)) < 128;
}

TEST(QrCodePng, IsABlackOnWhitePngWithQuietZoneAndFinders) {
  const QByteArray png = QrCodePng("SANDBOX-0123456789abcdef");
  ASSERT_TRUE(png.startsWith("\x89PNG"));
  QImage img;
  ASSERT_TRUE(img.loadFromData(png));
  ASSERT_EQ(img.width(), img.height());
  ASSERT_EQ(img.width() % kPixels, 0);
  const int modules = img.width() / kPixels;
  // The symbol size is the image width in modules less the quiet zone on both sides.
  const int symbol = modules - 2 * kQuiet;
  ASSERT_GE(symbol, 21);
  // QR symbols are 21 modules wide at the smallest size and grow by 4, so 25 or 29 pass and 27
  // fails.
  EXPECT_EQ((symbol - 21) % 4, 0) << "not a QR symbol size";

  for (int i = 0; i < modules; ++i) {
    for (int q = 0; q < kQuiet; ++q) {
      EXPECT_FALSE(Black(img, i, q));
      EXPECT_FALSE(Black(img, q, i));
      EXPECT_FALSE(Black(img, i, modules - 1 - q));
      EXPECT_FALSE(Black(img, modules - 1 - q, i));
    }
  }
  // The three finder patterns: dark outer ring, light ring, dark 3x3 core.
  for (auto [fx, fy] : {std::pair{0, 0}, {symbol - 7, 0}, {0, symbol - 7}}) {
    // The finder origins are the symbol's top-left, top-right and bottom-left 7×7 corners, shifted
    // by the quiet zone.
    const int x0 = kQuiet + fx, y0 = kQuiet + fy;
    EXPECT_TRUE(Black(img, x0, y0));
    EXPECT_TRUE(Black(img, x0 + 6, y0 + 6));
    EXPECT_FALSE(Black(img, x0 + 1, y0 + 1));
    EXPECT_TRUE(Black(img, x0 + 3, y0 + 3));
  }
  // Every module is one flat colour: no blur, no grey.
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const int g = qGray(img.pixel(x, y));
      ASSERT_TRUE(g == 0 || g == 255) << x << "," << y;
      // Each pixel must match the top-left pixel of its 8×8 block; for example, pixel (13,20) is
      // compared with (8,16).
      ASSERT_EQ(g, qGray(img.pixel(x - x % kPixels, y - y % kPixels))) << x << "," << y;
    }
}

TEST(QrCodePng, LongerTextGivesALargerSymbol) {
  QImage small, large;
  ASSERT_TRUE(small.loadFromData(QrCodePng("abc")));
  ASSERT_TRUE(large.loadFromData(QrCodePng(QString(200, QLatin1Char('x')))));
  EXPECT_GT(large.width(), small.width());
}

TEST(QrCodePng, TextThatCannotBeEncodedRaises) {
  EXPECT_THROW(QrCodePng(QString()), EKpError);
  // 5000 characters exceed what any QR symbol can hold, and the empty text is refused as well.
  EXPECT_THROW(QrCodePng(QString(5000, QLatin1Char('x'))), EKpError);
  EXPECT_THROW(QrCodeTerminal(QString()), EKpError);
}

TEST(QrCodeTerminal, MatchesThePngModuleForModule) {
  const QString text = "SANDBOX-terminal";
  QImage img;
  ASSERT_TRUE(img.loadFromData(QrCodePng(text)));
  const int modules = img.width() / kPixels;
  QStringList lines = QrCodeTerminal(text).split('\n');
  // takeLast removes the piece after the final '\n', which must be empty.
  ASSERT_EQ(lines.takeLast(), QString());  // ends with a line break
  // Each line holds two module rows: 29 modules give 15 lines, and the last line has only a top
  // row.
  ASSERT_EQ(lines.size(), (modules + 1) / 2);
  for (int row = 0; row < lines.size(); ++row) {
    ASSERT_EQ(lines[row].size(), modules) << row;
    for (int x = 0; x < modules; ++x) {
      // Ink is drawn where the module is light (for dark terminals).
      const bool topInk = !Black(img, x, 2 * row);
      // Past the last module row there is no bottom half, so it never carries ink.
      const bool bottomInk = 2 * row + 1 < modules && !Black(img, x, 2 * row + 1);
      const QChar expected = topInk && bottomInk ? QChar(0x2588)
                             : topInk            ? QChar(0x2580)
                             : bottomInk         ? QChar(0x2584)
                                                 : QChar(' ');
      ASSERT_EQ(lines[row][x], expected) << row << "," << x;
    }
  }
}

}  // namespace
