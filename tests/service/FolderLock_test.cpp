// The lock that keeps a second dispatcher out of an application folder.

#include "app/FolderLock.h"
#include "support/FrozenFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

namespace {

class FolderLock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
  QByteArray LockFileText() {
    QFile f(tmp.filePath(TFolderLock::LockFileName()));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  QTemporaryDir tmp;
  QString msg;
};

TEST_F(FolderLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  auto first = std::make_unique<TFolderLock>();
  ASSERT_TRUE(first->Acquire(tmp.path(), QStringLiteral("kroparvolta"), msg)) << msg.toStdString();
  const QByteArray holder = LockFileText();
  EXPECT_EQ(holder, QByteArray::number(getpid()) + " kroparvolta\n");

  TFolderLock second;
  EXPECT_FALSE(
      second.Acquire(tmp.path() + QLatin1Char('/'), QStringLiteral("kroparvolta-service"), msg));
  EXPECT_FALSE(second.Held());
  EXPECT_TRUE(msg.startsWith(
      QStringLiteral("A pasta %1 já está em uso por outro KroParvolta (kroparvolta, processo %2).")
          .arg(tmp.path())
          .arg(getpid())))
      << msg.toStdString();
  EXPECT_EQ(LockFileText(), holder);  // the refused one wrote nothing

  first.reset();
  EXPECT_TRUE(second.Acquire(tmp.path(), QStringLiteral("kroparvolta-service"), msg))
      << msg.toStdString();
  EXPECT_EQ(LockFileText(), QByteArray::number(getpid()) + " kroparvolta-service\n");
}

// Two starts at the same moment: the second may look before the first has written its name.
TEST_F(FolderLock, RefusalNamesAHolderThatIsStillWritingItsName) {
  const QByteArray path = QFile::encodeName(tmp.filePath(TFolderLock::LockFileName()));
  const int fd = open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::thread late([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const char who[] = "4711 kroparvolta-service\n";
    EXPECT_EQ(pwrite(fd, who, sizeof who - 1, 0), ssize_t(sizeof who - 1));
  });
  TFolderLock second;
  EXPECT_FALSE(second.Acquire(tmp.path(), QStringLiteral("kroparvolta"), msg));
  late.join();
  close(fd);
  EXPECT_TRUE(msg.contains(QStringLiteral("(kroparvolta-service, processo 4711)")))
      << msg.toStdString();
}

// The browser we start outlives nothing of ours: it must not carry the folder's lock away.
TEST_F(FolderLock, ChildProcessesDoNotKeepTheFolder) {
  auto lock = std::make_unique<TFolderLock>();
  ASSERT_TRUE(lock->Acquire(tmp.path(), QStringLiteral("kroparvolta"), msg)) << msg.toStdString();
  QProcess child;
  child.start(QStringLiteral("sleep"), {QStringLiteral("60")});
  ASSERT_TRUE(child.waitForStarted(10000));
  lock.reset();
  TFolderLock next;
  EXPECT_TRUE(next.Acquire(tmp.path(), QStringLiteral("kroparvolta"), msg)) << msg.toStdString();
  child.kill();
  child.waitForFinished(10000);
}

TEST_F(FolderLock, MissingFolderIsAClearRefusal) {
  TFolderLock lock;
  EXPECT_FALSE(
      lock.Acquire(tmp.filePath(QStringLiteral("nao/existe")), QStringLiteral("kroparvolta"), msg));
  EXPECT_TRUE(msg.startsWith(
      QStringLiteral("Não foi possível reservar a pasta %1/nao/existe (kroparvolta.lock): ")
          .arg(tmp.path())))
      << msg.toStdString();
}

// A folder the user may not write, with no lock file yet (an installed program's /usr/bin
// as an ordinary user): the refusal says why, not the read-only retry's "No such file".
TEST_F(FolderLock, FolderWeMayNotWriteIsRefusedWithItsReason) {
  TFrozenFolder frozen(tmp.path());
  QString why;
  ASSERT_TRUE(frozen.Freeze(why)) << why.toStdString();
  TFolderLock lock;
  const bool taken = lock.Acquire(tmp.path(), QStringLiteral("kroparvolta"), msg);
  frozen.Thaw();
  EXPECT_FALSE(taken);
  EXPECT_EQ(msg, QStringLiteral("Não foi possível reservar a pasta %1 (kroparvolta.lock): %2")
                     .arg(tmp.path(), QString::fromLocal8Bit(std::strerror(EACCES))));
  EXPECT_FALSE(QFile::exists(tmp.filePath(TFolderLock::LockFileName())));
}

}  // namespace
