// The one table of Config.ini keys: its rows, its reading rules, and its agreement with the
// records whose defaults the rest of the program uses.

#include <gtest/gtest.h>

#include <QSet>

#include "data/IniFile.h"
#include "data/Model.Settings.h"

namespace {

TIniFile Ini(const char* Text) { return TIniFile::FromBytes(QByteArray(Text)); }

// Code names a key by its id: a row out of place would read another key.
TEST(SettingsTable, EachIdNamesItsOwnRowAndEveryKeyIsNamedOnce) {
  QSet<QString> seen;
  for (int i = 0; i < kSettingCount; ++i) {
    const TSettingKey& k = SettingKey(TSettingId(i));
    EXPECT_EQ(int(k.Id), i) << k.Key;
    const QString name = QString::fromLatin1(k.Section).toLower() + QLatin1Char('/') +
                         QString::fromLatin1(k.Key).toLower();
    EXPECT_FALSE(seen.contains(name)) << name.toStdString();
    seen << name;
    if (k.Type == TSettingType::Integer || k.Type == TSettingType::Boolean) {
      bool ok = false;
      QByteArray(k.Default).toInt(&ok);
      EXPECT_TRUE(ok) << k.Key << " default " << k.Default;
    }
  }
  EXPECT_EQ(SettingKeys().size(), size_t(kSettingCount));
}

struct TIntCase {
  const char* Name;
  const char* Text;
  TSettingId Id;
  int32_t Expected;
};

class SettingsIntegers : public ::testing::TestWithParam<TIntCase> {};

TEST_P(SettingsIntegers, FollowTheRangeOfTheirRow) {
  EXPECT_EQ(ReadSettingInt(Ini(GetParam().Text), GetParam().Id), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SettingsIntegers,
    ::testing::Values(
        TIntCase{"absent", "", sBancoPort, 3050},
        TIntCase{"not_a_number", "[Banco]\nPort=abc\n", sBancoPort, 3050},
        TIntCase{"hexadecimal", "[Banco]\nPort=0x10\n", sBancoPort, 16},
        TIntCase{"unchecked_mode", "[Config]\nCleanMode=7\n", sConfigCleanMode, 7},
        TIntCase{"below_one_is_default", "[Banco]\nTimeoutSec=0\n", sBancoTimeoutSec, 30},
        TIntCase{"in_range", "[Banco]\nTimeoutSec=5\n", sBancoTimeoutSec, 5},
        TIntCase{"port_above_range", "[Servico]\nHttpPorta=70000\n", sServicoHttpPorta, 0},
        TIntCase{"negative_is_default", "[Servico]\nAtrasoLoginMs=-1\n", sServicoAtrasoLoginMs,
                 3000},
        TIntCase{"clamped_high", "[WhatsApp]\nSandboxLeitura=5000\n", sWhatsAppSandboxLeitura,
                 3600},
        TIntCase{"clamped_low", "[WhatsApp]\nSandboxLeitura=-3\n", sWhatsAppSandboxLeitura, 0},
        TIntCase{"negative_limit_is_none", "[Instancia]\nLimiteDiario=-5\n",
                 sInstanciaLimiteDiario, 0},
        TIntCase{"key_case_ignored", "[banco]\nport=1234\n", sBancoPort, 1234}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(SettingsTable, BooleansAndTextsFollowTheFileRules) {
  EXPECT_TRUE(ReadSettingBool(Ini(""), sConfigAdd55));
  EXPECT_FALSE(ReadSettingBool(Ini("[Config]\nAdd55=0\n"), sConfigAdd55));
  EXPECT_TRUE(ReadSettingBool(Ini("[Config]\nAdd55=yes\n"), sConfigAdd55));  // not a number
  EXPECT_EQ(ReadSetting(Ini(""), sBancoServer), "127.0.0.1");
  // Present and empty stays empty.
  EXPECT_EQ(ReadSetting(Ini("[Banco]\nServer=\n"), sBancoServer), "");
}

// The records keep defaults of their own (a TAppConfig{} in a test, the dialog's fields):
// they must be the table's, or a missing key would mean two things.
TEST(SettingsTable, DefaultsAreThoseOfTheRecords) {
  const TSettings d = SettingsFromIni(TIniFile());
  EXPECT_EQ(d.App, TAppConfig::Default());
  EXPECT_EQ(d.App, TAppConfig{});
  EXPECT_EQ(d.Bank, TBankConfig::DefaultForDriver(QStringLiteral("FB")));
  EXPECT_EQ(d.Instance, TInstanceConfig{});
  EXPECT_EQ(d.Policy, TSendPolicy{});
  EXPECT_EQ(d.Replies, TRepliesSettings{});
  EXPECT_EQ(d.TimeoutSec, 30);
  EXPECT_EQ(d.AnexoMaxBytes, qint64(2048) * 1024 * 1024);
}

TEST(SettingsTable, OneReadFillsEverySection) {
  const TSettings s = SettingsFromIni(
      Ini("[Banco]\nDriverID=PG\nTimeoutSec=9\n[Config]\nMaxRetries=5\nHorarioInicio=08:00\n"
          "HorarioFim=18:00\n[Instancia]\nNome= loja1 \n[Respostas]\nGuardar=1\nMidiaMaxKB=1\n"
          "[WhatsApp]\nAnexoMaxMB=1\n"));
  EXPECT_EQ(s.Bank.DriverID, "PG");
  EXPECT_EQ(s.TimeoutSec, 9);
  EXPECT_EQ(s.App.MaxRetries, 5);
  EXPECT_TRUE(s.Policy.TemJanela());
  EXPECT_EQ(s.Instance.Nome, "loja1");
  EXPECT_TRUE(s.Replies.Guardar);
  EXPECT_EQ(s.Replies.MidiaMaxBytes, 1024);
  EXPECT_EQ(s.AnexoMaxBytes, 1024 * 1024);
}

}  // namespace
