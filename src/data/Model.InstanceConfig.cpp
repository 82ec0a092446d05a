/*
 * Reads the [Instancia] keys and [Config] PausaMs into a TInstanceConfig, each integer through the
 * settings table's range rules. Load turns any EKpError raised while opening the file into all
 * defaults.
 */
#include "Model.InstanceConfig.h"

#include "Errors.h"
#include "IniFile.h"
#include "Model.Settings.h"

TInstanceConfig TInstanceConfig::FromIni(const TIniFile& Ini) {
  TInstanceConfig c;
  c.Nome = ReadSetting(Ini, sInstanciaNome).trimmed().left(60);
  c.ReservaSegundos = ReadSettingInt(Ini, sInstanciaReservaSegundos);
  c.IncertoSegundos = ReadSettingInt(Ini, sInstanciaIncertoSegundos);
  c.LimiteDiario = ReadSettingInt(Ini, sInstanciaLimiteDiario);
  c.PausaMs = ReadSettingInt(Ini, sConfigPausaMs);
  return c;
}

TInstanceConfig TInstanceConfig::Load(const QString& ConfigPath) {
  try {
    return FromIni(TIniFile::Load(ConfigPath));
  } catch (const EKpError&) {
    return {};
  }
}
