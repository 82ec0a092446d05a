#pragma once

#include <QString>
#include <QStringList>

class TSecretBox;

// The [Servico] section of Config.ini: what a server operator sets for the headless
// service (HTTP endpoint and alerts). The window never reads it.
//
//   [Servico]
//   HttpPorta=8470               ; 0 or absent: no endpoint
//   HttpEndereco=127.0.0.1       ; anything but loopback requires HttpToken
//   HttpToken=                   ; written in clear once, the service stores it protected;
//                                ; absent: the service makes one (HttpTokenGerado=1)
//   HttpHosts=                   ; more names the endpoint answers to (Host header),
//                                ; separated by commas
//   AlertaComando=               ; program run on each alert (no shell); empty: no alerts
//   AlertaTempoLimite=30         ; seconds before the alert program is stopped
//   AlertaSessaoPerdida=600      ; seconds without WhatsApp before alerting
//   AlertaFonteIndisponivel=300  ; seconds without the data source before alerting
//   AtrasoLoginMs=3000           ; wait before a login is asked for
//   IntervaloEnvioMs=10000       ; between two dispatch cycles (at least 100)
//   IntervaloSondagemMs=10000    ; between two checks of an idle data source (at least 100)
struct TOpsSettings {
  int HttpPorta = 0;
  QString HttpEndereco = QStringLiteral("127.0.0.1");
  QString HttpToken;               // in clear, in memory only
  bool HttpTokenIlegivel = false;  // a token is set but could not be opened
  bool HttpTokenGerado = false;    // made by the service: the operator never wrote it
  QStringList HttpHosts;           // lower case
  QString AlertaComando;
  int AlertaTempoLimite = 30;
  int AlertaSessaoPerdida = 600;
  int AlertaFonteIndisponivel = 300;
  int AtrasoLoginMs = 3000;
  int IntervaloEnvioMs = 10000;
  int IntervaloSondagemMs = 10000;
};

// Reads the section. A token written in clear is replaced in the file by its protected
// form; a protected token that cannot be opened leaves HttpToken empty. With an endpoint
// and no token, a random one is made and stored protected (when the file cannot take it,
// it still serves this run). Problem names what went wrong (never the token), empty when
// nothing did.
TOpsSettings LoadOpsSettings(const QString& ConfigPath, const TSecretBox& Box, QString& Problem);

// [Banco] Password written in clear by hand: replaced in the file by its protected form, as
// HttpToken is. The problem when the file could not take it (never the password), else empty.
QString ProtectBankPassword(const QString& ConfigPath, const TSecretBox& Box);
