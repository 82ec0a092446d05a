// The platform layer, one concern at a time, with what would go wrong on either system.
// No system header here: the same tests run on Linux and, built for Windows, under Wine.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cerrno>
#include <ostream>
#include <thread>

#include "platform/Platform.CodePage.h"
#include "platform/Platform.File.h"
#include "platform/Platform.Folders.h"
#include "platform/Platform.Process.h"

namespace {

using platform::TFile;

QByteArray ContentOf(const QString& Path) {
  QFile f(Path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<não abriu>");
}

void WriteFile(const QString& Path, const QByteArray& Bytes) {
  QFile f(Path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(Bytes), Bytes.size());
}

// --- Durable appends ---------------------------------------------------------------------

struct TAppendCase {
  const char* Name;
  const char* Before;  // nullptr: no file yet
  const char* Line;
  const char* After;  // as a fresh open reads it
};
void PrintTo(const TAppendCase& c, std::ostream* os) { *os << c.Name; }

class DurableAppend : public ::testing::TestWithParam<TAppendCase> {};

TEST_P(DurableAppend, StartsOnAFreshLineAndSurvivesAReopen) {
  const TAppendCase& c = GetParam();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("diario.log"));
  if (c.Before) WriteFile(path, c.Before);
  platform::TFileError err;
  ASSERT_TRUE(platform::AppendDurably(path, c.Line, true, err)) << qPrintable(err.Text);
  ASSERT_TRUE(platform::AppendDurably(path, "z\n", true, err)) << qPrintable(err.Text);
  // A handle of its own, opened after ours was closed.
  TFile reopened;
  ASSERT_TRUE(reopened.Open(path, TFile::ForRead)) << qPrintable(reopened.Error().Text);
  QByteArray bytes;
  ASSERT_TRUE(reopened.ReadToEnd(bytes));
  EXPECT_EQ(bytes, QByteArray(c.After) + "z\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DurableAppend,
    ::testing::Values(TAppendCase{"NoFile", nullptr, "a\n", "a\n"},
                      TAppendCase{"EmptyFile", "", "a\n", "a\n"},
                      TAppendCase{"FinishedLine", "x\n", "a\n", "x\na\n"},
                      // A line cut short by a crash stays apart from the next one.
                      TAppendCase{"LineCutShort", "x", "a\n", "x\na\n"},
                      TAppendCase{"Accents", "ação\n", "é\n", "ação\né\n"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(DurableAppendErrors, AFolderThatIsNotThereIsReportedWithItsReason) {
  QTemporaryDir dir;
  platform::TFileError err;
  EXPECT_FALSE(
      platform::AppendDurably(dir.filePath(QStringLiteral("falta/diario.log")), "a\n", true, err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_FALSE(err.Text.isEmpty());
}

TEST(FileAccess, WritesAtAnOffsetAndTruncates) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("tabela.dbf"));
  WriteFile(path, "0123456789");
  {
    TFile f;
    ASSERT_TRUE(f.Open(path, TFile::ForRead | TFile::ForWrite));
    EXPECT_EQ(f.WriteAt("ab", 2, 3), 2);
    char c = 0;
    EXPECT_EQ(f.ReadAt(&c, 1, 9), 1);
    EXPECT_EQ(c, '9');
    EXPECT_EQ(f.ReadAt(&c, 1, 10), 0);  // at the end
    ASSERT_TRUE(f.Truncate(8));
    ASSERT_TRUE(f.Sync());
    platform::TFileState st;
    ASSERT_TRUE(f.State(st));
    EXPECT_TRUE(st.Regular);
    EXPECT_EQ(st.Size, 8);
  }
  EXPECT_EQ(ContentOf(path), QByteArray("012ab567"));
}

TEST(FileAccess, ExclusiveCreateRefusesAnExistingFile) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("INTEGRACAO.db"));
  TFile first;
  ASSERT_TRUE(first.Open(path, TFile::ForWrite | TFile::Create | TFile::Exclusive));
  TFile second;
  EXPECT_FALSE(second.Open(path, TFile::ForWrite | TFile::Create | TFile::Exclusive));
  EXPECT_EQ(second.Error().Code, EEXIST);
  TFile missing;
  EXPECT_FALSE(missing.Open(dir.filePath(QStringLiteral("nada")), TFile::ForRead));
  EXPECT_EQ(missing.Error().Code, ENOENT);
}

TEST(FileAccess, LinkNewNeverReplaces) {
  QTemporaryDir dir;
  const QString from = dir.filePath(QStringLiteral("chave.tmp"));
  const QString to = dir.filePath(QStringLiteral("chave"));
  WriteFile(from, "nova");
  platform::TFileError err;
  ASSERT_TRUE(platform::LinkNew(from, to, err)) << qPrintable(err.Text);
  EXPECT_EQ(ContentOf(to), QByteArray("nova"));
  const QString other = dir.filePath(QStringLiteral("outra.tmp"));
  WriteFile(other, "outra");
  EXPECT_FALSE(platform::LinkNew(other, to, err));
  EXPECT_EQ(err.Code, EEXIST);
  EXPECT_EQ(ContentOf(to), QByteArray("nova"));
}

// --- Locks -------------------------------------------------------------------------------

struct TLockCase {
  const char* Name;
  bool FirstExclusive;
  bool SecondExclusive;
  TFile::TLock Second;
};
void PrintTo(const TLockCase& c, std::ostream* os) { *os << c.Name; }

class FileLock : public ::testing::TestWithParam<TLockCase> {};

TEST_P(FileLock, ASecondHolderIsRefusedUnlessBothShare) {
  const TLockCase& c = GetParam();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("kroparvolta.lock"));
  TFile first;
  ASSERT_TRUE(first.Open(path, TFile::ForRead | TFile::ForWrite | TFile::Create));
  ASSERT_EQ(first.TryLock(c.FirstExclusive), TFile::TLock::Locked);
  TFile second;
  ASSERT_TRUE(second.Open(path, TFile::ForRead));
  EXPECT_EQ(second.TryLock(c.SecondExclusive), c.Second);
  // Closing the holders' handles frees the file.
  first.Close();
  second.Close();
  TFile third;
  ASSERT_TRUE(third.Open(path, TFile::ForRead));
  EXPECT_EQ(third.TryLock(true), TFile::TLock::Locked);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FileLock,
    ::testing::Values(TLockCase{"ExclusiveThenExclusive", true, true, TFile::TLock::Busy},
                      TLockCase{"ExclusiveThenShared", true, false, TFile::TLock::Busy},
                      TLockCase{"SharedThenExclusive", false, true, TFile::TLock::Busy},
                      TLockCase{"SharedThenShared", false, false, TFile::TLock::Locked}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(FileLockContent, TheHoldersNameStaysReadableToOthers) {
  // Windows locks are mandatory: a lock over the content would hide who holds the folder.
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("kroparvolta.lock"));
  TFile holder;
  ASSERT_TRUE(holder.Open(path, TFile::ForRead | TFile::ForWrite | TFile::Create));
  ASSERT_EQ(holder.TryLock(true), TFile::TLock::Locked);
  ASSERT_EQ(holder.WriteAt("4321 kroparvolta-service\n", 25, 0), 25);
  TFile other;
  ASSERT_TRUE(other.Open(path, TFile::ForRead));
  char buf[64] = {};
  EXPECT_EQ(other.ReadAt(buf, sizeof buf, 0), 25);
  EXPECT_STREQ(buf, "4321 kroparvolta-service\n");
}

// --- A file its producer still writes ----------------------------------------------------

// True when the reader can tell the file is still open for writing elsewhere: on Windows
// the open that denies writers fails, on Linux the read lease is refused.
bool SeenAsBeingWritten(const QString& Path) {
  TFile reader;
  if (!reader.Open(Path, TFile::ForRead | TFile::DenyWriters)) return reader.Error().Code == EBUSY;
  return reader.TakeReadLease() == TFile::TLease::Busy;
}

TEST(FileBeingWritten, IsToldApartFromAFinishedOne) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("msg.ini"));
  {
    TFile producer;
    ASSERT_TRUE(producer.Open(path, TFile::ForWrite | TFile::Create));
    ASSERT_EQ(producer.Write("DESTINO=55", 10), 10);
    EXPECT_TRUE(SeenAsBeingWritten(path));
  }
  EXPECT_FALSE(SeenAsBeingWritten(path));
  TFile reader;
  ASSERT_TRUE(reader.Open(path, TFile::ForRead | TFile::DenyWriters));
  QByteArray bytes;
  ASSERT_TRUE(reader.ReadToEnd(bytes));
  EXPECT_EQ(bytes, QByteArray("DESTINO=55"));
}

// --- Code pages --------------------------------------------------------------------------

struct TCodePageCase {
  const char* Name;
  const char* CodePage;
  QByteArray Bytes;
  const char16_t* Text;
};
void PrintTo(const TCodePageCase& c, std::ostream* os) { *os << c.Name; }

class CodePage : public ::testing::TestWithParam<TCodePageCase> {};

TEST_P(CodePage, AccentsMakeTheRoundTrip) {
  const TCodePageCase& c = GetParam();
  const QString text = QString::fromUtf16(c.Text);
  ASSERT_TRUE(platform::HasCodePage(c.CodePage));
  const std::optional<QString> decoded = platform::DecodeCodePage(c.Bytes, c.CodePage);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, text);
  const std::optional<QByteArray> encoded = platform::EncodeCodePage(text, c.CodePage);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->toHex(), c.Bytes.toHex());
}

