#pragma once

#include <QImage>
#include <QWidget>

// A picture centred and scaled to fit while keeping its proportions. Clickable when used
// as a button.
class TPictureBox : public QWidget {
  Q_OBJECT
 public:
  explicit TPictureBox(QWidget* Parent = nullptr);

  void SetPicture(const QImage& Image);
  const QImage& Picture() const { return FImage; }
  // Larger pictures are always shrunk to fit; smaller ones are enlarged only when set.
  void SetEnlarge(bool Value) {
    FEnlarge = Value;
    update();
  }

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void focusInEvent(QFocusEvent*) override;
  void focusOutEvent(QFocusEvent*) override;

 private:
  QImage FImage;
  bool FEnlarge = true;
  bool FPressed = false;
};
