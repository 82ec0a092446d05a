#pragma once

#include <QString>
#include <QStringList>

#include "data/Model.Settings.h"

class TSecretBox;

// The [Servico] section of Config.ini: what a server operator sets for the headless
// service (HTTP endpoint, alerts, the service's own waits). The window never reads it. Its
// keys, defaults and ranges are rows of the settings table (data/Model.Settings.cpp, listed
// in docs/config-keys.md); the fields start at those defaults.
struct TOpsSettings {
  int HttpPorta = SettingDefaultInt(sServicoHttpPorta);
  QString HttpEndereco = SettingDefault(sServicoHttpEndereco);
  QString HttpToken;               // in clear, in memory only
  bool HttpTokenIlegivel = false;  // a token is set but could not be opened
  bool HttpTokenGerado = false;    // made by the service: the operator never wrote it
  QStringList HttpHosts;           // lower case
  QString AlertaComando;
  int AlertaTempoLimite = SettingDefaultInt(sServicoAlertaTempoLimite);
  int AlertaSessaoPerdida = SettingDefaultInt(sServicoAlertaSessaoPerdida);
  int AlertaFonteIndisponivel = SettingDefaultInt(sServicoAlertaFonteIndisponivel);
  int AtrasoLoginMs = SettingDefaultInt(sServicoAtrasoLoginMs);
  int IntervaloEnvioMs = SettingDefaultInt(sServicoIntervaloEnvioMs);
  int IntervaloSondagemMs = SettingDefaultInt(sServicoIntervaloSondagemMs);
  bool EnvioPausado = false;  // paused from the operator's page, to be kept after a restart
};

// Reads the section. A token written in clear is replaced in the file by its protected
// form; a protected token that cannot be opened leaves HttpToken empty. With an endpoint
// and no token, a random one is made and stored protected (when the file cannot take it,
// it still serves this run). Problem names what went wrong (never the token), empty when
// nothing did.
TOpsSettings LoadOpsSettings(const QString& ConfigPath, const TSecretBox& Box, QString& Problem);

// [Banco] Password written in clear by hand: replaced in the file by its protected form, as
// HttpToken is. The problem when the file could not take it (never the password), else empty.
// Writes [Servico] EnvioPausado; the problem when the file could not take it, else empty.
QString SaveDispatchPaused(const QString& ConfigPath, bool Paused);

QString ProtectBankPassword(const QString& ConfigPath, const TSecretBox& Box);
