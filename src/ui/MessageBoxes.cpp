#include "MessageBoxes.h"

#include "AppInfo.h"

namespace {

QMessageBox::StandardButton Ask(QWidget* Parent, QMessageBox::Icon Icon, const QString& Text,
                                QMessageBox::StandardButtons Buttons) {
  // The texts use Windows line ends; the box wants plain ones.
  QString text = Text;
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  QMessageBox box(Icon, KP_APP_TITLE, text, Buttons, Parent);
  // Without a visible parent the box would open wherever the platform likes.
  if (!Parent) box.setWindowModality(Qt::ApplicationModal);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

QMessageBox::StandardButton TQtMessageBoxes::Info(QWidget* Parent, const QString& Text) {
  return Ask(Parent, QMessageBox::NoIcon, Text, QMessageBox::Ok);
}

QMessageBox::StandardButton TQtMessageBoxes::Question(QWidget* Parent, const QString& Text,
                                                      QMessageBox::StandardButtons Buttons) {
  return Ask(Parent, QMessageBox::Question, Text, Buttons);
}

QMessageBox::StandardButton TQtMessageBoxes::Warning(QWidget* Parent, const QString& Text,
                                                     QMessageBox::StandardButtons Buttons) {
  return Ask(Parent, QMessageBox::Warning, Text, Buttons);
}

QMessageBox::StandardButton TQtMessageBoxes::Error(QWidget* Parent, const QString& Text,
                                                   QMessageBox::StandardButtons Buttons) {
  return Ask(Parent, QMessageBox::Critical, Text, Buttons);
}

IMessageBoxes& DefaultMessageBoxes() {
  static TQtMessageBoxes boxes;
  return boxes;
}
