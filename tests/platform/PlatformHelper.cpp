// A parent for the tests of children that must end with it:
//   sleep          waits a minute (the child)
//   piped          starts this program's "sleep" as a piped child, prints its id, waits
//   together       the same through a QProcess kept together with its children
//   echo           copies its descriptor 3 to its descriptor 4 until 3 ends (a piped child)
// The test kills the parent hard and looks for the child.

#include <QCoreApplication>
#include <QProcess>
#include <QThread>
#include <cstdio>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#define _read read
#define _write write
#endif

#include "platform/Platform.Process.h"

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  const QString mode = args.value(1);
  const QString self = QCoreApplication::applicationFilePath();
  if (mode == QLatin1String("sleep")) {
    QThread::sleep(60);
    return 0;
  }
  if (mode == QLatin1String("echo")) {
    char buf[4096];
    for (;;) {
      const int n = int(_read(3, buf, sizeof buf));
      if (n <= 0) return n == 0 ? 0 : 3;
      for (int done = 0; done < n;) {
        const int w = int(_write(4, buf + done, unsigned(n - done)));
        if (w <= 0) return 4;
        done += w;
      }
    }
  }
  if (mode == QLatin1String("piped")) {
    platform::TPipedChild child;
    QString why;
    if (!child.Start(self, {QStringLiteral("sleep")}, QString(), why)) {
      std::fprintf(stderr, "%s\n", qUtf8Printable(why));
      return 1;
    }
    std::printf("%lld\n", static_cast<long long>(child.Pid()));
    std::fflush(stdout);
    QThread::sleep(60);
    return 0;
  }
  if (mode == QLatin1String("together")) {
    QProcess child;
    child.setProgram(self);
    child.setArguments({QStringLiteral("sleep")});
    platform::KeepChildTogether(child);
    child.start();
    if (!child.waitForStarted(10000)) return 1;
    std::printf("%lld\n", static_cast<long long>(child.processId()));
    std::fflush(stdout);
    QThread::sleep(60);
    return 0;
  }
  return 2;
}
