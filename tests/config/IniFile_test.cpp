/*
 * Tests TIniFile, an INI reader and writer that keeps every byte it does not have to change. Each
 * test builds an instance from bytes (FromBytes), from disk (Load) or empty, changes it only
 * through the Write methods, then checks ToBytes, the saved file or a read. kForeign is shared by
 * several tests as one realistic file. Names match whatever their case and values are trimmed.
 * Writes refuse text that would break a line apart, and on-disk saves replace the target whole,
 * keeping its mode.
 */
#include "data/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "data/Errors.h"
#include "support/Files.h"

namespace {

using kptest::ReadBytes;
using kptest::WriteBytes;

// A file as another program (and a hand edit) leaves it: BOM, CRLF, comments, odd spacing,
// Windows-1252 bytes in a foreign section, a key before any section, no final line ending.
const QByteArray kForeign =
    "\xEF\xBB\xBF; cabe\xC3\xA7"
    "alho\r\n"
    "orphan=1\r\n"
    "[Informacao]\r\n"
    "Versao = 1.0 \r\n"
    "Nome=Jo\xE3o\r\n"
    "\r\n"
    "[banco]\r\n"
    "  driverid =  PG  \r\n"
    "# comment inside\r\n"
    "Server=\r\n"
    "\r\n"
    "[Tinject Comp]\r\n"
    "Path=C:\\x;y\r\n"
    "[Banco]\r\n"
    "Port=9\r\n"
    "Server=second";

// The three inputs cover the hard cases: kForeign has a BOM, CRLF and no final line ending; empty
// input gives empty output; "a\rb\n\n" mixes a lone CR with LFs, and each ending comes back
// exactly as it was.
TEST(IniFile, UntouchedFileRoundTripsByteForByte) {
  EXPECT_EQ(TIniFile::FromBytes(kForeign).ToBytes(), kForeign);
  EXPECT_EQ(TIniFile::FromBytes("").ToBytes(), QByteArray());
  EXPECT_EQ(TIniFile::FromBytes("a\rb\n\n").ToBytes(), QByteArray("a\rb\n\n"));
}

// Trimming works on both sides of the '=': "  driverid =  PG  " reads as "PG", and "Versao = 1.0 "
// reads as "1.0".
TEST(IniFile, NamesMatchWithoutCaseAndValuesAreTrimmed) {
  const TIniFile ini = TIniFile::FromBytes(kForeign);
  EXPECT_EQ(ini.ReadString("BANCO", "DriverID", "x"), "PG");
  EXPECT_EQ(ini.ReadString("informacao", "versao", "x"), "1.0");
  // Present but empty is not absent.
  EXPECT_TRUE(ini.HasKey("Banco", "server"));
  EXPECT_EQ(ini.ReadString("Banco", "Server", "x"), "");
  // The first matching key wins, even when its section is repeated later.
  EXPECT_EQ(ini.ReadString("Banco", "Port", "x"), "9");
  EXPECT_EQ(ini.ReadString("Tinject Comp", "Path", "x"), "C:\\x;y");
  // Comments and keys before the first section are not keys.
  EXPECT_FALSE(ini.HasKey("Banco", "# comment inside"));
  EXPECT_FALSE(ini.HasKey("", "orphan"));
  EXPECT_EQ(ini.ReadString("Nada", "Port", "def"), "def");
  // Sections lists each section once, spelled as it first appears, so "banco" and not the later
  // "[Banco]". Keys merges the repeated section in file order: driverid and Server from the first,
  // then Port from the second. Server, found in both, is listed only once.
  EXPECT_EQ(ini.Sections(), (QStringList{"Informacao", "banco", "Tinject Comp"}));
  EXPECT_EQ(ini.Keys("BANCO"), (QStringList{"driverid", "Server", "Port"}));
}

// Only the changed lines differ. The driverid line keeps its prefix "  driverid =  " and loses its
// trailing spaces. Database goes after Server=, before the blank line. Port changes in the second
// [Banco] because the first has none. "Server=second" gains a line ending, and the appended
// [Config] follows a blank line. Every new line uses the file's CRLF.
TEST(IniFile, WriteChangesOnlyTheLinesOfItsKeys) {
  TIniFile ini = TIniFile::FromBytes(kForeign);
  ini.WriteString("Banco", "DRIVERID", "SQLITE");   // existing: spelling and spacing kept
  ini.WriteString("Banco", "Database", "/d/b.db");  // missing: after the section's last key
  ini.WriteString("Banco", "Port", "3050");         // the first of two sections
  ini.WriteString("Config", "Add55", "0");          // missing section: appended
  const QByteArray expected =
      "\xEF\xBB\xBF; cabe\xC3\xA7"
      "alho\r\n"
      "orphan=1\r\n"
      "[Informacao]\r\n"
      "Versao = 1.0 \r\n"
      "Nome=Jo\xE3o\r\n"
      "\r\n"
      "[banco]\r\n"
      "  driverid =  SQLITE\r\n"
      "# comment inside\r\n"
      "Server=\r\n"
      "Database=/d/b.db\r\n"
      "\r\n"
      "[Tinject Comp]\r\n"
      "Path=C:\\x;y\r\n"
      "[Banco]\r\n"
      "Port=3050\r\n"
      "Server=second\r\n"
      "\r\n"
      "[Config]\r\n"
      "Add55=0\r\n";
  EXPECT_EQ(ini.ToBytes(), expected);
  EXPECT_EQ(TIniFile::FromBytes(ini.ToBytes()).ReadString("banco", "database", ""), "/d/b.db");
}

// With no source file the line ending is LF. WriteInteger writes decimal and WriteBool writes 1
// for true.
TEST(IniFile, NewFileGetsOneSectionWithKeysInWriteOrder) {
  TIniFile ini;
  ini.WriteString("Config", "CleanMode", "0");
  ini.WriteInteger("Config", "CleanDays", -30);
  ini.WriteBool("Config", "Add55", true);
  EXPECT_EQ(ini.ToBytes(), QByteArray("[Config]\nCleanMode=0\nCleanDays=-30\nAdd55=1\n"));
}

// The checks cover a value with LF, with CR and with NUL, a section holding ']', a key holding '='
// and an empty key. The final comparison with before shows that a refused write changes nothing.
TEST(IniFile, RefusesLineBreaksThatWouldInjectKeys) {
  TIniFile ini = TIniFile::FromBytes("[Banco]\nServer=a\n");
  const QByteArray before = ini.ToBytes();
  for (const QString& bad :
       {QString("x\n[Banco]\nPassword=y"), QString("x\ry"), QString("x") + QChar(0) + "y"})
    EXPECT_THROW(ini.WriteString("Banco", "Server", bad), EKpError);
  EXPECT_THROW(ini.WriteString("Ban]co", "Server", "1"), EKpError);
  EXPECT_THROW(ini.WriteString("Banco", "Ser=ver", "1"), EKpError);
  EXPECT_THROW(ini.WriteString("Banco", "", "1"), EKpError);
  EXPECT_EQ(ini.ToBytes(), before);
}

struct IntCase {
  const char* text;
  bool ok;
  int32_t value;
};

class IniIntegerTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(IniIntegerTest, ParsesDecimalAndLongHex) {
  const IntCase c = GetParam();
  int32_t v = 12345;
  // v starts at 12345 so that a parse which claims success without setting v fails the value check
  // below.
  EXPECT_EQ(TIniFile::ParseInteger(QString::fromUtf8(c.text), v), c.ok) << c.text;
  if (c.ok) {
    EXPECT_EQ(v, c.value) << c.text;
  }
  const TIniFile ini = TIniFile::FromBytes(QByteArray("[S]\nK=") + c.text + "\n");
  // A failed parse falls back to ReadInteger's default, -7.
  EXPECT_EQ(ini.ReadInteger("S", "K", -7), c.ok ? c.value : -7) << c.text;
}

// Decimal is bounded by int32, so 2147483648 is refused. Hex is read as a 32-bit pattern, so
// 0xFFFFFFFF gives -1 while 0x100000000 is refused. Inner spaces, fractions and a bare sign or
// "0x" are refused too.
INSTANTIATE_TEST_SUITE_P(
    Table, IniIntegerTest,
    ::testing::Values(IntCase{"3050", true, 3050}, IntCase{"-12", true, -12},
                      IntCase{"+5", true, 5}, IntCase{"0x10", true, 16}, IntCase{"0X1f", true, 31},
                      IntCase{"0x", false, 0}, IntCase{"0x1g", false, 0}, IntCase{"abc", false, 0},
                      IntCase{"", false, 0}, IntCase{"1 2", false, 0}, IntCase{"-", false, 0},
                      IntCase{"2147483647", true, 2147483647},
                      IntCase{"-2147483648", true, INT32_MIN}, IntCase{"2147483648", false, 0},
                      IntCase{"0xFFFFFFFF", true, -1}, IntCase{"0x100000000", false, 0},
                      IntCase{"12.5", false, 0}));

// A nonzero integer is true. "yes", an empty value and a missing key all fail to parse, so each
// returns the default passed in.
TEST(IniFile, BooleansAreIntegers) {
  const TIniFile ini = TIniFile::FromBytes("[S]\nA=0\nB=2\nC=yes\nD=\n");
  EXPECT_FALSE(ini.ReadBool("S", "A", true));
  EXPECT_TRUE(ini.ReadBool("S", "B", false));
  EXPECT_TRUE(ini.ReadBool("S", "C", true));
  EXPECT_FALSE(ini.ReadBool("S", "C", false));
  EXPECT_TRUE(ini.ReadBool("S", "D", true));
  EXPECT_TRUE(ini.ReadBool("S", "Missing", true));
}

class IniFileOnDisk : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString Path(const QString& name) const { return dir.filePath(name); }
};

