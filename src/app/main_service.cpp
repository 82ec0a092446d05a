// kroparvolta-service [--dir DIR]: the dispatcher without a window.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>

#include "app/FolderLock.h"
#include "app/Headless.Service.h"
#include "app/Variaveis.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char c = 1;
  // Only async-signal-safe work here; the event loop does the rest.
  [[maybe_unused]] const ssize_t n = write(gSignalPipe[1], &c, 1);
}

int Usage() {
  std::fputs("uso: kroparvolta-service [--dir PASTA]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Attachments and media are large and short-lived: from 1 MB on each is a mapping of its
  // own, handed back when freed, rather than raising glibc's threshold and staying resident.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("KroParvolta"));

  QString dir;
  const QStringList args = QCoreApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--dir") && i + 1 < args.size())
      dir = args[++i];
    else if (args[i].startsWith(QLatin1String("--dir=")))
      dir = args[i].mid(6);
    else
      return Usage();
  }
  if (dir.isEmpty())
    ApplicationFolder = FolderOfExecutable(QCoreApplication::applicationFilePath());
  else {
    const QFileInfo info(dir);
    if (!info.isDir()) {
      std::fprintf(stderr, "Pasta não encontrada: %s\n", qUtf8Printable(dir));
      return 2;
    }
    ApplicationFolder = info.absoluteFilePath() + QLatin1Char('/');
  }
  // Before anything reads or writes the folder: a second dispatcher there would send every
  // message twice.
  TFolderLock folderLock;
  if (QString why;
      !folderLock.Acquire(ApplicationFolder, QStringLiteral("kroparvolta-service"), why)) {
    std::fprintf(stderr, "%s\n", qUtf8Printable(why));
    return 3;
  }
  // Relative paths in Config.ini are taken from the application folder, as in the window.
  QDir::setCurrent(ApplicationFolder);

  if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  THeadlessService service(ApplicationFolder, stdout);
  QSocketNotifier notifier(gSignalPipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &service, [&] {
    char buf[16];
    while (read(gSignalPipe[0], buf, sizeof buf) > 0) {
    }
    notifier.setEnabled(false);
    service.Shutdown();
    QCoreApplication::exit(0);
  });

  if (!service.Start()) return 1;
  return QCoreApplication::exec();
}
