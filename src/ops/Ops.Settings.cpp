#include "Ops.Settings.h"

#include <sodium.h>

#include <algorithm>

#include "data/Errors.h"
#include "data/IniFile.h"
#include "data/SecretBox.h"

namespace {
const QString kSection = QStringLiteral("Servico");

int NonNegative(const TIniFile& ini, const QString& key, int def) {
  const int v = ini.ReadInteger(kSection, key, def);
  return v < 0 ? def : v;
}

// 32 random bytes in the URL alphabet: the token goes into the address of the QR page.
QString NewToken() {
  if (sodium_init() < 0) qFatal("libsodium could not start");
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  const QByteArray raw(reinterpret_cast<const char*>(bytes), sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return QString::fromLatin1(
      raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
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

  s.AtrasoLoginMs = NonNegative(ini, QStringLiteral("AtrasoLoginMs"), s.AtrasoLoginMs);
  // A timer of 0 would run the cycle back to back.
  s.IntervaloEnvioMs =
      std::max(100, NonNegative(ini, QStringLiteral("IntervaloEnvioMs"), s.IntervaloEnvioMs));
  s.IntervaloSondagemMs =
      std::max(100, NonNegative(ini, QStringLiteral("IntervaloSondagemMs"), s.IntervaloSondagemMs));

  for (const QString& host :
       ini.ReadString(kSection, QStringLiteral("HttpHosts"), QString()).split(QLatin1Char(',')))
    if (!host.trimmed().isEmpty()) s.HttpHosts << host.trimmed().toLower();

  const QString stored = ini.ReadString(kSection, QStringLiteral("HttpToken"), QString());
  const QString kGerado = QStringLiteral("HttpTokenGerado");
  if (stored.isEmpty() && s.HttpPorta == 0) return s;
  if (TSecretBox::IsProtected(stored)) {
    if (const auto plain = Box.Unprotect(stored)) {
      s.HttpToken = *plain;
      s.HttpTokenGerado = ini.ReadBool(kSection, kGerado, false);
    } else {
      s.HttpTokenIlegivel = true;
      const QString foreign = Box.Unopenable(stored);
      Problem = QStringLiteral("HttpToken de [Servico] em Config.ini não pôde ser aberto (%1); "
                               "grave o token de novo.")
                    .arg(foreign.isEmpty() ? QStringLiteral("chave diferente ou valor danificado")
                                           : foreign);
    }
    return s;
  }
  // Written in clear by the operator, or made here: from now on only its protected form
  // stays on disk.
  s.HttpTokenGerado = stored.isEmpty();
  s.HttpToken = s.HttpTokenGerado ? NewToken() : stored;
  try {
    ini.WriteString(kSection, QStringLiteral("HttpToken"), Box.Protect(s.HttpToken));
    if (s.HttpTokenGerado || !ini.ReadString(kSection, kGerado, QString()).isEmpty())
      ini.WriteBool(kSection, kGerado, s.HttpTokenGerado);
    ini.Save(ConfigPath);
  } catch (const std::exception& e) {
    Problem =
        (s.HttpTokenGerado ? QStringLiteral("O token do endpoint HTTP não pôde ser gravado "
                                            "em Config.ini (vale só até o serviço parar): ")
                           : QStringLiteral("HttpToken continua sem proteção em Config.ini: ")) +
        ExceptionMessage(e);
  }
  return s;
}

QString ProtectBankPassword(const QString& ConfigPath, const TSecretBox& Box) {
  const QString kBanco = QStringLiteral("Banco");
  const QString kPassword = QStringLiteral("Password");
  try {
    TIniFile ini = TIniFile::Load(ConfigPath);
    const QString stored = ini.ReadString(kBanco, kPassword, QString());
    if (stored.isEmpty() || TSecretBox::IsProtected(stored)) return {};
    ini.WriteString(kBanco, kPassword, Box.Protect(stored));
    ini.Save(ConfigPath);
  } catch (const std::exception& e) {
    return QStringLiteral("Password de [Banco] continua sem proteção em Config.ini: ") +
           ExceptionMessage(e);
  }
  return {};
}
