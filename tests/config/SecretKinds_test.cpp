// The protected password and token of Config.ini as each system writes them: libsodium and
// its key file on Linux, DPAPI for the machine on Windows. A value of the other system's
// kind is refused with a message that says so, never read as garbage or as the password.
// Runs on both (under Wine for Windows).
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "data/Repository.Config.h"
#include "data/SecretBox.h"
#include "ops/Ops.Settings.h"
#include "support/Files.h"

namespace {

// Written by the Linux build (libsodium, a key file that no Windows machine has).
const char kFromLinux[] =
    "kpenc1:ZYL5YiCqN6X36biLxVFYlLdN3+IMtWXk+D9FdRdpKNnSIYyAOOwkXiW+j35o6wQzGFS8+up3";
// Written by the Windows build under Wine (CryptProtectData, CRYPTPROTECT_LOCAL_MACHINE):
// the service protecting "senha-do-windows" typed in clear in [Banco].
const char kFromWindows[] =
    "kpdpapi1:AQAAAFdpbmUgQ3J5cHQzMiBvawABAAAAV2luZSBDcnlwdDMyIG9rAAAAAAAYAAAASwByAG8AUABhAHIAdgBv"
    "AGwAdABhAAAAA2YAAKgAAAAQAAAAV2luZSBDcnlwdDMyIG9rAAAAAAAEgAAAoAAAABAAAADQkup8mCIlVY+JViWZxYe1"
    "GAAAADCRCmkf9szTQdWjqxdjTtwS/aYGZYqbPRQAAADg9B8SfgoiK3hp/sCMpqxdNGxYwQ==";

#ifdef Q_OS_WIN
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

class SecretKinds : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  QString KeyPath() const { return tmp.filePath(QStringLiteral("chave/password.key")); }
  QString ConfigPath() const { return tmp.filePath(QStringLiteral("Config.ini")); }
  void WriteConfig(const QByteArray& Text) { kptest::WriteBytes(ConfigPath(), Text); }
  QByteArray ReadConfig() const { return kptest::ReadBytes(ConfigPath()); }
};

TEST_F(SecretKinds, ThisSystemsKindRoundTripsAndNeedsNoKeyFileOnWindows) {
  const TSecretBox box(KeyPath());
  EXPECT_EQ(TSecretBox::Marker(), kWindows ? QStringLiteral("kpdpapi1:") : QStringLiteral("kpenc1:"));
  for (const QString& plain : {QStringLiteral("quiverbud"), QStringLiteral("sênha çã € 😀 = ; [x]"),
                              QString(300, QLatin1Char('z')), QString()}) {
    const QString stored = box.Protect(plain);
    EXPECT_TRUE(stored.startsWith(TSecretBox::Marker())) << stored.toStdString();
    EXPECT_TRUE(TSecretBox::IsProtected(stored));
    EXPECT_FALSE(plain.size() > 3 && stored.contains(plain));
    EXPECT_EQ(box.Unprotect(stored), std::optional<QString>(plain)) << plain.toStdString();
    EXPECT_TRUE(box.Unopenable(stored).isEmpty());
    // Random each time: the same password never gives the same text twice.
    EXPECT_NE(box.Protect(plain), stored);
  }
  // DPAPI keeps its keys itself: nothing is written beside Config.ini or in the profile.
  EXPECT_EQ(QFile::exists(KeyPath()), !kWindows);
}

TEST_F(SecretKinds, DamagedValueOfThisKindDoesNotOpen) {
  const TSecretBox box(KeyPath());
  const QString good = box.Protect(QStringLiteral("quiverbud"));
  // A character changed in the middle and in the authentication at the end.
  for (const qsizetype at : {TSecretBox::Marker().size() + 30, good.size() - 6}) {
    QString stored = good;
    stored[at] = stored[at] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    EXPECT_EQ(box.Unprotect(stored), std::nullopt) << at;
  }
  EXPECT_EQ(box.Unprotect(TSecretBox::Marker() + QStringLiteral("@@nao-e-base64@@")), std::nullopt);
  EXPECT_EQ(box.Unprotect(TSecretBox::Marker()), std::nullopt);
}

// The other system's value, in each place a secret is kept: never opened, never taken as
// plain, and the operator told why.
TEST_F(SecretKinds, OtherSystemsValueIsRefusedWithItsReason) {
  const QString foreign = QString::fromLatin1(kWindows ? kFromLinux : kFromWindows);
  const QString reason = kWindows
                             ? QStringLiteral("valor protegido no Linux, com a chave de proteção "
                                              "que fica naquele computador")
                             : QStringLiteral("valor protegido pelo Windows (DPAPI), que só o "
                                              "Windows abre");
  const TSecretBox box(KeyPath());
  EXPECT_TRUE(TSecretBox::IsProtected(foreign));
  EXPECT_EQ(box.Unprotect(foreign), std::nullopt);
  EXPECT_EQ(box.Unopenable(foreign), reason);

  // [Banco] Password.
  WriteConfig("[Banco]\r\nDriverID=PG\r\nPassword=" + foreign.toLatin1() + "\r\n");
  TConfigRepository repo(ConfigPath(), KeyPath());
  QStringList logs;
  repo.OnLog = [&logs](const QString& Msg, bool IsError) {
    if (IsError) logs << Msg;
  };
  EXPECT_TRUE(repo.LoadBankConfig().Password.isEmpty());
  ASSERT_EQ(logs.size(), 1);
  EXPECT_EQ(logs[0], QStringLiteral("A senha protegida do Config.ini não pôde ser aberta (%1); "
                                    "informe a senha novamente na configuração.")
                         .arg(reason));
  // Left as it was: the operator may still take the file back to the system that wrote it.
  EXPECT_TRUE(ReadConfig().contains(foreign.toLatin1()));
  EXPECT_EQ(ProtectBankPassword(ConfigPath(), box), QString());
  EXPECT_TRUE(ReadConfig().contains(foreign.toLatin1()));

  // [Servico] HttpToken.
  WriteConfig("[Servico]\r\nHttpPorta=8470\r\nHttpToken=" + foreign.toLatin1() + "\r\n");
  QString problem;
  const TOpsSettings ops = LoadOpsSettings(ConfigPath(), box, problem);
  EXPECT_TRUE(ops.HttpTokenIlegivel);
  EXPECT_TRUE(ops.HttpToken.isEmpty());
  EXPECT_EQ(problem, QStringLiteral("HttpToken de [Servico] em Config.ini não pôde ser aberto "
                                    "(%1); grave o token de novo.")
                         .arg(reason));
}

// A password written in clear by hand is taken as it is and then kept only in this system's
// protected form, which the repository opens again.
TEST_F(SecretKinds, PasswordWrittenInClearIsStoredInThisSystemsKind) {
  WriteConfig("[Banco]\r\nDriverID=PG\r\nPassword=senha clara\r\n");
  const TSecretBox box(KeyPath());
  EXPECT_EQ(ProtectBankPassword(ConfigPath(), box), QString());
  const QByteArray file = ReadConfig();
  EXPECT_FALSE(file.contains("senha clara"));
  EXPECT_TRUE(file.contains("Password=" + TSecretBox::Marker().toLatin1())) << file.toStdString();
  TConfigRepository repo(ConfigPath(), KeyPath());
  EXPECT_EQ(repo.LoadBankConfig().Password, QStringLiteral("senha clara"));
}

}  // namespace