INSTANTIATE_TEST_SUITE_P(
    Pages, CodePage,
    ::testing::Values(
        TCodePageCase{"Windows1252", "CP1252", QByteArray("Ma\xe7\xe3 \xe9 \x80 5, \x93ok\x94"),
                      u"Maçã é € 5, “ok”"},
        TCodePageCase{"Windows1252ByNumber", "1252", QByteArray("Jo\xe3o"), u"João"},
        TCodePageCase{"Windows1252ByName", "windows-1252", QByteArray("\xc1gua"), u"Água"},
        TCodePageCase{"Dos850", "CP850", QByteArray("A\x87\xc6o \x82"), u"Ação é"},
        TCodePageCase{"Latin9", "ISO-8859-15", QByteArray("\xa4 \xe7"), u"€ ç"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(CodePageErrors, WhatTheCodePageCannotHoldIsRefused) {
  // The euro sign has no place in CP850: never a look-alike or a silent '?'.
  EXPECT_FALSE(platform::EncodeCodePage(QString::fromUtf16(u"5 €"), "CP850").has_value());
  EXPECT_FALSE(platform::HasCodePage("cp-que-nao-existe"));
  EXPECT_FALSE(platform::DecodeCodePage("abc", "cp-que-nao-existe").has_value());
}

// --- Folders -----------------------------------------------------------------------------

TEST(Folders, TheUsersDataFolderIsNotASystemFolder) {
  const QString data = platform::UserDataFolder();
  EXPECT_FALSE(data.isEmpty());
  EXPECT_TRUE(data.endsWith(QLatin1String("kroparvolta"), Qt::CaseInsensitive));
  EXPECT_FALSE(platform::IsSystemFolder(data));
  QTemporaryDir dir;
  EXPECT_TRUE(platform::CanWriteInFolder(dir.path()));
  EXPECT_TRUE(platform::CanListFolder(dir.path()));
  EXPECT_FALSE(platform::CanListFolder(dir.filePath(QStringLiteral("falta"))));
  // The probe leaves nothing behind.
  EXPECT_TRUE(
      QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

TEST(Folders, APrivateFolderIsMadeOnceAndItsParentMustExist) {
  QTemporaryDir dir;
  platform::TFileError err;
  ASSERT_TRUE(platform::MakePrivateFolder(dir.filePath(QStringLiteral("app")), err));
  EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("app"))).isDir());
  EXPECT_FALSE(platform::MakePrivateFolder(dir.filePath(QStringLiteral("app")), err));
  EXPECT_EQ(err.Code, EEXIST);
  EXPECT_FALSE(platform::MakePrivateFolder(dir.filePath(QStringLiteral("falta/app")), err));
  EXPECT_EQ(err.Code, ENOENT);
}

// --- Children ----------------------------------------------------------------------------

TEST(PipedChild, EchoesThroughItsTwoPipes) {
  platform::TPipedChild child;
  QString why;
  // Its descriptors 3 and 4, as a browser reads and writes its DevTools pipe (on Windows the
  // C runtime's, handed over at its start).
  ASSERT_TRUE(
      child.Start(QStringLiteral(KP_PLATFORM_HELPER), {QStringLiteral("echo")}, QString(), why))
      << qPrintable(why);
  // Bigger than a pipe's buffer both ways, with NULs: nothing lost, nothing reordered.
  QByteArray message;
  for (int i = 0; message.size() < 300000; ++i)
    message += QByteArray("{\"id\":") + QByteArray::number(i) + QByteArray("}\0", 2);
  std::thread writer([&] { EXPECT_TRUE(child.WriteAll(message.constData(), message.size())); });
  QByteArray echoed;
  char buf[4096];
  while (echoed.size() < message.size()) {
    const int64_t n = child.Read(buf, sizeof buf);
    ASSERT_GT(n, 0);
    echoed.append(buf, qsizetype(n));
  }
  writer.join();
  EXPECT_EQ(echoed, message);
  const int64_t pid = child.Pid();
  EXPECT_TRUE(platform::IsProcessAlive(pid));
  child.Kill();
  EXPECT_FALSE(platform::IsProcessAlive(pid));
  // Writing to a child that is gone fails instead of ending us, and reading says the end.
  EXPECT_FALSE(child.WriteAll("x", 1));
  EXPECT_EQ(child.Read(buf, sizeof buf), 0);
}

TEST(PipedChild, ShutdownEndsAReadThatWaits) {
  platform::TPipedChild child;
  QString why;
  ASSERT_TRUE(
      child.Start(QStringLiteral(KP_PLATFORM_HELPER), {QStringLiteral("echo")}, QString(), why))
      << qPrintable(why);
  int64_t got = -2;
  std::thread reader([&] {
    char buf[16];
    got = child.Read(buf, sizeof buf);  // nothing comes: the child echoes only what we write
  });
  QThread::msleep(200);
  child.ShutdownPipes();
  reader.join();
  EXPECT_EQ(got, 0);
  EXPECT_FALSE(child.WriteAll("x", 1));
  child.Kill();
  child.ClosePipes();
}

class Children : public ::testing::TestWithParam<const char*> {};

// piped: the browser's child (Linux: its death signal; Windows: its job object); together: a
// QProcess kept with its children (Windows: a job object; Linux has none that outlives us).
#ifdef Q_OS_WIN
#define KP_CHILD_MODES ::testing::Values("piped", "together")
#else
#define KP_CHILD_MODES ::testing::Values("piped")
#endif
INSTANTIATE_TEST_SUITE_P(Modes, Children, KP_CHILD_MODES,
                         [](const ::testing::TestParamInfo<const char*>& I) {
                           return std::string(I.param);
                         });

TEST_P(Children, EndWithTheirParentKilledHard) {
  const QString mode = QString::fromLatin1(GetParam());
  QProcess parent;
  parent.start(QStringLiteral(KP_PLATFORM_HELPER), {mode});
  ASSERT_TRUE(parent.waitForStarted(10000));
  QByteArray line;
  QElapsedTimer clock;
  clock.start();
  while (!line.contains('\n') && clock.elapsed() < 20000) {
    parent.waitForReadyRead(200);
    line += parent.readAllStandardOutput();
  }
  bool ok = false;
  const int64_t child = line.trimmed().toLongLong(&ok);
  ASSERT_TRUE(ok) << line.constData() << parent.readAllStandardError().constData();
  ASSERT_TRUE(platform::IsProcessAlive(child));
  parent.kill();  // SIGKILL; TerminateProcess: no handler of the parent runs
  ASSERT_TRUE(parent.waitForFinished(10000));
  clock.restart();
  while (platform::IsProcessAlive(child) && clock.elapsed() < 10000) QThread::msleep(50);
  EXPECT_FALSE(platform::IsProcessAlive(child)) << "o filho " << child << " sobreviveu ao pai";
}

// --- A thread's end ------------------------------------------------------------------------

// A thread_local object is destroyed while it still is the thread's own: Qt keeps some in
// them (QRegularExpression's JIT stack), and one destroyed after its storage was freed
// crashed threads ending under the MinGW runtime.
struct TThreadOwned {
  bool* Whole = nullptr;
  ~TThreadOwned();
};
thread_local TThreadOwned ThreadOwned;
TThreadOwned::~TThreadOwned() {
  if (Whole) *Whole = this == &ThreadOwned;
}

TEST(ThreadEnd, ThreadLocalsAreDestroyedBeforeTheirStorageIsFreed) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    bool whole = false;
    std::thread([&whole] { ThreadOwned.Whole = &whole; }).join();
    EXPECT_TRUE(whole);
  }
}

}  // namespace
