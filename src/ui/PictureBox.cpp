#include "PictureBox.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

TPictureBox::TPictureBox(QWidget* Parent) : QWidget(Parent) {}

void TPictureBox::SetPicture(const QImage& Image) {
  FImage = Image;
  update();
}

void TPictureBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (hasFocus()) {
    // The keyboard's mark, in the colour of the other buttons' mark.
    p.setPen(QPen(QColor(0x00, 0xFF, 0xFF), 2));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
  }
  if (FImage.isNull()) return;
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

void TPictureBox::keyPressEvent(QKeyEvent* e) {
  // As a button: Space, Enter and Return press it.
  if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    e->accept();
    emit clicked();
    return;
  }
  QWidget::keyPressEvent(e);
}

void TPictureBox::focusInEvent(QFocusEvent* e) {
  update();
  QWidget::focusInEvent(e);
}

void TPictureBox::focusOutEvent(QFocusEvent* e) {
  update();
  QWidget::focusOutEvent(e);
}
