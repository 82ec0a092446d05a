// A program that runs the WEB engine on a browser and is then killed by the test
// (TerminateProcess, as the Task Manager or taskkill /F end a program): nothing of ours runs
// at its end, and the browser and its children must still end.
//   EngineHost <browser> <script folder> <profile folder>
// Prints the browser's process id once it runs, then waits.

#include <QCoreApplication>
#include <QThread>
#include <cstdio>

#include "whatsapp/engine/WebInject.h"

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  if (args.size() < 4) return 2;
  TWebOptions o;
  o.Browser = args.at(1);
  o.ScriptFolder = args.at(2);
  o.WaJsFile.clear();
  o.ProfileFolder = args.at(3);
  TWebInject web(o);
  QString why;
  if (!web.StartMainProcess(why)) {
    std::fprintf(stderr, "%s\n", qUtf8Printable(why));
    return 1;
  }
  std::printf("%ld\n", web.BrowserPid());
  std::fflush(stdout);
  QThread::sleep(120);
  return 0;
}