// Loading a missing file neither fails nor creates the file. The first save writes the LF form.
TEST_F(IniFileOnDisk, MissingFileLoadsEmptyAndSaveRoundTrips) {
  const QString p = Path("Config.ini");
  TIniFile ini = TIniFile::Load(p);
  EXPECT_TRUE(ini.Sections().isEmpty());
  EXPECT_FALSE(QFile::exists(p));
  ini.WriteString("WhatsApp", "Modo", "SANDBOX");
  ini.Save(p);
  EXPECT_EQ(ReadBytes(p), QByteArray("[WhatsApp]\nModo=SANDBOX\n"));
  EXPECT_EQ(TIniFile::Load(p).ReadString("whatsapp", "modo", ""), "SANDBOX");
  // Nothing left behind by the atomic replace.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"Config.ini"});
}

// The mode 0640 set before the save must survive it, although the save replaces the file.
TEST_F(IniFileOnDisk, SaveKeepsTheFileMode) {
  const QString p = Path("Config.ini");
  WriteBytes(p, "[A]\nk=1\n");
  ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), 0640), 0);
  TIniFile ini = TIniFile::Load(p);
  ini.WriteString("A", "k", "2");
  ini.Save(p);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(p).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(IniFileOnDisk, RefusedSaveRaisesAndLeavesTheTarget) {
  // A parent that is a regular file refuses the write, even for root.
  const QString blocker = Path("notadir");
  WriteBytes(blocker, "keep me");
  const QString target = blocker + "/Config.ini";
  TIniFile ini;
  ini.WriteString("A", "k", "1");
  try {
    ini.Save(target);
    FAIL() << "save into a path below a regular file succeeded";
  } catch (const EKpError& e) {
    // A failed save raises EKpError naming the target path.
    EXPECT_EQ(e.Message(), "Unable to write to " + target);
  }
  EXPECT_EQ(ReadBytes(blocker), QByteArray("keep me"));
}

TEST_F(IniFileOnDisk, UnreadableFileIsAnErrorNotAnEmptyFile) {
  // A folder in place of the file cannot be read; treating it as empty would let a save
  // replace contents that were never seen.
  const QString p = Path("Config.ini");
  ASSERT_TRUE(QDir(dir.path()).mkdir("Config.ini"));
  try {
    TIniFile::Load(p);
    FAIL() << "a folder loaded as an INI file";
  } catch (const EKpError& e) {
    // Load names the unreadable path in the same form that a failed save uses.
    EXPECT_EQ(e.Message(), "Unable to read " + p);
  }
}

}  // namespace
