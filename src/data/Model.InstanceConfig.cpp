#include "Model.InstanceConfig.h"

#include "Errors.h"
#include "IniFile.h"

namespace {
const QString kInstancia = QStringLiteral("Instancia");
}  // namespace

TInstanceConfig TInstanceConfig::FromIni(const TIniFile& Ini) {
  const TInstanceConfig def;
  TInstanceConfig c;
  c.Nome = Ini.ReadString(kInstancia, QStringLiteral("Nome"), QString()).trimmed().left(60);
  const auto positive = [&](const QString& section, const char* key, int32_t fallback) {
    const int32_t v = Ini.ReadInteger(section, QString::fromLatin1(key), fallback);
    return v >= 1 ? v : fallback;
  };
  c.ReservaSegundos = positive(kInstancia, "ReservaSegundos", def.ReservaSegundos);
  c.IncertoSegundos = positive(kInstancia, "IncertoSegundos", def.IncertoSegundos);
  const int32_t limite = Ini.ReadInteger(kInstancia, QStringLiteral("LimiteDiario"), 0);
  c.LimiteDiario = limite > 0 ? limite : 0;
  const int32_t pausa = Ini.ReadInteger(QStringLiteral("Config"), QStringLiteral("PausaMs"), 0);
  c.PausaMs = pausa > 0 ? pausa : 0;
  return c;
}

TInstanceConfig TInstanceConfig::Load(const QString& ConfigPath) {
  try {
    return FromIni(TIniFile::Load(ConfigPath));
  } catch (const EKpError&) {
    return {};
  }
}
