/*
 * Tests TConfigRepository, which reads and writes the [Banco] section of Config.ini as a
 * TBankConfig and the [Config] section as a TAppConfig, protecting the password with a key file
 * through TSecretBox. Loads are served from a cache of one whole-file read. That cache is renewed
 * when the file's modification time changes or after a save marks it dirty. Saves rewrite only
 * their own keys and keep every other byte. The error paths are checked for what they log through
 * OnLog, what they throw as EKpError, and that neither the file nor the cache moves. A final test
 * loads on one thread while saving on another to catch torn records.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "data/Errors.h"
#include "data/Repository.Config.h"
#include "data/SecretBox.h"
#include "support/Files.h"
#include "support/FrozenFolder.h"

namespace {

using kptest::ReadBytes;
using kptest::WriteBytes;

// Sets access and modification time to the same whole second, so a test can replace contents
// without moving the time stamp the cache looks at.
void SetMTime(const QString& path, time_t sec) {
  const timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// Masking with 07777 keeps only permission bits and drops the file-type bits. A failed stat gives
// 0, so a missing path never matches an expected mode.
mode_t ModeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// These are the bank values a missing or empty file must yield, since the default driver is FB.
TBankConfig FbDefaults() { return TBankConfig::DefaultForDriver("FB"); }

// Names the key that was looked for, so that the administrator finds the right file.
QString PasswordMessage(const QString& KeyPath) {
  // The expected log line has the key path as QDir::toNativeSeparators renders it, and it must
  // equal the repository's message exactly.
  return QStringLiteral("A senha protegida do Config.ini não pôde ser aberta (a chave de proteção "
                        "%1 não existe ou não é a que protegeu o valor); informe a senha "
                        "novamente na configuração.")
      .arg(QDir::toNativeSeparators(KeyPath));
}

class ConfigRepositoryTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString ConfigPath() const { return dir.filePath("Config.ini"); }
  QString KeyPath() const { return dir.filePath("chaves/password.key"); }
  // An empty keyPath selects the fixture's key in "chaves/", a folder that does not exist yet, so
  // the first protected save must create it.
  std::unique_ptr<TConfigRepository> NewRepo(const QString& keyPath = QString()) {
    return std::make_unique<TConfigRepository>(ConfigPath(),
                                               keyPath.isEmpty() ? KeyPath() : keyPath);
  }
};

TEST_F(ConfigRepositoryTest, MissingFileGivesDefaultsAndCreatesNothing) {
  auto repo = NewRepo();
  EXPECT_EQ(repo->ConfigPath(), ConfigPath());
  EXPECT_EQ(repo->LoadAppConfig(), TAppConfig::Default());
  EXPECT_EQ(repo->LoadBankConfig(), FbDefaults());
  EXPECT_FALSE(QFile::exists(ConfigPath()));
  EXPECT_FALSE(QFile::exists(KeyPath()));
}

// A save into a missing file writes only [Config] with all six keys in this order and LF line
// ends. cmApagarAposXDias is written as 2 and Add55 as 0 or 1.
TEST_F(ConfigRepositoryTest, FirstSaveCreatesTheFileWithOneSection) {
  auto repo = NewRepo();
  TAppConfig app = TAppConfig::Default();
  app.CleanMode = cmApagarAposXDias;
  app.Add55 = false;
  repo->SaveAppConfig(app);
  EXPECT_EQ(ReadBytes(ConfigPath()),
            QByteArray("[Config]\nCleanMode=2\nCleanDays=30\nAdd55=0\nMinDelaySec=3\n"
                       "MaxDelaySec=10\nMaxRetries=3\n"));
  EXPECT_EQ(NewRepo()->LoadAppConfig(), app);
}

// TimeoutSec is read only from [Banco]. Zero, a negative value or a non-number falls back to 30,
// and the same key under [Config] is ignored.
TEST_F(ConfigRepositoryTest, DatabaseTimeLimitFallsBackToTheDefaultBelowOneSecond) {
  const struct {
    const char* ini;
    int32_t seconds;
  } cases[] = {{"", 30},
               {"[Banco]\nTimeoutSec=5\n", 5},
               {"[Banco]\nTimeoutSec=0\n", 30},
               {"[Banco]\nTimeoutSec=-2\n", 30},
               {"[Banco]\nTimeoutSec=abc\n", 30},
               {"[Config]\nTimeoutSec=5\n", 30}};
  for (const auto& c : cases) {
    // Each case rewrites the file and reads through a new repository, so no cache carries over
    // between cases.
    WriteBytes(ConfigPath(), c.ini);
    EXPECT_EQ(NewRepo()->LoadTimeoutSec(), c.seconds) << c.ini;
  }
}

// One file's text and what the two records must then hold, starting from the defaults.
struct ReadCase {
  const char* name;
  const char* ini;
  std::function<void(TBankConfig&, TAppConfig&)> expect;
};

class ConfigReadTest : public ConfigRepositoryTest,
                       public ::testing::WithParamInterface<ReadCase> {};

// Each case starts from the defaults and applies only its expected changes, so every field it
// leaves alone must keep its default. For example, "PortNotANumber" expects the FB port to survive
// "Port=abc".
TEST_P(ConfigReadTest, ReadsKeyByKeyWithDefaults) {
  WriteBytes(ConfigPath(), GetParam().ini);
  TBankConfig bank = FbDefaults();
  TAppConfig app = TAppConfig::Default();
  GetParam().expect(bank, app);
  auto repo = NewRepo();
  EXPECT_EQ(repo->LoadBankConfig(), bank);
  EXPECT_EQ(repo->LoadAppConfig(), app);
}

// Port accepts hex ("0x10" gives 16). An empty value or a bare "0x" keeps the default. Add55 is
// turned off only by 0, so 2 and "yes" keep it on. CleanMode keeps an out-of-range 7 but only the
// low eight bits of 258 (256 + 2), giving 2.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigReadTest,
    ::testing::Values(
        ReadCase{"EmptyFile", "", [](TBankConfig&, TAppConfig&) {}},
        ReadCase{"OnlyConfigSection", "[Config]\nCleanMode=1\nMaxRetries=9\n",
                 [](TBankConfig&, TAppConfig& a) {
                   a.CleanMode = cmApagarImediato;
                   a.MaxRetries = 9;
                 }},
        ReadCase{"PortNotANumber", "[Banco]\nPort=abc\n", [](TBankConfig&, TAppConfig&) {}},
        ReadCase{"PortHex", "[Banco]\nPort=0x10\n",
                 [](TBankConfig& b, TAppConfig&) { b.Port = 16; }},
        ReadCase{"PortEmptyAndShortHex", "[Banco]\nPort=\n[Config]\nCleanDays=0x\n",
                 [](TBankConfig&, TAppConfig&) {}},
        ReadCase{"Add55Zero", "[Config]\nAdd55=0\n",
                 [](TBankConfig&, TAppConfig& a) { a.Add55 = false; }},
        ReadCase{"Add55Two", "[Config]\nAdd55=2\n", [](TBankConfig&, TAppConfig&) {}},
        ReadCase{"Add55Yes", "[Config]\nAdd55=yes\n", [](TBankConfig&, TAppConfig&) {}},
        ReadCase{"CleanModeOutOfRangeKept", "[Config]\nCleanMode=7\n",
                 [](TBankConfig&, TAppConfig& a) { a.CleanMode = TCleanMode(7); }},
        ReadCase{"CleanModeLowEightBits", "[Config]\nCleanMode=258\n",
                 [](TBankConfig&, TAppConfig& a) { a.CleanMode = cmApagarAposXDias; }},
        ReadCase{"EmptyTextStaysEmpty", "[Banco]\nServer=\nUser_Name=\nPassword=\n",
                 [](TBankConfig& b, TAppConfig&) {
                   // An empty text value is read as empty, not replaced by the driver's default.
                   b.Server.clear();
                   b.UserName.clear();
                   b.Password.clear();
                 }},
        ReadCase{"NamesWithoutCaseTextAsWritten",
                 "[BANCO]\r\ndriverid = pg \r\nuser_name=Fulano\r\nPASSWORD=senha plana\r\n"
                 "database=/srv/dados/base.fdb\r\n",
                 [](TBankConfig& b, TAppConfig&) {
                   // Section and key names match regardless of case. Values are trimmed of spaces
                   // and the CR of CRLF lines, but keep their own case.
                   b.DriverID = "pg";
                   b.UserName = "Fulano";
                   b.Password = "senha plana";
                   b.Database = "/srv/dados/base.fdb";
                 }},
        ReadCase{"OdbcDriverTrimmed", "[Banco]\nDriverID=PG\nDriver_ODBC= PostgreSQL Unicode(x64) \n",
                 [](TBankConfig& b, TAppConfig&) {
                   b.DriverID = "PG";
                   b.OdbcDriver = "PostgreSQL Unicode(x64)";
                 }},
        ReadCase{"ForeignSectionsIgnored",
                 "[Tinject Comp]\nPort=1\n[Path Defines]\nAdd55=0\n[Banco]\nPort=3051\n",
                 [](TBankConfig& b, TAppConfig&) { b.Port = 3051; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Driver_ODBC is written once chosen, and cleared (not left behind) when the choice goes;
// a file that never had it gets no such line.
TEST_F(ConfigRepositoryTest, OdbcDriverIsWrittenOnlyOnceChosen) {
  // MYSQL's defaults have no ODBC driver, so the first save writes no Driver_ODBC line.
  TBankConfig bank = TBankConfig::DefaultForDriver("MYSQL");
  NewRepo()->SaveBankConfig(bank);
  EXPECT_FALSE(ReadBytes(ConfigPath()).contains("Driver_ODBC"));
  bank.OdbcDriver = "MariaDB ODBC 3.1 Driver";
  NewRepo()->SaveBankConfig(bank);
  EXPECT_TRUE(ReadBytes(ConfigPath()).contains("\nDriver_ODBC=MariaDB ODBC 3.1 Driver\n"));
  EXPECT_EQ(NewRepo()->LoadBankConfig().OdbcDriver, bank.OdbcDriver);
  bank.OdbcDriver.clear();
  NewRepo()->SaveBankConfig(bank);
  // Clearing the choice leaves an empty "Driver_ODBC=" line, which reads back as empty rather than
  // keeping the old driver.
  EXPECT_TRUE(ReadBytes(ConfigPath()).contains("\nDriver_ODBC=\n"));
  EXPECT_EQ(NewRepo()->LoadBankConfig().OdbcDriver, QString());
}

TEST_F(ConfigRepositoryTest, SavesKeepEveryOtherByte) {
  // The input has foreign sections, comments, an unknown [Banco] key, CRLF line ends and no final
  // newline. All of these must come through the two saves.
  const QByteArray before =
      "; gerado pelo navegador\r\n"
      "[Informacao]\r\n"
      "Versao=5.1\r\n"
      "\r\n"
      "[Banco]\r\n"
      "DriverID=FB\r\n"
      "Extra=fica\r\n"
      "Port=1\r\n"
      "\r\n"
      "[Tinject Comp]\r\n"
      "; comentario\r\n"
      "Caminho=C:\\Programa\r\n"
      "[Path Defines]\r\n"
      "Binario=bin";
  WriteBytes(ConfigPath(), before);
  auto repo = NewRepo();
  TBankConfig bank = TBankConfig::DefaultForDriver("PG");
  bank.Database = "vendas";
  bank.Password = "segredo";
  repo->SaveBankConfig(bank);
  repo->SaveAppConfig(TAppConfig::Default());

  QList<QByteArray> lines = ReadBytes(ConfigPath()).split('\n');
  // The protected password is random; everything else is fixed.
  int passwordLines = 0;
  // split('\n') leaves each line's CR at its end, so the placeholder keeps one too and the joined
  // text still compares as CRLF.
  for (QByteArray& l : lines)
    if (l.startsWith("Password=kpenc1:")) {
      l = "Password=<protected>\r";
      ++passwordLines;
    }
  EXPECT_EQ(passwordLines, 1);
  // Existing [Banco] keys are updated in place, and missing ones are added after the last key of
  // the section, before its blank line. The unterminated last line gets CRLF, and [Config] is
  // appended after a blank line.
  const QByteArray expected =
      "; gerado pelo navegador\r\n"
      "[Informacao]\r\n"
      "Versao=5.1\r\n"
      "\r\n"
      "[Banco]\r\n"
      "DriverID=PG\r\n"
      "Extra=fica\r\n"
      "Port=5432\r\n"
      "Server=127.0.0.1\r\n"
      "Database=vendas\r\n"
      "User_Name=postgres\r\n"
      "Password=<protected>\r\n"
      "\r\n"
      "[Tinject Comp]\r\n"
      "; comentario\r\n"
      "Caminho=C:\\Programa\r\n"
      "[Path Defines]\r\n"
      "Binario=bin\r\n"
      "\r\n"
      "[Config]\r\n"
      "CleanMode=0\r\n"
      "CleanDays=30\r\n"
      "Add55=1\r\n"
      "MinDelaySec=3\r\n"
      "MaxDelaySec=10\r\n"
      "MaxRetries=3\r\n";
  EXPECT_EQ(lines.join('\n'), expected);
  EXPECT_EQ(NewRepo()->LoadBankConfig(), bank);
}

TEST_F(ConfigRepositoryTest, RereadsOnlyWhenTheTimeStampMovesOrAfterASave) {
  // An arbitrary fixed time stamp. Only its equality or change matters.
  const time_t t0 = 1700000000;
  WriteBytes(ConfigPath(), "[Banco]\nPort=1\n");
  SetMTime(ConfigPath(), t0);
  auto repo = NewRepo();
  EXPECT_EQ(repo->LoadBankConfig().Port, 1);

  // Contents replaced under the same time stamp: the cache stands.
  WriteBytes(ConfigPath(), "[Banco]\nPort=2\n[Config]\nMaxRetries=8\n");
  SetMTime(ConfigPath(), t0);
  // The contents changed but the time stamp did not, so the cached Port=1 and the default
  // MaxRetries of 3 remain.
  EXPECT_EQ(repo->LoadBankConfig().Port, 1);
  EXPECT_EQ(repo->LoadAppConfig().MaxRetries, 3);

  // A hand edit moves the time stamp; both records come from that one read.
  SetMTime(ConfigPath(), t0 + 10);
  // This load re-reads the file because the stamp moved. The same read also refreshes the bank
  // record, which is why the load at 819 still gives the port of 2 it cached then.
  EXPECT_EQ(repo->LoadAppConfig().MaxRetries, 8);
  WriteBytes(ConfigPath(), "[Banco]\nPort=3\n[Config]\nMaxRetries=8\n");
  SetMTime(ConfigPath(), t0 + 10);
  EXPECT_EQ(repo->LoadBankConfig().Port, 2);

  // A save of one section makes the next load of the other re-read the whole file.
  TAppConfig app = TAppConfig::Default();
  app.MaxRetries = 5;
  repo->SaveAppConfig(app);
  // Putting the stamp back does not hide the save, because the dirty mark alone forces the next
  // load to read. That load sees Port=3 from the earlier rewrite and the saved MaxRetries of 5.
  SetMTime(ConfigPath(), t0 + 10);
  EXPECT_EQ(repo->LoadBankConfig().Port, 3);
  EXPECT_EQ(repo->LoadAppConfig().MaxRetries, 5);
}

TEST_F(ConfigRepositoryTest, MissingFileKeepsTheCacheAndTheDirtyMark) {
  const time_t t0 = 1700000000;
  WriteBytes(ConfigPath(), "[Banco]\nPort=1234\n[Config]\nCleanDays=9\n");
  SetMTime(ConfigPath(), t0);
  auto repo = NewRepo();
  EXPECT_EQ(repo->LoadBankConfig().Port, 1234);
  ASSERT_TRUE(QFile::remove(ConfigPath()));
  // A vanished file does not reset the records to defaults; the cached values are served.
  EXPECT_EQ(repo->LoadBankConfig().Port, 1234);
  EXPECT_EQ(repo->LoadAppConfig().CleanDays, 9);

  // Saved, then removed: the loads return what was saved.
  TAppConfig app = TAppConfig::Default();
  app.CleanDays = 45;
  repo->SaveAppConfig(app);
  ASSERT_TRUE(QFile::remove(ConfigPath()));
  EXPECT_EQ(repo->LoadAppConfig().CleanDays, 45);
  EXPECT_EQ(repo->LoadBankConfig().Port, 1234);

  // Still marked after the misses: a file that comes back with the old time stamp is read.
  WriteBytes(ConfigPath(), "[Banco]\nPort=77\n");
  SetMTime(ConfigPath(), t0);
  // The mark set by the save survived the misses, so the file that comes back with the old stamp
  // t0 is read. It has no [Config], so CleanDays is back at 30.
  EXPECT_EQ(repo->LoadBankConfig().Port, 77);
  EXPECT_EQ(repo->LoadAppConfig().CleanDays, 30);
}

TEST_F(ConfigRepositoryTest, UnreadableFileKeepsTheLastValuesAndSaysSoOnce) {
  WriteBytes(ConfigPath(), "[Banco]\nDriverID=PG\nPort=5433\n");
  std::vector<std::pair<QString, bool>> logs;
  auto repo = NewRepo();
  repo->OnLog = [&](const QString& m, bool e) { logs.emplace_back(m, e); };
  ASSERT_EQ(repo->LoadBankConfig().Port, 5433);

  // A folder in its place: present, but it cannot be read (for root as well).
  ASSERT_TRUE(QFile::remove(ConfigPath()));
  // A folder named Config.ini exists but cannot be read as a file, whatever the user's rights.
  ASSERT_TRUE(QDir(dir.path()).mkdir("Config.ini"));
  EXPECT_EQ(repo->LoadBankConfig().Port, 5433);
  EXPECT_EQ(repo->LoadBankConfig().DriverID, "PG");
  // Two failed loads produce a single log line, flagged as an error by its second member.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(
      logs[0].first.startsWith("Não foi possível ler o arquivo de configuração " + ConfigPath()))
      << logs[0].first.toStdString();
  EXPECT_TRUE(logs[0].second);
  // A save would replace what it cannot see: refused.
  EXPECT_THROW(repo->SaveAppConfig(TAppConfig::Default()), EKpError);

  // Readable again: the next load reads it.
  ASSERT_TRUE(QDir(dir.path()).rmdir("Config.ini"));
  WriteBytes(ConfigPath(), "[Banco]\nDriverID=SQLITE\n");
  EXPECT_EQ(repo->LoadBankConfig().DriverID, "SQLITE");
  // Once the file is readable again, the successful read adds no new log line.
  EXPECT_EQ(logs.size(), 1u);
}

TEST_F(ConfigRepositoryTest, PasswordIsStoredProtectedAndReadBack) {
  const QString secret = QStringLiteral("s3nh@-Secreta ç");
  auto repo = NewRepo();
  TBankConfig bank = FbDefaults();
  bank.Password = secret;
  repo->SaveBankConfig(bank);

  const QByteArray file = ReadBytes(ConfigPath());
  EXPECT_FALSE(file.contains(secret.toUtf8()));
  // The stored value carries the "kpenc1:" prefix, and the secret's UTF-8 bytes appear nowhere in
  // the file.
  EXPECT_TRUE(file.contains("\nPassword=kpenc1:")) << file.constData();
  EXPECT_EQ(repo->LoadBankConfig().Password, secret);
  // Both the repository that saved and a new one read the secret back.
  EXPECT_EQ(NewRepo()->LoadBankConfig().Password, secret);

  // The key lives in a private folder, readable by its owner only.
  EXPECT_EQ(ModeOf(KeyPath()), mode_t(0600));
  EXPECT_EQ(ModeOf(QFileInfo(KeyPath()).absolutePath()), mode_t(0700));

  // Saving again gives a different protected text (fresh nonce) for the same password.
  repo->SaveBankConfig(bank);
  EXPECT_NE(ReadBytes(ConfigPath()), file);
  EXPECT_EQ(NewRepo()->LoadBankConfig().Password, secret);
}

// A value without the protected prefix is taken as plain text and logs nothing.
TEST_F(ConfigRepositoryTest, PlainOrAbsentPasswordStillReads) {
  WriteBytes(ConfigPath(), "[Banco]\nDriverID=PG\nPassword=antiga\n");
  std::vector<QString> logs;
  auto repo = NewRepo();
  repo->OnLog = [&](const QString& m, bool) { logs.push_back(m); };
  EXPECT_EQ(repo->LoadBankConfig().Password, "antiga");
  WriteBytes(ConfigPath(), "[Banco]\nDriverID=PG\n");
  // The new stamp makes the rewritten file count as changed. Without a Password key, the FB
  // default applies.
  SetMTime(ConfigPath(), 1800000000);
  EXPECT_EQ(repo->LoadBankConfig().Password, FbDefaults().Password);
  EXPECT_TRUE(logs.empty());
}

struct UnreadableCase {
  const char* name;
  // Turns a file saved under the fixture's key into one whose password cannot be opened.
  std::function<void(const QString& configPath, const QString& keyPath, QString& loadKey)> spoil;
};

class UnreadablePasswordTest : public ConfigRepositoryTest,
                               public ::testing::WithParamInterface<UnreadableCase> {};

// One repository saves under the fixture's key and the case spoils something. A reader using
// loadKey then gets an empty password with the other fields intact and one error line that names
// the key path and never the protected text.
TEST_P(UnreadablePasswordTest, GivesEmptyPasswordAndOneErrorLine) {
  {
    auto writer = NewRepo();
    TBankConfig bank = FbDefaults();
    bank.Server = "db.example";
    bank.Password = "nao-vaza";
    writer->SaveBankConfig(bank);
  }
  QString loadKey = KeyPath();
  GetParam().spoil(ConfigPath(), KeyPath(), loadKey);
  const QByteArray stored = ReadBytes(ConfigPath());
  const bool keyExisted = QFile::exists(loadKey);

  std::vector<std::pair<QString, bool>> logs;
  auto repo = NewRepo(loadKey);
  repo->OnLog = [&](const QString& m, bool e) { logs.emplace_back(m, e); };
  const TBankConfig got = repo->LoadBankConfig();
  EXPECT_EQ(got.Password, "");
  EXPECT_EQ(got.Server, "db.example");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].first, PasswordMessage(loadKey));
  EXPECT_TRUE(logs[0].second);
  EXPECT_FALSE(logs[0].first.contains("kpenc1"));

  // Once per full read: unchanged file, no new line; a new read, a new line.
  repo->LoadAppConfig();
  repo->LoadBankConfig();
  EXPECT_EQ(logs.size(), 1u);
  repo->InvalidateCache();
  EXPECT_EQ(repo->LoadBankConfig().Password, "");
  EXPECT_EQ(logs.size(), 2u);

  // Reading neither creates nor replaces a key, nor touches the file.
  EXPECT_EQ(QFile::exists(loadKey), keyExisted);
  EXPECT_EQ(ReadBytes(ConfigPath()), stored);
}

void ReplacePasswordLine(const QString& configPath, const QByteArray& value) {
  QByteArray data = ReadBytes(configPath);
  // 9 is the length of "Password=". The first such value is replaced up to its '\n', which is
  // kept.
  const qsizetype at = data.indexOf("Password=") + 9;
  data = data.left(at) + value + data.mid(data.indexOf('\n', at));
  WriteBytes(configPath, data);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadablePasswordTest,
    ::testing::Values(UnreadableCase{"KeyMissing",
                                     [](const QString&, const QString&, QString& loadKey) {
                                       // This key path does not exist.
                                       loadKey = loadKey + ".outro";
                                     }},
                      UnreadableCase{"KeyDifferent",
                                     [](const QString&, const QString& keyPath, QString&) {
                                       QFile::remove(keyPath);
                                       // The old key was removed, so Protect creates a new one at
                                       // the same path.
                                       TSecretBox(keyPath).Protect("x");  // a fresh, different key
                                     }},
                      UnreadableCase{"KeyDamaged", [](const QString&, const QString& keyPath,
                                                      QString&) { WriteBytes(keyPath, "curta"); }},
                      UnreadableCase{"ValueTampered",
                                     [](const QString& configPath, const QString&, QString&) {
                                       QByteArray data = ReadBytes(configPath);
                                       // 16 is the length of "Password=kpenc1:", so this flips the
                                       // fifth character of the payload. Toggling between 'A' and
                                       // 'B' always changes it.
                                       const qsizetype at = data.indexOf("Password=kpenc1:") + 20;
                                       data[at] = data[at] == 'A' ? 'B' : 'A';
                                       WriteBytes(configPath, data);
                                     }},
                      UnreadableCase{"NotBase64",
                                     [](const QString& configPath, const QString&, QString&) {
                                       ReplacePasswordLine(configPath, "kpenc1:@@nao-e-base64@@");
                                     }},
                      UnreadableCase{"TooShort",
                                     [](const QString& configPath, const QString&, QString&) {
                                       // Well-formed base64, but too short to be a protected
                                       // value.
                                       ReplacePasswordLine(configPath, "kpenc1:AAAA");
                                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// Ways in which the file system refuses a save of a file that already exists.
enum class TRefusal { ReadOnlyFolder, DiskFull };

class RefusedSaveTest : public ConfigRepositoryTest,
                        public ::testing::WithParamInterface<TRefusal> {
 protected:
  // Restoring in TearDown as well undoes the freeze or the limit even when a test stops early, so
  // the temporary folder can be removed.
  void TearDown() override { Restore(); }
  void Restore() {
    if (frozen) frozen->Thaw();
    if (limited) {
      EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &oldLimit), 0);
      limited = false;
    }
    ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
  }
  // Returns false when this refusal cannot be staged here.
  bool Refuse() {
    if (GetParam() == TRefusal::ReadOnlyFolder) {
      frozen = std::make_unique<TFrozenFolder>(dir.path());
      // Returns false when the folder cannot be frozen here.
      if (QString why; !frozen->Freeze(why)) return false;
      QFile probe(dir.filePath("probe"));
      // If a file can still be created, as root can despite the folder's permissions, the refusal
      // cannot be staged.
      if (probe.open(QIODevice::WriteOnly)) {
        probe.remove();
        return false;
      }
      return true;
    }
    // A file-size limit makes every write past a few bytes fail, as a full disk does; it
    // binds root too.
    std::signal(SIGXFSZ, SIG_IGN);
    if (::getrlimit(RLIMIT_FSIZE, &oldLimit) != 0) return false;
    rlimit small = oldLimit;
    // 8 bytes is below the size of the existing file, so any rewrite of it fails.
    small.rlim_cur = 8;
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return false;
    limited = true;
    return true;
  }
  std::unique_ptr<TFrozenFolder> frozen;
  bool limited = false;
  rlimit oldLimit{};
};

TEST_P(RefusedSaveTest, RaisesAndLeavesFileCacheAndMarkAsTheyWere) {
  const QByteArray before =
      "[Outra]\nA=1\n\n[Banco]\nPort=1\nPassword=velha\n[Config]\nCleanDays=9\n";
  WriteBytes(ConfigPath(), before);
  auto repo = NewRepo();
  // These loads fill the cache before the refusal, so the final loads can show it was kept.
  TBankConfig bank = repo->LoadBankConfig();
  const TAppConfig app = repo->LoadAppConfig();
  ASSERT_EQ(bank.Port, 1);
  // The key is created before the refusal, so the bank save reaches the file write rather than
  // failing at key creation.
  TSecretBox(KeyPath()).Protect("cria a chave antes da recusa");
  ASSERT_TRUE(Refuse()) << "the file system could not be made to refuse the save";

  TAppConfig newApp = app;
  newApp.CleanDays = 99;
  TBankConfig newBank = bank;
  newBank.Port = 4000;
  newBank.Password = "nova-senha";
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0)
        repo->SaveAppConfig(newApp);
      else
        repo->SaveBankConfig(newBank);
      ADD_FAILURE() << "save " << i << " succeeded";
    } catch (const EKpError& e) {
      // Both saves fail with the same message, and it never carries the new password.
      EXPECT_EQ(e.Message(), "Unable to write to " + ConfigPath());
      EXPECT_FALSE(e.Message().contains("nova-senha"));
    }
  }
  Restore();
  EXPECT_EQ(ReadBytes(ConfigPath()), before);
  // No temporary or partial file is left beside Config.ini.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"Config.ini"});
  // Neither the cache nor the mark moved: the loads give the file's values, unread again.
  EXPECT_EQ(repo->LoadAppConfig(), app);
  EXPECT_EQ(repo->LoadBankConfig(), bank);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedSaveTest,
                         ::testing::Values(TRefusal::ReadOnlyFolder, TRefusal::DiskFull),
                         [](const auto& info) {
                           return info.param == TRefusal::ReadOnlyFolder ? "ReadOnlyFolder"
                                                                         : "DiskFull";
                         });

// The key path lies below a regular file, so the key cannot be created. The save must throw before
// it touches Config.ini and never write the password unprotected.
TEST_F(ConfigRepositoryTest, KeyThatCannotBeCreatedStopsTheSaveBeforeTheFile) {
  WriteBytes(ConfigPath(), "[Banco]\nPassword=velha\n");
  WriteBytes(dir.filePath("arquivo"), "x");
  auto repo = NewRepo(dir.filePath("arquivo/password.key"));
  TBankConfig bank = FbDefaults();
  bank.Password = "nunca-em-claro";
  try {
    repo->SaveBankConfig(bank);
    FAIL() << "saved without a key";
  } catch (const EKpError& e) {
    EXPECT_FALSE(e.Message().contains("nunca-em-claro"));
  }
  EXPECT_EQ(ReadBytes(ConfigPath()), QByteArray("[Banco]\nPassword=velha\n"));
}

// Every field of a record follows from k, so a torn record shows.
TAppConfig AppFor(int k) {
  TAppConfig a;
  a.CleanMode = TCleanMode(k % 3);
  a.CleanDays = k;
  a.Add55 = k % 2 == 0;
  a.MinDelaySec = k + 1;
  a.MaxDelaySec = k + 2;
  a.MaxRetries = k + 3;
  return a;
}

// The same scheme keyed on Port, with each text field naming k.
TBankConfig BankFor(int k) {
  TBankConfig b = FbDefaults();
  b.Server = QStringLiteral("host-%1").arg(k);
  b.Port = k;
  b.Database = QStringLiteral("db-%1").arg(k);
  b.UserName = QStringLiteral("user-%1").arg(k);
  b.Password = QStringLiteral("pw-%1").arg(k);
  return b;
}

TEST_F(ConfigRepositoryTest, LoadsOnOneThreadWhileSavingOnAnother) {
  auto repo = NewRepo();
  constexpr int kSaves = 60;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, loads{0};
  std::thread loader([&] {
    while (!done.load()) {
      const TAppConfig a = repo->LoadAppConfig();
      const TBankConfig b = repo->LoadBankConfig();
      // A load must equal either the defaults, before the first save, or the record rebuilt from
      // one of its own fields. Any mixture of two saves counts as torn.
      if (!(a == TAppConfig::Default() || a == AppFor(a.CleanDays))) ++torn;
      if (!(b == FbDefaults() || b == BankFor(b.Port))) ++torn;
      ++loads;
    }
  });
  for (int k = 1; k <= kSaves; ++k) {
    repo->SaveAppConfig(AppFor(k));
    repo->SaveBankConfig(BankFor(k));
  }
  done = true;
  loader.join();
  EXPECT_EQ(torn.load(), 0);
  // At least one load pair ran, so the check was not vacuous.
  EXPECT_GT(loads.load(), 0);
  // After the saves finish, the loads return the last ones.
  EXPECT_EQ(repo->LoadAppConfig(), AppFor(kSaves));
  EXPECT_EQ(repo->LoadBankConfig(), BankFor(kSaves));
}

}  // namespace
