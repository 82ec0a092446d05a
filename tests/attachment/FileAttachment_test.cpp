/*
 * Tests TFileAttachmentService, which writes attachment bytes into a staging folder under the last
 * component of the given name, lists each staged path for later cleanup, and deletes what is still
 * listed when it is destroyed. Each test stages into a fresh temporary root. It checks the
 * returned path, and it also uses FilesUnder to check every file under that root, so a write that
 * lands outside the staging folder fails the test. The failure tests block the folder or the file,
 * or cap the process's file size, and expect EKpError with nothing half written and nothing
 * listed.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <memory>

#include "data/Errors.h"
#include "dispatch/Service.FileAttachment.h"
#include "support/Files.h"

namespace {

using kptest::ReadBytes;

// Every file under root, relative to it.
QStringList FilesUnder(const QString& root) {
  QStringList out;
  // Hidden and System are included so that dot-files such as ".oculto" are counted. Subdirectories
  // is included so that a file written anywhere below the root shows up.
  QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) out << QDir(root).relativeFilePath(it.next());
  // Sorting makes the comparison with expected lists independent of the iterator's order.
  out.sort();
  return out;
}

class FileAttachmentTest : public ::testing::Test {
 protected:
  QTemporaryDir root;
  // The staging folder sits two levels below the root and the fixture never creates it, so tests
  // can check that only a successful stage brings it into being.
  QString Staging() const { return root.filePath("app/Anexos"); }
};

struct NameCase {
  const char* name;
  const char* staged;  // empty: refused, nothing written
};

class StagedNameTest : public FileAttachmentTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(StagedNameTest, StagesOnlyPlainNamesInsideTheFolder) {
  const NameCase c = GetParam();
  TFileAttachmentService svc(Staging());
  const QString path = svc.ExtractToTemp("%PDF-1", QString::fromUtf8(c.name));
  // An empty expected name is the table's mark for a refused name.
  if (*c.staged == '\0') {
    EXPECT_EQ(path, "");
    EXPECT_TRUE(svc.PendingCleanup().isEmpty());
    // Not even the folder comes into being, and nothing lands anywhere else.
    EXPECT_FALSE(QFileInfo::exists(Staging()));
    EXPECT_EQ(FilesUnder(root.path()), QStringList());
  } else {
    EXPECT_EQ(path, Staging() + "/" + QString::fromUtf8(c.staged));
    EXPECT_EQ(ReadBytes(path), QByteArray("%PDF-1"));
    EXPECT_EQ(FilesUnder(root.path()), QStringList{"app/Anexos/" + QString::fromUtf8(c.staged)});
    // A successful stage puts its path on the cleanup list exactly once.
    EXPECT_EQ(svc.PendingCleanup(), QStringList{path});
  }
}

// Only the part after the last '/', '\\' or drive prefix is staged. For example,
// "../../etc/passwd" becomes "passwd" inside the folder. A name whose last part is empty, ".",
// ".." or holds a newline or tab is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, StagedNameTest,
    ::testing::Values(
        NameCase{"boleto.pdf", "boleto.pdf"}, NameCase{"docs\\boleto.pdf", "boleto.pdf"},
        NameCase{"C:\\Users\\fulano\\nota fiscal.pdf", "nota fiscal.pdf"},
        NameCase{"../../etc/passwd", "passwd"}, NameCase{"c:boleto.pdf", "boleto.pdf"},
        NameCase{"relatório ção.xlsx", "relatório ção.xlsx"}, NameCase{".oculto", ".oculto"},
        NameCase{"pasta/", ""}, NameCase{"pasta\\", ""}, NameCase{"C:", ""}, NameCase{".", ""},
        NameCase{"..", ""}, NameCase{"a/..", ""}, NameCase{"a\\.", ""}, NameCase{"x\nY.pdf", ""},
        NameCase{"x\tY.pdf", ""}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Empty content is refused like a bad name, so the folder is not created for it either.
TEST_F(FileAttachmentTest, EmptyBytesOrNameStageNothing) {
  TFileAttachmentService svc(Staging());
  EXPECT_EQ(svc.ExtractToTemp(QByteArray(), "a.pdf"), "");
  EXPECT_EQ(svc.ExtractToTemp("abc", ""), "");
  EXPECT_FALSE(QFileInfo::exists(Staging()));
  EXPECT_TRUE(svc.PendingCleanup().isEmpty());
}

TEST_F(FileAttachmentTest, TrailingDelimiterIsNotDoubled) {
  // A folder given with a trailing '/' still produces a single separator before the file name.
  TFileAttachmentService svc(Staging() + "/");
  EXPECT_EQ(svc.ExtractToTemp("x", "a.pdf"), Staging() + "/a.pdf");
}

// "a.pdf" and "outra/a.pdf" reduce to one path, and the second write overwrites the first. The
// list holds that path twice, so CleanupFile removes one entry and CleanupAll clears the other
// even though the file is already gone.
TEST_F(FileAttachmentTest, SameNameTwiceThenCleanupOnceThenAll) {
  TFileAttachmentService svc(Staging());
  const QString p1 = svc.ExtractToTemp("primeiro", "a.pdf");
  const QString p2 = svc.ExtractToTemp("segundo", "outra/a.pdf");
  ASSERT_EQ(p1, p2);
  EXPECT_EQ(ReadBytes(p1), QByteArray("segundo"));
  EXPECT_EQ(svc.PendingCleanup(), (QStringList{p1, p1}));

  svc.CleanupFile(p1);
  EXPECT_FALSE(QFileInfo::exists(p1));
  EXPECT_EQ(svc.PendingCleanup(), QStringList{p1});
  svc.CleanupAll();
  EXPECT_TRUE(svc.PendingCleanup().isEmpty());
}

// CleanupFile deletes a file that is not on the list and leaves the list as it was.
TEST_F(FileAttachmentTest, CleanupOfAnUnlistedPathDeletesItAndKeepsTheList) {
  TFileAttachmentService svc(Staging());
  const QString staged = svc.ExtractToTemp("x", "a.pdf");
  const QString other = Staging() + "/antigo.pdf";
  {
    QFile f(other);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  svc.CleanupFile(other);
  EXPECT_FALSE(QFileInfo::exists(other));
  EXPECT_EQ(svc.PendingCleanup(), QStringList{staged});
  // Case matters: a differently spelt path is another path.
  svc.CleanupFile(staged.toUpper());
  EXPECT_EQ(svc.PendingCleanup(), QStringList{staged});
  EXPECT_TRUE(QFileInfo::exists(staged));
}

// On destruction, a listed file that was already removed by hand causes no error. Unlisted files
// and the folder itself stay.
TEST_F(FileAttachmentTest, DestructionDeletesWhatIsStillPendingAndNothingElse) {
  auto svc = std::make_unique<TFileAttachmentService>(Staging());
  const QString a = svc->ExtractToTemp("1", "a.pdf");
  const QString b = svc->ExtractToTemp("2", "b.png");
  const QString leftover = Staging() + "/de-uma-execucao-anterior.pdf";
  {
    QFile f(leftover);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  ASSERT_TRUE(QFile::remove(a));  // already gone: no trouble
  svc.reset();
  EXPECT_FALSE(QFileInfo::exists(b));
  EXPECT_TRUE(QFileInfo::exists(leftover));
  EXPECT_TRUE(QFileInfo::exists(Staging()));
}

TEST_F(FileAttachmentTest, FolderOrFileThatCannotBeCreatedRaisesAndIsNotListed) {
  // A regular file where a folder should be refuses both, for root as well.
  {
    QFile f(root.filePath("app"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  // The regular file "app" occupies the place of the staging folder's parent, so creating
  // "app/Anexos" fails, and the error names the folder.
  TFileAttachmentService blocked(Staging());
  try {
    blocked.ExtractToTemp("x", "a.pdf");
    FAIL() << "staged below a regular file";
  } catch (const EKpError& e) {
    EXPECT_TRUE(e.Message().contains(Staging())) << e.Message().toStdString();
  }
  EXPECT_TRUE(blocked.PendingCleanup().isEmpty());

  // The staged name is taken by a folder: the file cannot be created.
  TFileAttachmentService svc(root.filePath("ok"));
  // mkpath turns "ok/a.pdf" into a folder, so the staging folder exists but the file cannot be
  // opened for writing.
  ASSERT_TRUE(QDir(root.path()).mkpath("ok/a.pdf"));
  EXPECT_THROW(svc.ExtractToTemp("x", "a.pdf"), EKpError);
  EXPECT_TRUE(svc.PendingCleanup().isEmpty());
}

TEST_F(FileAttachmentTest, FailedWriteLeavesNoHalfFile) {
  TFileAttachmentService svc(Staging());
  // This first stage creates the folder while writes are still unlimited, so only the large write
  // runs into the limit.
  ASSERT_NE(svc.ExtractToTemp("x", "prepara.txt"), "");  // folder exists before the limit
  // A file-size limit fails the write part-way, as a full disk does (root included).
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // A 16-byte cap lets the 4096-byte write start but not finish, which leaves a partial file the
  // service must remove.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  QString message;
  try {
    svc.ExtractToTemp(QByteArray(4096, 'z'), "grande.pdf");
  } catch (const EKpError& e) {
    message = e.Message();
  }
  // The limit is restored before the expectations so later writes in this process are no longer
  // capped.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  // The error names the full staged path. The partial file is gone, and the earlier stage is the
  // only list entry.
  EXPECT_TRUE(message.contains(Staging() + "/grande.pdf")) << message.toStdString();
  EXPECT_FALSE(QFileInfo::exists(Staging() + "/grande.pdf"));
  EXPECT_EQ(svc.PendingCleanup(), QStringList{Staging() + "/prepara.txt"});
}

}  // namespace
