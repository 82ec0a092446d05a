/*
 * Linux has no list of installed browsers and no registered executable here, so both are empty; a
 * browser's version comes from its --version output, and the system strings are fixed for Linux
 * x86_64.
 */
#include <QProcess>
#include <QRegularExpression>

#include "platform/Platform.Browser.h"

namespace platform {

QStringList InstalledBrowsers() { return {}; }

QString RegisteredExecutable(const QString&) { return {}; }

QString BrowserVersion(const QString& Executable, std::chrono::milliseconds Bound) {
  QProcess p;
  p.setProcessChannelMode(QProcess::SeparateChannels);
  p.start(Executable, {QStringLiteral("--version")});
  // Past Bound the program is killed and given a second to end, and the version is empty.
  if (!p.waitForFinished(int(Bound.count()))) {
    p.kill();
    p.waitForFinished(1000);
    return {};
  }
  return QRegularExpression(QStringLiteral("\\b\\d+\\.\\d+\\.\\d+\\.\\d+\\b"))
      .match(QString::fromLocal8Bit(p.readAllStandardOutput()))
      .captured(0);
}

TBrowserSystem BrowserSystem() {
  return {QStringLiteral("X11; Linux x86_64"), QStringLiteral("Linux x86_64"),
          QStringLiteral("Linux"), QString()};
}

}  // namespace platform
