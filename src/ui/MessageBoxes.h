#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// Every message box of the windows goes through this, so that tests can answer them.
// Each call returns the button that closed the box.
class IMessageBoxes {
 public:
  virtual ~IMessageBoxes() = default;
  // A plain message with an OK button.
  virtual QMessageBox::StandardButton Info(QWidget* Parent, const QString& Text) = 0;
  virtual QMessageBox::StandardButton Question(QWidget* Parent, const QString& Text,
                                               QMessageBox::StandardButtons Buttons) = 0;
  virtual QMessageBox::StandardButton Warning(QWidget* Parent, const QString& Text,
                                              QMessageBox::StandardButtons Buttons) = 0;
  virtual QMessageBox::StandardButton Error(QWidget* Parent, const QString& Text,
                                            QMessageBox::StandardButtons Buttons) = 0;
};

// The real boxes (QMessageBox), captioned with the application title.
class TQtMessageBoxes final : public IMessageBoxes {
 public:
  QMessageBox::StandardButton Info(QWidget* Parent, const QString& Text) override;
  QMessageBox::StandardButton Question(QWidget* Parent, const QString& Text,
                                       QMessageBox::StandardButtons Buttons) override;
  QMessageBox::StandardButton Warning(QWidget* Parent, const QString& Text,
                                      QMessageBox::StandardButtons Buttons) override;
  QMessageBox::StandardButton Error(QWidget* Parent, const QString& Text,
                                    QMessageBox::StandardButtons Buttons) override;
};

// The process-wide real boxes.
IMessageBoxes& DefaultMessageBoxes();
