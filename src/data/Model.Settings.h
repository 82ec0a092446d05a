#pragma once

#include <QString>
#include <cstdint>
#include <span>

#include "Model.AppConfig.h"
#include "Model.BankConfig.h"
#include "Model.InstanceConfig.h"
#include "Model.SendPolicy.h"

class TIniFile;

// Every key of Config.ini that the program reads, in one table: section, name, type,
// default and range. Code names a key only through its TSettingId; the dialog's initial
// values, the README's list (docs/config-keys.md) and the readers come from here.

enum class TSettingType : uint8_t { Text, Integer, Boolean, Secret };

// What an integer outside [Min, Max] becomes.
enum class TOutOfRange : uint8_t {
  Kept,     // nothing is checked
  Default,  // the key's default
  Clamped,  // the nearest end of the range
};

enum TSettingId : uint8_t {
  sBancoDriverID,
  sBancoServer,
  sBancoPort,
  sBancoDatabase,
  sBancoUserName,
  sBancoPassword,
  sBancoCodePage,
  sBancoTimeoutSec,
  sBancoDriverODBC,
  sConfigCleanMode,
  sConfigCleanDays,
  sConfigAdd55,
  sConfigMinDelaySec,
  sConfigMaxDelaySec,
  sConfigMaxRetries,
  sConfigPausaMs,
  sConfigHorarioInicio,
  sConfigHorarioFim,
  sConfigDiasSemana,
  sConfigFusoHorario,
  sConfigMaxPorDestinoHora,
  sConfigMaxPorDestinoDia,
  sConfigDuplicadaMinutos,
  sInstanciaNome,
  sInstanciaReservaSegundos,
  sInstanciaIncertoSegundos,
  sInstanciaLimiteDiario,
  sRespostasGuardar,
  sRespostasMidiaMaxKB,
  sWhatsAppModo,
  sWhatsAppNavegador,
  sWhatsAppEndereco,
  sWhatsAppProxy,
  sWhatsAppPreviaDeLinks,
  sWhatsAppMarcarComoLida,
  sWhatsAppWaJsSha256,
  sWhatsAppAnexoMaxMB,
  sWhatsAppSandboxNumero,
  sWhatsAppSandboxRecusar,
  sWhatsAppSandboxLeitura,
  sWhatsAppSandboxEntregueMs,
  sWhatsAppSandboxLidaMs,
  sServicoHttpPorta,
  sServicoHttpEndereco,
  sServicoHttpToken,
  sServicoHttpTokenGerado,
  sServicoHttpHosts,
  sServicoAlertaComando,
  sServicoAlertaTempoLimite,
  sServicoAlertaSessaoPerdida,
  sServicoAlertaFonteIndisponivel,
  sServicoAtrasoLoginMs,
  sServicoIntervaloEnvioMs,
  sServicoIntervaloSondagemMs,
  sServicoEnvioPausado,
  sJanelaEsquerda,
  sJanelaTopo,
  kSettingCount
};

struct TSettingKey {
  TSettingId Id;
  const char* Section;
  const char* Key;
  TSettingType Type;
  const char* Default;  // as written in the file; "" when the key has no value of its own
  int32_t Min;
  int32_t Max;
  TOutOfRange Out;
  const char* Meaning;  // what the operator reads in the list of keys (Portuguese)
};

std::span<const TSettingKey> SettingKeys();
const TSettingKey& SettingKey(TSettingId Id);
QString SettingSection(TSettingId Id);
QString SettingName(TSettingId Id);
QString SettingDefault(TSettingId Id);
int32_t SettingDefaultInt(TSettingId Id);

// Read by the table's rules: absent gives the default; an integer that is not one, or out of
// range, as the key says (TIniFile's own rules for the text of integers and Booleans).
QString ReadSetting(const TIniFile& Ini, TSettingId Id);
int32_t ReadSettingInt(const TIniFile& Ini, TSettingId Id);
bool ReadSettingBool(const TIniFile& Ini, TSettingId Id);
void WriteSetting(TIniFile& Ini, TSettingId Id, const QString& Value);
void WriteSettingInt(TIniFile& Ini, TSettingId Id, int32_t Value);
void WriteSettingBool(TIniFile& Ini, TSettingId Id, bool Value);

// The list of keys as docs/config-keys.md holds it (Markdown, one table per section).
QString SettingsMarkdown();

// [Respostas]: whether incoming messages are stored, and up to which size their media comes
// with them.
struct TRepliesSettings {
  bool Guardar = false;                    // Guardar=1
  qint64 MidiaMaxBytes = 5 * 1024 * 1024;  // MidiaMaxKB

  bool operator==(const TRepliesSettings&) const = default;
};
TRepliesSettings LoadRepliesSettings(const TIniFile& Ini);

// Everything a dispatch cycle reads from Config.ini, read at once. Bank.Password as the file
// holds it (the configuration repository opens a protected one).
struct TSettings {
  TAppConfig App;
  TBankConfig Bank;
  TInstanceConfig Instance;
  TSendPolicy Policy;
  TRepliesSettings Replies;
  int32_t TimeoutSec = 30;
  qint64 AnexoMaxBytes = qint64(2048) * 1024 * 1024;
};
// The snapshot of Ini; an empty one gives every default.
TSettings SettingsFromIni(const TIniFile& Ini);
