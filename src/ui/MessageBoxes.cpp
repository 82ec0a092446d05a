/*
 * Backs IMessageBoxes with real QMessageBox dialogs. Each method fixes an icon and forwards to
 * Ask, which converts line ends, sets the title and buttons, and runs the box modally.
 * DefaultMessageBoxes hands out one shared instance. InstallQtPortuguese sets Brazilian Portuguese
 * as the default locale and installs Qt's own base translation.
 */
#include "MessageBoxes.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <memory>

#include "AppInfo.h"

namespace {

QMessageBox::StandardButton Ask(QWidget* Parent, QMessageBox::Icon Icon, const QString& Text,
                                QMessageBox::StandardButtons Buttons,
                                QMessageBox::StandardButton Default) {
  // The texts use Windows line ends; the box wants plain ones.
  QString text = Text;
  // For example, "a\r\nb" becomes "a\nb".
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  QMessageBox box(Icon, KP_APP_TITLE, text, Buttons, Parent);
  if (Default != QMessageBox::NoButton) {
    box.setDefaultButton(Default);
    // Escape gives the same safe answer as Enter.
    if (Default == QMessageBox::No) box.setEscapeButton(QMessageBox::No);
  }
  // Without a visible parent the box would open wherever the platform likes.
  if (!Parent) box.setWindowModality(Qt::ApplicationModal);
  // exec() returns the standard button that closed the box, which is the value the cast recovers.
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

QMessageBox::StandardButton TQtMessageBoxes::Info(QWidget* Parent, const QString& Text) {
  // Info always offers only OK, with OK as default.
  return Ask(Parent, QMessageBox::NoIcon, Text, QMessageBox::Ok, QMessageBox::Ok);
}

QMessageBox::StandardButton TQtMessageBoxes::Question(QWidget* Parent, const QString& Text,
                                                      QMessageBox::StandardButtons Buttons,
                                                      QMessageBox::StandardButton Default) {
  return Ask(Parent, QMessageBox::Question, Text, Buttons, Default);
}

QMessageBox::StandardButton TQtMessageBoxes::Warning(QWidget* Parent, const QString& Text,
                                                     QMessageBox::StandardButtons Buttons,
                                                     QMessageBox::StandardButton Default) {
  return Ask(Parent, QMessageBox::Warning, Text, Buttons, Default);
}

QMessageBox::StandardButton TQtMessageBoxes::Error(QWidget* Parent, const QString& Text,
                                                   QMessageBox::StandardButtons Buttons,
                                                   QMessageBox::StandardButton Default) {
  return Ask(Parent, QMessageBox::Critical, Text, Buttons, Default);
}

IMessageBoxes& DefaultMessageBoxes() {
  // Built on the first call and kept for the rest of the process.
  static TQtMessageBoxes boxes;
  return boxes;
}

bool InstallQtPortuguese(QApplication& App) {
  // The program speaks Brazilian Portuguese whatever the session's language.
  const QLocale pt(QLocale::Portuguese, QLocale::Brazil);
  // The locale is set even when no translation loads below, so formatting follows it either way.
  QLocale::setDefault(pt);
  auto qt = std::make_unique<QTranslator>();
  // Looks in Qt's translation directory for a qtbase file matching the locale's languages, joined
  // with "_".
  if (!qt->load(pt, QStringLiteral("qtbase"), QStringLiteral("_"),
                QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    return false;
  // Parenting to App ties the translator's lifetime to the application; release() hands ownership
  // over.
  qt->setParent(&App);
  QCoreApplication::installTranslator(qt.release());
  return true;
}
