/*
 * Draws the program's built-in pictures with QPainter and builds its fonts and dark application
 * look. DrawPlane and DrawBadge are shared helpers: the badge is a rounded gradient square with
 * the plane inside it. The badge appears small in every icon size and large in the logo. Shapes
 * are given either as fractions of their box or in a fixed 30-unit grid, so one drawing serves any
 * pixel size. Fonts name several families in order, so the same code works where the first family
 * is not installed.
 */
#include "Resources.h"

#include <QApplication>
#include <algorithm>
#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QStyleFactory>

namespace KpArt {

namespace {

// Paper plane in a unit square: the product's mark.
void DrawPlane(QPainter& p, const QRectF& r, const QColor& light, const QColor& dark) {
  // Maps a point given as fractions of the box to painter coordinates. Example: (0.5, 0.5) in a
  // 100-unit box at (20, 20) is (70, 70).
  auto at = [&](qreal x, qreal y) {
    return QPointF(r.left() + x * r.width(), r.top() + y * r.height());
  };
  QPainterPath upper;
  upper.moveTo(at(0.10, 0.47));
  upper.lineTo(at(0.88, 0.14));
  upper.lineTo(at(0.43, 0.60));
  upper.closeSubpath();
  QPainterPath lower;
  lower.moveTo(at(0.43, 0.60));
  lower.lineTo(at(0.88, 0.14));
  lower.lineTo(at(0.60, 0.86));
  lower.closeSubpath();
  QPainterPath fold;
  fold.moveTo(at(0.43, 0.60));
  fold.lineTo(at(0.47, 0.80));
  fold.lineTo(at(0.55, 0.68));
  fold.closeSubpath();
  p.setPen(Qt::NoPen);
  // The upper wing takes the light colour, while the lower wing and the fold take the dark one,
  // which reads as shading.
  p.setBrush(light);
  p.drawPath(upper);
  p.setBrush(dark);
  p.drawPath(lower);
  p.drawPath(fold);
}

void DrawBadge(QPainter& p, const QRectF& r) {
  QLinearGradient g(r.topLeft(), r.bottomRight());
  g.setColorAt(0, QColor(0x24, 0x35, 0x48));
  g.setColorAt(1, QColor(0x12, 0x1B, 0x26));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  // The corner radius is 22% of the width. Example: a 32 px icon gets a radius of about 7 px.
  const qreal radius = r.width() * 0.22;
  p.drawRoundedRect(r, radius, radius);
  // The plane's box is inset 17% on the left and top, 15% on the right and 13% at the bottom.
  // Example: a 100-unit badge gives the plane a 68 x 70 box starting at (17, 17).
  DrawPlane(p,
            r.adjusted(r.width() * 0.17, r.height() * 0.17, -r.width() * 0.15, -r.height() * 0.13),
            QColor(0x00, 0xFF, 0xFF), QColor(0x00, 0xA8, 0xB8));
}

}  // namespace

QPixmap MessengerGlyph(bool Connected, int Size, qreal DevicePixelRatio) {
  // The pixmap is drawn at device resolution and then tagged with the ratio, so it shows at Size
  // logical pixels. Example: Size 30 at ratio 2 gives a 60 x 60 pixmap.
  const int px = qRound(Size * DevicePixelRatio);
  QPixmap pm(px, px);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // From here on all coordinates are in a 30 x 30 design grid scaled to the pixmap.
  p.scale(px / 30.0, px / 30.0);
  const QColor ink = Connected ? QColor(Qt::white) : QColor(0x9A, 0x9A, 0x9A);
  if (Connected) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1F, 0xA8, 0x55));
    p.drawEllipse(QPointF(15, 15), 15, 15);
    // The glyph shrinks a little to sit inside the disc.
    p.translate(15, 15);
    p.scale(0.78, 0.78);
    p.translate(-15, -15);
  }

  // Round speech bubble with a tail at the lower left.
  QPainterPath bubble;
  bubble.addEllipse(QPointF(15.5, 14.0), 12.0, 12.0);
  QPainterPath tail;
  tail.moveTo(5.2, 19.5);
  tail.lineTo(2.5, 27.5);
  tail.lineTo(11.0, 25.2);
  tail.closeSubpath();
  QPen pen(ink, 2.2);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // The circle and the tail are merged into one outline before stroking, so no line is drawn where
  // the tail joins the circle.
  p.drawPath(bubble.united(tail).simplified());

  // Telephone handset inside the bubble.
  QPainterPath handset;
  handset.moveTo(10.4, 8.8);
  handset.cubicTo(9.0, 10.0, 9.2, 12.8, 11.6, 15.6);
  handset.cubicTo(14.0, 18.6, 17.4, 20.6, 19.6, 19.8);
  handset.lineTo(21.0, 18.4);
  handset.lineTo(18.4, 16.0);
  handset.lineTo(16.9, 17.2);
  handset.cubicTo(15.4, 16.5, 13.6, 14.7, 12.9, 13.1);
  handset.lineTo(14.0, 11.6);
  handset.lineTo(11.7, 8.6);
  handset.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  p.drawPath(handset);
  // The stroke is drawn last so that it lies over both the bubble and the handset.
  if (!Connected) {
    // A red stroke across: no session.
    QPen cross(QColor(0xFF, 0x4D, 0x4D), 3.0, Qt::SolidLine, Qt::RoundCap);
    p.setPen(cross);
    p.drawLine(QPointF(4, 26), QPointF(26, 4));
  }
  p.end();
  pm.setDevicePixelRatio(DevicePixelRatio);
  return pm;
}

