// Where the key that opens Config.ini's secrets lives: one place per application folder,
// beside it, whatever the environment of the start (the unit sets XDG_CONFIG_HOME, a start
// by hand with runuser does not). Keys that older versions left where the environment put
// them keep opening what they protected.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "data/Errors.h"
#include "data/Repository.Config.h"
#include "data/Repository.Database.h"
#include "data/SecretBox.h"
#include "support/Files.h"

// Windows protects with DPAPI and keeps no key file of its own.
#ifndef Q_OS_WIN
namespace {

// Sets the variables for the scope of one start and puts the old values back.
class TEnvironment {
 public:
  TEnvironment(const QByteArray& Home, const QByteArray& ConfigHome) {
    Set("HOME", Home);
    Set("XDG_CONFIG_HOME", ConfigHome);
  }
  ~TEnvironment() {
    for (const auto& [name, value] : FSaved)
      value.isNull() ? qunsetenv(name.constData()) : qputenv(name.constData(), value);
  }

 private:
  void Set(const QByteArray& Name, const QByteArray& Value) {
    FSaved.emplace_back(Name, qEnvironmentVariableIsSet(Name.constData()) ? qgetenv(Name.constData())
                                                                          : QByteArray());
    Value.isNull() ? qunsetenv(Name.constData()) : qputenv(Name.constData(), Value);
  }
  std::vector<std::pair<QByteArray, QByteArray>> FSaved;
};

class KeyPlace : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  // The application folder inside the temporary folder, so that its neighbour is too.
  QString App() const { return tmp.filePath(QStringLiteral("kroparvolta")) + QLatin1Char('/'); }
  QString Beside() const { return tmp.filePath(QStringLiteral("kroparvolta-chave/password.key")); }
  QByteArray Path(const char* Name) const { return tmp.filePath(QLatin1String(Name)).toUtf8(); }
  void SetUp() override { ASSERT_TRUE(QDir().mkpath(App())); }
};

TEST(KeyFileForFolder, IsBesideTheFolderHoweverItIsWritten) {
  const QString want = QStringLiteral("/var/lib/kroparvolta-chave/password.key");
  for (const char* folder : {"/var/lib/kroparvolta", "/var/lib/kroparvolta/",
                             "/var/lib/kroparvolta/.", "/var/lib//kroparvolta/../kroparvolta"})
    EXPECT_EQ(TSecretBox::KeyFileForFolder(QString::fromLatin1(folder)), want) << folder;
}

// The starts the package's documentation names, each with its own environment: each finds the
// key of the folder, and what one protected the other opens, in either order.
TEST_F(KeyPlace, EveryStartOfTheFolderUsesTheSameKey) {
  struct TStart {
    const char* name;
    QByteArray home, configHome;
  };
  const std::vector<TStart> starts = {
      {"unit", App().toUtf8(), Path("unidade-xdg")},
      {"runuser", App().toUtf8(), QByteArray()},
      {"another HOME", Path("outra-casa"), Path("outro-xdg")},
  };
  for (size_t first = 0; first < starts.size(); ++first) {
    for (size_t second = 0; second < starts.size(); ++second) {
      SCOPED_TRACE(std::string(starts[first].name) + " then " + starts[second].name);
      QFile::remove(Beside());
      QString stored;
      {
        TEnvironment env(starts[first].home, starts[first].configHome);
        const TSecretBox box = TSecretBox::ForFolder(App());
        EXPECT_EQ(box.KeyFilePath(), Beside());
        stored = box.Protect(QStringLiteral("s3nha do banco"));
      }
      TEnvironment env(starts[second].home, starts[second].configHome);
      EXPECT_EQ(TSecretBox::ForFolder(App()).Unprotect(stored),
                std::optional<QString>(QStringLiteral("s3nha do banco")));
    }
  }
  // Nothing was written inside the application folder nor where the environment pointed.
  EXPECT_EQ(QDir(App()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList());
  for (const char* place : {"unidade-xdg", "outra-casa", "outro-xdg"})
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath(QLatin1String(place)))) << place;
}

