// [Instancia] (and [Config] PausaMs) as Config.ini holds them: a value out of range never
// becomes a lease of zero or a negative limit.
#include <gtest/gtest.h>

#include "data/IniFile.h"
#include "data/Model.InstanceConfig.h"

namespace {

struct TSettingsCase {
  const char* Name;
  // Config.ini as raw bytes. Section and key names may differ in case from the usual ones, as
  // "[instancia]" and "nome" in "all_set" do, and the name loses its outer spaces.
  const char* Ini;
  TInstanceConfig Expected;
};
// Lets gtest report a failing case by its Name rather than by dumping the struct.
void PrintTo(const TSettingsCase& c, std::ostream* os) { *os << c.Name; }

// Builds the expected value in the order of the aggregate's fields: name, ReservaSegundos,
// IncertoSegundos, LimiteDiario, PausaMs, as "all_set" shows with 60, 3600, 500 and 25.
TInstanceConfig Config(const char* Nome, int Reserva, int Incerto, int Limite, int Pausa) {
  return {QString::fromUtf8(Nome), Reserva, Incerto, Limite, Pausa};
}

class InstanceSettings : public ::testing::TestWithParam<TSettingsCase> {};

TEST_P(InstanceSettings, AreReadWithTheirDefaults) {
  EXPECT_EQ(TInstanceConfig::FromIni(TIniFile::FromBytes(GetParam().Ini)), GetParam().Expected);
}

// The defaults 300, 86400, 0 and 0 stand for an absent, non-numeric, zero or negative value alike.
// "long_name" keeps only the first 60 characters of the name.
INSTANTIATE_TEST_SUITE_P(
    Sharing, InstanceSettings,
    ::testing::Values(
        TSettingsCase{"absent", "[Banco]\nDriverID=PG\n", Config("", 300, 86400, 0, 0)},
        TSettingsCase{"all_set",
                      "[instancia]\nnome= loja 1 \nReservaSegundos=60\nIncertoSegundos=3600\n"
                      "LimiteDiario=500\n[Config]\nPausaMs=25\n",
                      Config("loja 1", 60, 3600, 500, 25)},
        TSettingsCase{"out_of_range",
                      "[Instancia]\nNome=x\nReservaSegundos=0\nIncertoSegundos=-5\n"
                      "LimiteDiario=-1\n[Config]\nPausaMs=-100\n",
                      Config("x", 300, 86400, 0, 0)},
        TSettingsCase{"not_numbers", "[Instancia]\nNome=x\nReservaSegundos=muito\nLimiteDiario=\n",
                      Config("x", 300, 86400, 0, 0)},
        TSettingsCase{"blank_name", "[Instancia]\nNome=   \n", Config("", 300, 86400, 0, 0)},
        TSettingsCase{"long_name",
                      "[Instancia]\nNome=0123456789012345678901234567890123456789012345678901234567"
                      "89-cortado\n",
                      Config("012345678901234567890123456789012345678901234567890123456789", 300,
                             86400, 0, 0)}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
