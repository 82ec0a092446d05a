/*
 * Checks the data models. The random delay of TAppConfig must stay inside its bounds and reach
 * both ends. A message's DESTINO must become a WhatsApp address. An attachment needs both a name
 * and bytes. A driver code must fill a bank configuration from its preset. Most checks run over
 * tables of cases, and the address cases are shared with the drop folder's tests.
 */
#include <gtest/gtest.h>

#include <set>

#include "BuildSettings.h"
#include "data/Model.AppConfig.h"
#include "data/Model.BankConfig.h"
#include "data/Model.Message.h"
#include "models/AddressCases.h"

using kptest::AddressCase;
using kptest::kAddressCases;

struct DelayCase {
  int lo, hi, expectLo, expectHi;
};

class DelayAleatorioTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayAleatorioTest, StaysWithinBoundsAndReachesBothEnds) {
  const DelayCase p = GetParam();
  TAppConfig c;
  c.MinDelaySec = p.lo;
  c.MaxDelaySec = p.hi;
  std::set<int> seen;
  // 2000 draws are enough to hit every value of a small range; for 3..10 there are 8 values.
  for (int i = 0; i < 2000; ++i) {
    const int d = c.DelayAleatorio();
    ASSERT_GE(d, p.expectLo);
    ASSERT_LE(d, p.expectHi);
    seen.insert(d);
  }
  // Counting distinct values fails a generator that never reaches one end, even if every draw is
  // in range.
  EXPECT_EQ(int(seen.size()), p.expectHi - p.expectLo + 1);
}

// The expected bounds show the clamping: 0..0 and -4..0 both give 1, and a maximum below the
// minimum (8..2) gives only 8.
INSTANTIATE_TEST_SUITE_P(Bounds, DelayAleatorioTest,
                         ::testing::Values(DelayCase{3, 10, 3, 10}, DelayCase{5, 5, 5, 5},
                                           DelayCase{0, 0, 1, 1}, DelayCase{-4, 0, 1, 1},
                                           DelayCase{8, 2, 8, 8}));

// The same table is used by the drop folder's tests, so both must build identical addresses.
TEST(DestinoFormatado, BuildsTheAddressOfEveryNumberShape) {
  for (const AddressCase& c : kAddressCases) {
    TMessageModel m = TMessageModel::Empty();
    m.Destino = QString::fromUtf8(c.destino);
    EXPECT_EQ(m.DestinoFormatado(c.add55).toStdString(), c.address) << c.name;
  }
}

struct DestinoCase {
  const char* destino;
  bool add55;
  const char* expected;
};

class DestinoFormatadoTest : public ::testing::TestWithParam<DestinoCase> {};

TEST_P(DestinoFormatadoTest, KeepsOnlyAsciiDigits) {
  TMessageModel m = TMessageModel::Empty();
  m.Destino = QString::fromUtf8(GetParam().destino);
  EXPECT_EQ(m.DestinoFormatado(GetParam().add55).toStdString(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(WithoutDigits, DestinoFormatadoTest,
                         ::testing::Values(DestinoCase{"abc", true, "55@c.us"},
                                           DestinoCase{"", true, "55@c.us"},
                                           DestinoCase{"abc", false, "@c.us"},
                                           // Arabic-Indic digits are not digits here.
                                           DestinoCase{"\xd9\xa1\xd9\xa2"
                                                       "7",
                                                       false, "7@c.us"}));

TEST(SomenteDigitos, KeepsAsciiDigitsOnlyWithoutTrimming) {
  EXPECT_EQ(SomenteDigitos(QStringLiteral(" 12a3-4 ")), QStringLiteral("1234"));
  EXPECT_TRUE(SomenteDigitos(QStringLiteral("abc")).isEmpty());
}

// The three steps show that each part is required: a name alone fails, name plus bytes passes, and
// bytes alone fails again.
TEST(TemAnexo, NeedsBothNameAndBytes) {
  TMessageModel m = TMessageModel::Empty();
  m.NomeArquivo = QStringLiteral("a.pdf");
  EXPECT_FALSE(m.TemAnexo());
  m.ArquivoBlob = QByteArray("x");
  EXPECT_TRUE(m.TemAnexo());
  m.NomeArquivo.clear();
  EXPECT_FALSE(m.TemAnexo());
}

struct PresetCase {
  const char* code;
  const char* driver;
  const char* server;
  int port;
  const char* user;
  const char* password;
};

class DefaultForDriverTest : public ::testing::TestWithParam<PresetCase> {};

TEST_P(DefaultForDriverTest, FillsEveryField) {
  const PresetCase p = GetParam();
  const TBankConfig c = TBankConfig::DefaultForDriver(QString::fromLatin1(p.code));
  EXPECT_EQ(c.DriverID.toStdString(), p.driver);
  EXPECT_EQ(c.Server.toStdString(), p.server);
  EXPECT_EQ(c.Port, p.port);
  EXPECT_EQ(c.UserName.toStdString(), p.user);
  EXPECT_EQ(c.Password.toStdString(), p.password);
  EXPECT_TRUE(c.Database.isEmpty());
}

// Codes match in any case ("fb", "Ora") and come back upper-cased. An unknown code such as "xyz"
// is kept upper-cased, like SQLite, with no server, port 0 and no credentials.
INSTANTIATE_TEST_SUITE_P(
    Presets, DefaultForDriverTest,
    ::testing::Values(PresetCase{"fb", "FB", "127.0.0.1", 3050, "sysdba", KP_FB_DEFAULT_PASSWORD},
                      PresetCase{"Ora", "ORA", "127.0.0.1", 1521, "system", ""},
                      PresetCase{"mysql", "MYSQL", "127.0.0.1", 3306, "root", ""},
                      PresetCase{"pg", "PG", "127.0.0.1", 5432, "postgres", ""},
                      PresetCase{"MSSQL", "MSSQL", "127.0.0.1", 1433, "sa", ""},
                      PresetCase{"SQLite", "SQLITE", "", 0, "", ""},
                      PresetCase{"xyz", "XYZ", "", 0, "", ""}));

TEST(UpperAscii, TouchesAsciiLettersOnly) {
  // The 'é' passes through unchanged while the ASCII letters around it are upper-cased.
  EXPECT_EQ(UpperAscii(QString::fromUtf8("m\xc3\xa9sql")), QString::fromUtf8("M\xc3\xa9SQL"));
}
