#include "Ops.Settings.h"

#include "data/Errors.h"
#include "data/IniFile.h"
#include "data/SecretBox.h"

namespace {
const QString kSection = QStringLiteral("Servico");

int NonNegative(const TIniFile& ini, const QString& key, int def) {
  const int v = ini.ReadInteger(kSection, key, def);
  return v < 0 ? def : v;
}
}  // namespace

TOpsSettings LoadOpsSettings(const QString& ConfigPath, const TSecretBox& Box, QString& Problem) {
  Problem.clear();
  TOpsSettings s;
  TIniFile ini;
  try {
    ini = TIniFile::Load(ConfigPath);
  } catch (const std::exception& e) {
    Problem = ExceptionMessage(e);
    return s;
  }
  s.HttpPorta = NonNegative(ini, QStringLiteral("HttpPorta"), 0);
  if (s.HttpPorta > 65535) s.HttpPorta = 0;
  const QString address = ini.ReadString(kSection, QStringLiteral("HttpEndereco"), QString());
  if (!address.isEmpty()) s.HttpEndereco = address;
  s.AlertaComando = ini.ReadString(kSection, QStringLiteral("AlertaComando"), QString());
  s.AlertaTempoLimite = NonNegative(ini, QStringLiteral("AlertaTempoLimite"), s.AlertaTempoLimite);
  s.AlertaSessaoPerdida =
      NonNegative(ini, QStringLiteral("AlertaSessaoPerdida"), s.AlertaSessaoPerdida);
  s.AlertaFonteIndisponivel =
      NonNegative(ini, QStringLiteral("AlertaFonteIndisponivel"), s.AlertaFonteIndisponivel);

  const QString stored = ini.ReadString(kSection, QStringLiteral("HttpToken"), QString());
  if (stored.isEmpty()) return s;
  if (TSecretBox::IsProtected(stored)) {
    if (const auto plain = Box.Unprotect(stored))
      s.HttpToken = *plain;
    else {
      s.HttpTokenIlegivel = true;
      Problem = QStringLiteral(
          "HttpToken de [Servico] em Config.ini não pôde ser aberto (chave "
          "diferente ou valor danificado); grave o token de novo.");
    }
    return s;
  }
  s.HttpToken = stored;
  // Written in clear by the operator: from now on only its protected form stays on disk.
  try {
    ini.WriteString(kSection, QStringLiteral("HttpToken"), Box.Protect(stored));
    ini.Save(ConfigPath);
  } catch (const std::exception& e) {
    Problem =
        QStringLiteral("HttpToken continua sem proteção em Config.ini: ") + ExceptionMessage(e);
  }
  return s;
}
