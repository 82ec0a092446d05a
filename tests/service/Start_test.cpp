// How the programs start from the command line and where they keep their folder: the
// options that need no display, the folder of an installed program for an ordinary user,
// and root refused on the folder of another user.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <vector>

#include "app/FolderLock.h"
#include "support/Wait.h"

using namespace kptest;

namespace {

const QString kService = QStringLiteral(KP_SERVICE_EXE);
#ifdef KP_WINDOW_EXE
const QString kWindow = QStringLiteral(KP_WINDOW_EXE);
#else
const QString kWindow;
#endif

// An environment without any display: what a server's shell has.
QProcessEnvironment WithoutDisplay() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    env.remove(QLatin1String(v));
  return env;
}

struct TCommandLine {
  const char* name;
  bool window;
  QStringList args;
  int exitCode;
  QStringList out;  // each must be on standard output
  QStringList err;  // each must be on standard error
};
void PrintTo(const TCommandLine& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<TCommandLine> {};

TEST_P(CommandLine, AnswersWithoutADisplay) {
  const TCommandLine& c = GetParam();
  QProcess p;
  p.setProcessEnvironment(WithoutDisplay());
  p.start(c.window ? kWindow : kService, c.args);
  ASSERT_TRUE(p.waitForFinished(30000));
  const QString out = QString::fromUtf8(p.readAllStandardOutput());
  const QString err = QString::fromUtf8(p.readAllStandardError());
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), c.exitCode) << out.toStdString() << err.toStdString();
  for (const QString& s : c.out) EXPECT_TRUE(out.contains(s)) << s.toStdString() << "\n" << out.toStdString();
  for (const QString& s : c.err) EXPECT_TRUE(err.contains(s)) << s.toStdString() << "\n" << err.toStdString();
}

const QString kVersion = QStringLiteral(KP_VERSION);

// The window's cases only where the window is built.
const std::vector<TCommandLine> kCommandLines{
    TCommandLine{"service_help", false, {"--help"}, 0,
                 {"uso: kroparvolta-service", "--dir PASTA", "--criar-tabela", "--help",
                  "--version", "/var/lib/kroparvolta"}, {}},
    TCommandLine{"service_version", false, {"--version"}, 0,
                 {"kroparvolta-service " + kVersion + "\n"}, {}},
    TCommandLine{"service_unknown_option", false, {"--nada"}, 2, {},
                 {"Opção desconhecida: --nada", "uso: kroparvolta-service"}},
#ifdef KP_WINDOW_EXE
    TCommandLine{"window_help", true, {"--help"}, 0,
                 {"uso: kroparvolta", "--help", "--version", "--screenshot PASTA",
                  "~/.local/share/kroparvolta"}, {}},
    TCommandLine{"window_version", true, {"--version"}, 0,
                 {"kroparvolta " + kVersion + "\n"}, {}},
#endif
};

INSTANTIATE_TEST_SUITE_P(Programs, CommandLine, ::testing::ValuesIn(kCommandLines),
                         [](const auto& info) { return std::string(info.param.name); });

// Every file of Folder with its contents, to show that nothing changed.
QMap<QString, QByteArray> Snapshot(const QString& Folder) {
  QMap<QString, QByteArray> files;
  QDirIterator it(Folder, QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile f(path);
    files[path] = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<pasta>");
  }
  return files;
}

const passwd* Nobody() { return getpwnam("nobody"); }

