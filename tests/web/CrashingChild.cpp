// The program that dies: starts the engine, opens the page, writes the browser's pid to
// ROOT/ready and kills itself with SIGKILL, leaving the browser to our safeguards.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "WebTestSupport.h"

using namespace webtest;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROOT URL\n", argv[0]);
    return 2;
  }
  const QString root = QString::fromLocal8Bit(argv[1]);
  TWebInject web(OptionsFor(root, QString::fromLocal8Bit(argv[2])));
  TInjectEvents rec;
  rec.Attach(web);
  QString err;
  if (!web.StartMainProcess(err)) return 3;
  web.FormQrCodeStart(true);
  if (!rec.WaitFor(QStringLiteral("qr"))) return 4;
  QFile ready(root + QStringLiteral("/ready"));
  ready.open(QIODevice::WriteOnly);
  ready.write(QByteArray::number(qlonglong(web.BrowserPid())));
  ready.close();
  ::raise(SIGKILL);
  return 5;
}
