#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QStringList>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "MessageBoxes.h"
#include "data/Model.AppConfig.h"
#include "data/Model.BankConfig.h"
#include "support/FakeInject.h"

// The messaging component double, as the window meets it at start (kAtStart): initialising
// and not authenticated; RaiseStatus reports a new status from the calling thread.
using kptest::TFakeInject;
inline constexpr bool kAtStart = false;

// Message boxes answered by the test. Every box is recorded as "kind: text".
class TFakeBoxes : public IMessageBoxes {
 public:
  using TAnswer =
      std::function<QMessageBox::StandardButton(const QString& Kind, const QString& Text)>;
  QMessageBox::StandardButton Info(QWidget*, const QString& Text) override {
    return Ask("info", Text);
  }
  QMessageBox::StandardButton Question(QWidget*, const QString& Text, QMessageBox::StandardButtons,
                                       QMessageBox::StandardButton Default) override {
    Defaults << Default;
    return Ask("question", Text);
  }
  QMessageBox::StandardButton Warning(QWidget*, const QString& Text, QMessageBox::StandardButtons,
                                      QMessageBox::StandardButton Default) override {
    Defaults << Default;
    return Ask("warning", Text);
  }
  QMessageBox::StandardButton Error(QWidget*, const QString& Text, QMessageBox::StandardButtons,
                                    QMessageBox::StandardButton Default) override {
    Defaults << Default;
    return Ask("error", Text);
  }

  QStringList Asked;
  // The default button of each question, warning and error box, in order.
  QList<QMessageBox::StandardButton> Defaults;
  // Unset: OK for plain messages, No for questions.
  TAnswer Answer;

 private:
  QMessageBox::StandardButton Ask(const char* Kind, const QString& Text) {
    Asked << QString::fromLatin1(Kind) + QStringLiteral(": ") + Text;
    if (Answer) return Answer(QString::fromLatin1(Kind), Text);
    return QString::fromLatin1(Kind) == QLatin1String("info") ? QMessageBox::Ok : QMessageBox::No;
  }
};

// A private application folder with its own Config.ini; ApplicationFolder points at it.
class TGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  QString Folder() const { return FAppFolder; }  // with a trailing '/'
  // Stores the settings through the system's own configuration repository.
  void WriteSettings(const TBankConfig& Bank, const TAppConfig& App = TAppConfig::Default());
  TBankConfig Bank(const QString& Driver, const QString& Database,
                   const QString& Server = QString(), int Port = 0) const;

  QTemporaryDir FDir;
  QString FAppFolder;
  QString FOldCwd;
};

// Console lines without their time stamp: "INFO text" / "ERRO text". Lines without a
// stamp (the initial one) come back unchanged.
QStringList ConsoleLines(const QString& Text);

// A visible top-level widget of type T, or null.
template <class T>
T* FindTopLevel() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) return t;
  return nullptr;
}

// Readable failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) {
  *os << '{';
  for (const QString& s : l) *os << " \"" << s.toStdString() << '"';
  *os << " }";
}
QT_END_NAMESPACE
