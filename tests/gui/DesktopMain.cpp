// Runs the desktop tests on a private X display (Xvfb, 1366x768) with a real window manager
// and notification area (icewm), like an operator's desktop. KP_DESKTOP_SCALE sets Qt's
// scale factor (1.25 for a 125 % desktop).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTest>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Desktop.h"
#include "MessageBoxes.h"
#include "Resources.h"

namespace {

pid_t Spawn(const std::vector<std::string>& Args, int KeepFd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Never outlive the test program, even when it crashes.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int fd = 3; fd < 256; ++fd)
    if (fd != KeepFd) close(fd);
  std::vector<char*> argv;
  for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

void Stop(pid_t Pid) {
  if (Pid <= 0) return;
  kill(Pid, SIGTERM);
  waitpid(Pid, nullptr, 0);
}

// Starts Xvfb and returns its display number, or -1.
int StartXvfb(pid_t& Pid) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  Pid = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1366x768x24",
               "-nolisten", "tcp"},
              fds[1]);
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 15000) > 0) {
    char c = 0;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) return -1;
  return std::atoi(number.c_str());
}

}  // namespace

QString gDesktopError;

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no desktop.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  pid_t xvfb = -1, wm = -1;
  const int display = StartXvfb(xvfb);
  std::unique_ptr<QApplication> app;
  if (display < 0) {
    gDesktopError = QStringLiteral("Xvfb não pôde ser iniciado");
  } else {
    const QByteArray d = ":" + QByteArray::number(display);
    qputenv("DISPLAY", d);
    qputenv("QT_QPA_PLATFORM", "xcb");
    // The private desktop has no session bus: the balloon is Qt's own, which is under test.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray scale = qgetenv("KP_DESKTOP_SCALE");
    if (!scale.isEmpty()) qputenv("QT_SCALE_FACTOR", scale);
    wm = Spawn({"icewm"});
    static int qargc = 1;
    static char name[] = "test_gui_desktop";
    static char* qargv[] = {name, nullptr};
    app = std::make_unique<QApplication>(qargc, qargv);
    QApplication::setQuitOnLastWindowClosed(false);
    InstallQtPortuguese(*app);
    KpArt::ApplyOnyxBlueStyle(*app);
    QApplication::setFont(KpArt::UiFont(12));
    // The window manager is up once its taskbar holds space and its tray takes icons.
    QScreen* screen = QGuiApplication::primaryScreen();
    bool wmGone = false;
    const bool ready = QTest::qWaitFor(
        [&] {
          int status = 0;
          wmGone = waitpid(wm, &status, WNOHANG) == wm;
          return wmGone || (QSystemTrayIcon::isSystemTrayAvailable() &&
                            screen->availableGeometry() != screen->geometry());
        },
        20000);
    if (wmGone) {
      wm = -1;
      gDesktopError = QStringLiteral("icewm não pôde ser iniciado");
    } else if (!ready) {
      gDesktopError =
          QStringLiteral("icewm não ofereceu barra de tarefas e área de notificação a tempo");
    }
  }
  const int rc = RUN_ALL_TESTS();
  app.reset();
  Stop(wm);
  Stop(xvfb);
  return rc;
}