QImage ProductLogo(int Size) {
  QImage img(Size, Size, QImage::Format_ARGB32_Premultiplied);
  // The background is white rather than transparent, so the logo is opaque.
  img.fill(Qt::white);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const qreal s = Size;
  // The badge is 38% of Size and is centred horizontally, since 0.31 + 0.38 / 2 = 0.5.
  DrawBadge(p, QRectF(s * 0.31, s * 0.14, s * 0.38, s * 0.38));

  QFont title = UiFont(qRound(s * 0.105), QFont::DemiBold);
  p.setFont(title);
  const QRectF titleRect(0, s * 0.56, s, s * 0.14);
  QFontMetricsF fm(title);
  const QString kro = QStringLiteral("Kro");
  const QString parvolta = QStringLiteral("Parvolta");
  // Both parts are measured together so the whole word is centred. Each part is drawn in its own
  // colour, and the second part starts where the first part's advance ends.
  const qreal total = fm.horizontalAdvance(kro + parvolta);
  const qreal x0 = (s - total) / 2;
  p.setPen(QColor(0x1B, 0x26, 0x33));
  p.drawText(QRectF(x0, titleRect.top(), total, titleRect.height()),
             Qt::AlignLeft | Qt::AlignVCenter, kro);
  p.setPen(QColor(0x00, 0x97, 0xA7));
  p.drawText(QRectF(x0 + fm.horizontalAdvance(kro), titleRect.top(), total, titleRect.height()),
             Qt::AlignLeft | Qt::AlignVCenter, parvolta);

  QFont sub = UiFont(qRound(s * 0.036));
  // Letter spacing is set to 140% of normal, which widens the small subtitle.
  sub.setLetterSpacing(QFont::PercentageSpacing, 140);
  p.setFont(sub);
  p.setPen(QColor(0x6B, 0x77, 0x85));
  p.drawText(QRectF(0, s * 0.71, s, s * 0.06), Qt::AlignCenter,
             QStringLiteral("ENVIO AUTOMÁTICO DE WHATSAPP"));
  p.setPen(QPen(QColor(0x00, 0xC8, 0xD7), s * 0.004));
  p.drawLine(QPointF(s * 0.42, s * 0.79), QPointF(s * 0.58, s * 0.79));
  p.setFont(UiFont(qRound(s * 0.03)));
  p.setPen(QColor(0x98, 0xA2, 0xAD));
  p.drawText(QRectF(0, s * 0.81, s, s * 0.05), Qt::AlignCenter, QStringLiteral("Kroventaria"));
  p.end();
  return img;
}