// Root on the folder of the installed service's user would leave files that user cannot
// read, and a Config.ini protected with root's key: refused, naming the command to use.
TEST(StartAsRoot, OnAnotherUsersFolderIsRefusedAndChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = Nobody();
  ASSERT_NE(nobody, nullptr);
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString folder = tmp.path();
  {
    QFile f(folder + QStringLiteral("/Config.ini"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Banco]\nDriverID=INI\nDatabase=.\nPassword=segredo\n[WhatsApp]\nModo=SANDBOX\n");
  }
  for (const QString& p : {folder, folder + QStringLiteral("/Config.ini")})
    ASSERT_EQ(chown(QFile::encodeName(p).constData(), nobody->pw_uid, nobody->pw_gid), 0);
  const auto before = Snapshot(folder);

  QProcess p;
  p.start(kService, {QStringLiteral("--dir"), folder});
  ASSERT_TRUE(p.waitForFinished(30000));
  const QString err = QString::fromUtf8(p.readAllStandardError());
  EXPECT_EQ(p.exitCode(), 2) << err.toStdString();
  EXPECT_TRUE(err.contains(QStringLiteral("A pasta %1 pertence ao usuário nobody").arg(folder)))
      << err.toStdString();
  EXPECT_TRUE(err.contains(
      QStringLiteral("runuser -u nobody -- kroparvolta-service --dir %1\n").arg(folder)))
      << err.toStdString();
  EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
  EXPECT_EQ(Snapshot(folder), before);
}

struct TInstalled {
  const char* name;
  bool window;
};
void PrintTo(const TInstalled& c, std::ostream* os) { *os << c.name; }

class InstalledProgram : public ::testing::TestWithParam<TInstalled> {};

// An ordinary user starts a program whose folder is not theirs to write (as /usr/bin):
// it keeps its folder in ~/.local/share/kroparvolta, made for the user only, and writes
// nothing beside the executable.
TEST_P(InstalledProgram, KeepsItsFolderInTheUsersDataFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to start the program as another user";
  const passwd* nobody = Nobody();
  ASSERT_NE(nobody, nullptr);
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString root = tmp.path();
  ASSERT_EQ(chmod(QFile::encodeName(root).constData(), 0755), 0);
  // The program and its data files in a folder of root's, as a package installs them.
  const QString bin = root + QStringLiteral("/bin");
  ASSERT_TRUE(QDir().mkpath(bin));
  const QString exe = GetParam().window ? kWindow : kService;
  const QString beside = QFileInfo(exe).absolutePath();
  for (const QString& f : {QFileInfo(exe).fileName(), QStringLiteral("bridge.js"),
                           QStringLiteral("wppconnect-wa.js")})
    if (QFile::exists(beside + QLatin1Char('/') + f)) {
      ASSERT_TRUE(QFile::copy(beside + QLatin1Char('/') + f, bin + QLatin1Char('/') + f))
          << f.toStdString();
    }
  ASSERT_EQ(chmod(QFile::encodeName(bin).constData(), 0755), 0);
  const auto installed = Snapshot(bin);
  // The user's home, as adduser makes it: nothing in it yet.
  const QString home = root + QStringLiteral("/casa");
  ASSERT_TRUE(QDir().mkpath(home));
  ASSERT_EQ(chown(QFile::encodeName(home).constData(), nobody->pw_uid, nobody->pw_gid), 0);

  QProcessEnvironment env;
  env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
  env.insert(QStringLiteral("HOME"), home);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  QProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral("setpriv"),
          {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
           QStringLiteral("--clear-groups"), bin + QLatin1Char('/') + QFileInfo(exe).fileName()});
  ASSERT_TRUE(p.waitForStarted(10000));
  const QString folder = home + QStringLiteral("/.local/share/kroparvolta");
  const QString lock = folder + QLatin1Char('/') + TFolderLock::LockFileName();
  QByteArray holder;
  const bool held = WaitUntil(
      [&] {
        QFile f(lock);
        if (f.open(QIODevice::ReadOnly)) holder = f.readAll();
        return !holder.isEmpty() || p.state() == QProcess::NotRunning;
      },
      60);
  ::kill(pid_t(p.processId()), SIGTERM);
  if (!p.waitForFinished(30000)) {
    p.kill();
    p.waitForFinished(10000);
  }
  const QString out = QString::fromUtf8(p.readAll());
  ASSERT_TRUE(held && !holder.isEmpty()) << out.toStdString();
  const QString program = GetParam().window ? QStringLiteral("kroparvolta")
                                            : QStringLiteral("kroparvolta-service");
  EXPECT_TRUE(holder.endsWith(' ' + program.toUtf8() + '\n')) << holder.toStdString();
  struct stat st {};
  ASSERT_EQ(stat(QFile::encodeName(folder).constData(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Snapshot(bin), installed);
  EXPECT_FALSE(out.contains("Não foi possível reservar")) << out.toStdString();
}

const std::vector<TInstalled> kInstalled{
    TInstalled{"service", false},
#ifdef KP_WINDOW_EXE
    TInstalled{"window", true},
#endif
};
INSTANTIATE_TEST_SUITE_P(Programs, InstalledProgram, ::testing::ValuesIn(kInstalled),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
