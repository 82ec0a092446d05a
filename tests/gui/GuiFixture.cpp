/*
 * Gives each GUI test a running QApplication and a fresh temporary application folder. The global
 * ApplicationFolder is pointed at that folder, with a trailing '/'. After each test the working
 * directory is restored and any posted events are dropped. WriteSettings saves configuration
 * through a TMainController built on the messaging double. ConsoleLines strips time stamps so
 * console output can be compared as plain text.
 */
#include "GuiFixture.h"

#include <QDir>
#include <QRegularExpression>

#include "app/Controller.Main.h"
#include "app/Variaveis.h"

void TGuiTest::SetUpTestSuite() {
  if (!qApp) {
    // These are static because QApplication keeps references to argc and argv for its whole life,
    // so they must outlive this function.
    static int argc = 1;
    static char name[] = "test_gui";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives as long as the test program
    QApplication::setQuitOnLastWindowClosed(false);
  }
}

void TGuiTest::SetUp() {
  ASSERT_TRUE(FDir.isValid());
  // The trailing '/' lets callers append names directly, as in Folder() + "msgs".
  FAppFolder = FDir.path() + QLatin1Char('/');
  ApplicationFolder = FAppFolder;
  FOldCwd = QDir::currentPath();
}

void TGuiTest::TearDown() {
  QDir::setCurrent(FOldCwd);
  // Drop the queued quit of a test that ended the program.
  QCoreApplication::removePostedEvents(qApp);
}

void TGuiTest::WriteSettings(const TBankConfig& B, const TAppConfig& A) {
  TFakeInject inject{kAtStart};
  TMainController c(&inject, FAppFolder);
  c.SaveBankConfig(B);
  c.SaveAppConfig(A);
}

TBankConfig TGuiTest::Bank(const QString& Driver, const QString& Database, const QString& Server,
                           int Port) const {
  TBankConfig b;
  b.DriverID = Driver;
  b.Database = Database;
  b.Server = Server;
  b.Port = Port;
  return b;
}

QStringList ConsoleLines(const QString& Text) {
  static const QRegularExpression stamp(
      QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] \\[(INFO|ERRO)\\] (.*)$"));
  QStringList out;
  for (const QString& line : Text.split(QLatin1Char('\n'))) {
    const auto m = stamp.match(line);
    // A stamped line such as "[12:00:01] [INFO] started" comes out as "INFO started"; any other
    // line is kept as it is.
    out << (m.hasMatch() ? m.captured(1) + QLatin1Char(' ') + m.captured(2) : line);
  }
  return out;
}
