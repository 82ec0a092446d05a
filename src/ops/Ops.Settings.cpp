/*
 * Reads the [Servico] section of Config.ini into TOpsSettings, and rewrites secrets in the file so
 * that only their protected form stays on disk. Each function loads the file anew, changes what it
 * needs through the settings table's readers and writers, and saves the whole file. Failures come
 * back as message text instead of exceptions. LoadOpsSettings may create and store a random HTTP
 * token, while ProtectBankPassword and SaveDispatchPaused each touch one key.
 */
#include "Ops.Settings.h"

#include <sodium.h>

#include <algorithm>

#include "data/Errors.h"
#include "data/IniFile.h"
#include "data/Model.Settings.h"
#include "data/SecretBox.h"

namespace {

// 32 random bytes in the URL alphabet: the token goes into the address of the QR page.
QString NewToken() {
  // A negative result means libsodium has no random source, so the service stops instead of making
  // a weak token.
  if (sodium_init() < 0) qFatal("libsodium could not start");
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  const QByteArray raw(reinterpret_cast<const char*>(bytes), sizeof bytes);
  // Only the stack copy is wiped; the bytes live on in raw and in the returned string. The 32
  // bytes give 43 characters once the padding is dropped.
  sodium_memzero(bytes, sizeof bytes);
  return QString::fromLatin1(
      raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}
}  // namespace

TOpsSettings LoadOpsSettings(const QString& ConfigPath, const TSecretBox& Box, QString& Problem) {
  Problem.clear();
  TOpsSettings s;
  TIniFile ini;
  // When the file cannot be read, every field keeps its default, Problem is set and nothing is
  // written.
  try {
    ini = TIniFile::Load(ConfigPath);
  } catch (const std::exception& e) {
    Problem = ExceptionMessage(e);
    return s;
  }
  s.HttpPorta = ReadSettingInt(ini, sServicoHttpPorta);
  const QString address = ReadSetting(ini, sServicoHttpEndereco);
  // An empty address keeps the default instead of replacing it with nothing.
  if (!address.isEmpty()) s.HttpEndereco = address;
  s.AlertaComando = ReadSetting(ini, sServicoAlertaComando);
  s.AlertaTempoLimite = ReadSettingInt(ini, sServicoAlertaTempoLimite);
  s.AlertaSessaoPerdida = ReadSettingInt(ini, sServicoAlertaSessaoPerdida);
  s.AlertaFonteIndisponivel = ReadSettingInt(ini, sServicoAlertaFonteIndisponivel);

  s.AtrasoLoginMs = ReadSettingInt(ini, sServicoAtrasoLoginMs);
  // A timer of 0 would run the cycle back to back.
  s.IntervaloEnvioMs = std::max(100, ReadSettingInt(ini, sServicoIntervaloEnvioMs));
  s.IntervaloSondagemMs = std::max(100, ReadSettingInt(ini, sServicoIntervaloSondagemMs));
  s.EnvioPausado = ReadSettingBool(ini, sServicoEnvioPausado);

  // A comma list such as " Api.Local, ,x " gives "api.local" and "x"; blank entries are dropped.
  for (const QString& host : ReadSetting(ini, sServicoHttpHosts).split(QLatin1Char(',')))
    if (!host.trimmed().isEmpty()) s.HttpHosts << host.trimmed().toLower();

  const QString stored = ReadSetting(ini, sServicoHttpToken);
  // With no stored token and no port the endpoint is off, so no token is made and the file is left
  // untouched.
  if (stored.isEmpty() && s.HttpPorta == 0) return s;
  // A protected token is never rewritten: it is either opened or reported, and the function
  // returns in both cases.
  if (TSecretBox::IsProtected(stored)) {
    if (const auto plain = Box.Unprotect(stored)) {
      s.HttpToken = *plain;
      s.HttpTokenGerado = ReadSettingBool(ini, sServicoHttpTokenGerado);
    } else {
      // HttpToken stays empty, and the message carries only Box's reason, not the stored text.
      s.HttpTokenIlegivel = true;
      Problem = QStringLiteral("HttpToken de [Servico] em Config.ini não pôde ser aberto (%1); "
                               "grave o token de novo.")
                    .arg(Box.NotOpened(stored));
    }
    return s;
  }
  // Written in clear by the operator, or made here: from now on only its protected form
  // stays on disk.
  s.HttpTokenGerado = stored.isEmpty();
  s.HttpToken = s.HttpTokenGerado ? NewToken() : stored;
  try {
    WriteSetting(ini, sServicoHttpToken, Box.Protect(s.HttpToken));
    // The flag is written when the token was made here. It is set to false when the key is already
    // in the file, so a hand-written token clears a flag left by an earlier generated one.
    // Otherwise the key is not added.
    if (s.HttpTokenGerado || !ini.ReadString(SettingSection(sServicoHttpTokenGerado),
                                             SettingName(sServicoHttpTokenGerado), QString())
                                  .isEmpty())
      WriteSettingBool(ini, sServicoHttpTokenGerado, s.HttpTokenGerado);
    ini.Save(ConfigPath);
  } catch (const std::exception& e) {
    // The token in memory is still returned, so this run serves with it even though the file kept
    // the old form.
    Problem =
        (s.HttpTokenGerado ? QStringLiteral("O token do endpoint HTTP não pôde ser gravado "
                                            "em Config.ini (vale só até o serviço parar): ")
                           : QStringLiteral("HttpToken continua sem proteção em Config.ini: ")) +
        ExceptionMessage(e);
  }
  return s;
}

QString ProtectBankPassword(const QString& ConfigPath, const TSecretBox& Box) {
  const QString section = SettingSection(sBancoPassword);
  const QString key = SettingName(sBancoPassword);
  try {
    TIniFile ini = TIniFile::Load(ConfigPath);
    // Only a password written there: the default is no password of the file's.
    const QString stored = ini.ReadString(section, key, QString());
    // When nothing is written there, or it is already protected, the file is not saved and the
    // result is empty.
    if (stored.isEmpty() || TSecretBox::IsProtected(stored)) return {};
    WriteSetting(ini, sBancoPassword, Box.Protect(stored));
    ini.Save(ConfigPath);
  } catch (const std::exception& e) {
    return QStringLiteral("Password de [Banco] continua sem proteção em Config.ini: ") +
           ExceptionMessage(e);
  }
  return {};
}

// Loads the file, sets the one key and saves the whole file; an empty result means the save went
// through.
QString SaveDispatchPaused(const QString& ConfigPath, bool Paused) {
  try {
    TIniFile ini = TIniFile::Load(ConfigPath);
    WriteSettingBool(ini, sServicoEnvioPausado, Paused);
    ini.Save(ConfigPath);
  } catch (const std::exception& e) {
    return ExceptionMessage(e);
  }
  return {};
}