QIcon ProductIcon(bool SourceFailing) {
  QIcon icon;
  // One pixmap is added for each common icon size, so the platform can pick a sharp one instead of
  // scaling a single image.
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    DrawBadge(p, QRectF(0, 0, size, size));
    if (SourceFailing) {
      // A red disc with a white bar in the lower right corner: seen even at 16 px.
      const qreal d = size * 0.55;
      const QRectF disc(size - d, size - d, d, d);
      p.setPen(QPen(Qt::white, std::max(1.0, size / 32.0)));
      p.setBrush(QColor(0xE0, 0x20, 0x20));
      p.drawEllipse(disc);
      p.fillRect(QRectF(disc.left() + d * 0.2, disc.center().y() - d * 0.1, d * 0.6, d * 0.2),
                 Qt::white);
    }
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

QFont UiFont(int PixelSize, QFont::Weight Weight) {
  QFont f;
  // QFont uses the first listed family that is installed.
  f.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans"),
                 QStringLiteral("Liberation Sans")});
  f.setPixelSize(PixelSize);
  f.setWeight(Weight);
  return f;
}

QFont ConsoleFont(int PixelSize) {
  QFont f;
  f.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"),
                 QStringLiteral("Liberation Mono")});
  // The monospace hint still gets a fixed-pitch face when none of the listed families exists.
  f.setStyleHint(QFont::Monospace);
  f.setPixelSize(PixelSize);
  return f;
}

QFont DialogFont(int PixelSize) {
  QFont f;
  f.setFamilies(
      {QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
  f.setPixelSize(PixelSize);
  return f;
}

void ApplyOnyxBlueStyle(QApplication& App) {
  // The palette below is set on Fusion when that style can be created. Otherwise the current style
  // is kept.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) App.setStyle(fusion);
  QPalette pal;
  const QColor window(0x26, 0x30, 0x3B), base(0x1A, 0x22, 0x2B), text(0xE3, 0xE9, 0xEF);
  const QColor button(0x32, 0x3E, 0x4B), highlight(0x1E, 0x88, 0xA8), muted(0x70, 0x7D, 0x8A);
  pal.setColor(QPalette::Window, window);
  pal.setColor(QPalette::WindowText, text);
  pal.setColor(QPalette::Base, base);
  pal.setColor(QPalette::AlternateBase, window);
  pal.setColor(QPalette::Text, text);
  pal.setColor(QPalette::Button, button);
  pal.setColor(QPalette::ButtonText, text);
  pal.setColor(QPalette::BrightText, Qt::white);
  pal.setColor(QPalette::Highlight, highlight);
  pal.setColor(QPalette::HighlightedText, Qt::white);
  pal.setColor(QPalette::ToolTipBase, base);
  pal.setColor(QPalette::ToolTipText, text);
  pal.setColor(QPalette::PlaceholderText, muted);
  pal.setColor(QPalette::Link, QColor(0x4D, 0xD0, 0xE1));
  // Disabled text in all three roles turns muted, so disabled controls look dimmed against the
  // dark base.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    pal.setColor(QPalette::Disabled, role, muted);
  pal.setColor(QPalette::Disabled, QPalette::Base, window);
  App.setPalette(pal);

  QFile qss(QStringLiteral(":/kroparvolta/onyx_blue.qss"));
  // When the resource cannot be opened, no style sheet is set and the palette alone gives the
  // look.
  if (qss.open(QIODevice::ReadOnly)) App.setStyleSheet(QString::fromUtf8(qss.readAll()));
}

}  // namespace KpArt
