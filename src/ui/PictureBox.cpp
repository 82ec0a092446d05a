#include "PictureBox.h"

#include <QMouseEvent>
#include <QPainter>

TPictureBox::TPictureBox(QWidget* Parent) : QWidget(Parent) {}

void TPictureBox::SetPicture(const QImage& Image) {
  FImage = Image;
  update();
}

void TPictureBox::paintEvent(QPaintEvent*) {
  if (FImage.isNull()) return;
  QPainter p(this);
  const QSizeF natural = FImage.deviceIndependentSize();
  QSizeF target = natural;
  if (FEnlarge || natural.width() > width() || natural.height() > height())
    target = natural.scaled(size(), Qt::KeepAspectRatio);
  const QRectF r((width() - target.width()) / 2, (height() - target.height()) / 2, target.width(),
                 target.height());
  // A QR code must keep hard module edges to stay readable; a smooth scale blurs them when
  // it enlarges.
  const bool enlarging = target.width() > natural.width();
  p.setRenderHint(QPainter::SmoothPixmapTransform, !enlarging);
  p.drawImage(r, FImage);
}

void TPictureBox::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) FPressed = true;
  QWidget::mousePressEvent(e);
}

void TPictureBox::mouseReleaseEvent(QMouseEvent* e) {
  const bool wasPressed = FPressed;
  FPressed = false;
  if (wasPressed && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
    emit clicked();
  QWidget::mouseReleaseEvent(e);
}