// A key an older version made where the environment of its start pointed: what it protected
// opens, and the key is copied beside the folder (the old file stays), so that what is
// protected from now on uses the same key.
TEST_F(KeyPlace, KeyOfAnEarlierPlaceKeepsOpeningAndMovesBeside) {
  struct TCase {
    const char* name;
    QString oldKey;
  };
  const std::vector<TCase> cases = {
      {"the unit's XDG_CONFIG_HOME", tmp.filePath(QStringLiteral("kroparvolta-chave/kroparvolta/password.key"))},
      {"~/.config of a start by hand", App() + QStringLiteral(".config/kroparvolta/password.key")},
      {"XDG_CONFIG_HOME of this start", tmp.filePath(QStringLiteral("xdg/kroparvolta/password.key"))},
  };
  TEnvironment env(App().toUtf8(), Path("xdg"));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(Beside());
    const QString stored = TSecretBox(c.oldKey).Protect(QStringLiteral("token antigo"));
    const QByteArray oldBytes = kptest::ReadBytes(c.oldKey);
    ASSERT_EQ(oldBytes.size(), 32);

    const TSecretBox box = TSecretBox::ForFolder(App());
    EXPECT_EQ(box.Unprotect(stored), std::optional<QString>(QStringLiteral("token antigo")));
    EXPECT_EQ(kptest::ReadBytes(Beside()), oldBytes);
    EXPECT_EQ(kptest::ReadBytes(c.oldKey), oldBytes);
    // Without the earlier places the key beside the folder opens it alone.
    EXPECT_EQ(TSecretBox(Beside()).Unprotect(stored),
              std::optional<QString>(QStringLiteral("token antigo")));
    QFile::remove(c.oldKey);
  }

  // A first protection adopts the earlier key instead of making a new one.
  QFile::remove(Beside());
  const QString unitKey = cases[0].oldKey;
  const QString old = TSecretBox(unitKey).Protect(QStringLiteral("senha antiga"));
  const QString fresh = TSecretBox::ForFolder(App()).Protect(QStringLiteral("senha nova"));
  EXPECT_EQ(kptest::ReadBytes(Beside()), kptest::ReadBytes(unitKey));
  EXPECT_EQ(TSecretBox(unitKey).Unprotect(fresh), std::optional<QString>(QStringLiteral("senha nova")));
  EXPECT_EQ(TSecretBox(Beside()).Unprotect(old), std::optional<QString>(QStringLiteral("senha antiga")));
}

// The installs that ran both ways before made two keys: the token under one, the password
// under the other. Both go on opening.
TEST_F(KeyPlace, TwoEarlierKeysEachOpenWhatTheyProtected) {
  TEnvironment env(App().toUtf8(), Path("kroparvolta-chave"));
  const QString unitKey = tmp.filePath(QStringLiteral("kroparvolta-chave/kroparvolta/password.key"));
  const QString handKey = App() + QStringLiteral(".config/kroparvolta/password.key");
  const QString token = TSecretBox(unitKey).Protect(QStringLiteral("o token"));
  const QString password = TSecretBox(handKey).Protect(QStringLiteral("a senha"));
  ASSERT_NE(kptest::ReadBytes(unitKey), kptest::ReadBytes(handKey));

  const TSecretBox box = TSecretBox::ForFolder(App());
  EXPECT_EQ(box.Unprotect(password), std::optional<QString>(QStringLiteral("a senha")));
  EXPECT_EQ(box.Unprotect(token), std::optional<QString>(QStringLiteral("o token")));
  EXPECT_EQ(box.Unprotect(password), std::optional<QString>(QStringLiteral("a senha")));
}

// A password protected with a key that is not there: the connect says so and names the key,
// instead of trying the server without a password ("fe_sendauth: no password supplied").
TEST_F(KeyPlace, UnopenedPasswordIsNamedWhereItIsUsed) {
  const QString stored = TSecretBox(tmp.filePath(QStringLiteral("perdida/password.key")))
                             .Protect(QStringLiteral("senha"));
  kptest::WriteBytes(App() + QStringLiteral("Config.ini"),
                     "[Banco]\nDriverID=PG\nServer=127.0.0.1\nPort=1\nDatabase=banco\n"
                     "User_Name=kroparvolta\nPassword=" +
                         stored.toUtf8() + "\n");
  TConfigRepository config(App() + QStringLiteral("Config.ini"));
  QStringList logged;
  config.OnLog = [&logged](const QString& Msg, bool) { logged << Msg; };
  const TBankConfig bank = config.LoadBankConfig();
  EXPECT_TRUE(bank.Password.isEmpty());
  ASSERT_EQ(logged.size(), 1);
  EXPECT_TRUE(logged[0].contains(QStringLiteral("não pôde ser aberta"))) << logged[0].toStdString();
  EXPECT_TRUE(logged[0].contains(QDir::toNativeSeparators(Beside()))) << logged[0].toStdString();

  TDatabaseConnection db;
  try {
    db.Connect(bank);
    ADD_FAILURE() << "connected without the password";
  } catch (const std::exception& e) {
    EXPECT_EQ(ExceptionMessage(e), logged[0]);
  }
  // A SQLite file has no password: the same line does not stop it.
  TBankConfig sqlite = bank;
  sqlite.DriverID = QStringLiteral("SQLITE");
  sqlite.Database = App() + QStringLiteral("integracao.db");
  kptest::WriteBytes(sqlite.Database, QByteArray());
  EXPECT_NO_THROW(db.Connect(sqlite));
}

}  // namespace
#endif
