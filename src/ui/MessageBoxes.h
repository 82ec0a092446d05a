#pragma once

#include <QMessageBox>
#include <QString>

class QApplication;
class QWidget;

// Every message box of the windows goes through this, so that tests can answer them.
// Each call returns the button that closed the box. Default is the button that Enter
// presses; NoButton leaves it to Qt. A question whose "yes" ends or loses something
// passes No, so that a stray Enter does no harm.
class IMessageBoxes {
 public:
  virtual ~IMessageBoxes() = default;
  // A plain message with an OK button.
  virtual QMessageBox::StandardButton Info(QWidget* Parent, const QString& Text) = 0;
  virtual QMessageBox::StandardButton Question(
      QWidget* Parent, const QString& Text, QMessageBox::StandardButtons Buttons,
      QMessageBox::StandardButton Default = QMessageBox::NoButton) = 0;
  virtual QMessageBox::StandardButton Warning(
      QWidget* Parent, const QString& Text, QMessageBox::StandardButtons Buttons,
      QMessageBox::StandardButton Default = QMessageBox::NoButton) = 0;
  virtual QMessageBox::StandardButton Error(
      QWidget* Parent, const QString& Text, QMessageBox::StandardButtons Buttons,
      QMessageBox::StandardButton Default = QMessageBox::NoButton) = 0;
};

// The real boxes (QMessageBox), captioned with the application title.
class TQtMessageBoxes final : public IMessageBoxes {
 public:
  QMessageBox::StandardButton Info(QWidget* Parent, const QString& Text) override;
  QMessageBox::StandardButton Question(
      QWidget* Parent, const QString& Text, QMessageBox::StandardButtons Buttons,
      QMessageBox::StandardButton Default = QMessageBox::NoButton) override;
  QMessageBox::StandardButton Warning(
      QWidget* Parent, const QString& Text, QMessageBox::StandardButtons Buttons,
      QMessageBox::StandardButton Default = QMessageBox::NoButton) override;
  QMessageBox::StandardButton Error(
      QWidget* Parent, const QString& Text, QMessageBox::StandardButtons Buttons,
      QMessageBox::StandardButton Default = QMessageBox::NoButton) override;
};

// The process-wide real boxes.
IMessageBoxes& DefaultMessageBoxes();

// Loads Qt's own Portuguese texts (standard buttons, file dialog) when they are installed.
// Returns false when none could be loaded.
bool InstallQtPortuguese(QApplication& App);
