#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>
#include <chrono>
#include <optional>

#include "data/Model.SendPolicy.h"

// The send window at one moment.
struct TJanela {
  bool Aberta = true;
  QDateTime Abre;  // the next opening, in the policy's zone; invalid while open or unknown
};

// Whether the window of Policy is open at Agora. A window across midnight belongs to the day
// it opens on: Friday 22:00 to 06:00 still holds on Saturday at 05:00.
TJanela AvaliarJanela(const TSendPolicy& Policy, const QDateTime& Agora);

// The dispatch clock's time as a date-time.
QDateTime QuandoDe(std::chrono::system_clock::time_point T);

// A producer's date-time (ENVIAR_APOS, ENVIAR_ATE): a date-time of the database, or a text
// "AAAA-MM-DD HH:MM[:SS]", "AAAA-MM-DDTHH:MM[:SS]", "DD/MM/AAAA HH:MM[:SS]" or a date alone,
// read in Zone. A date alone means its first moment, or with FimDoDia its last. Null or
// blank: nullopt with Erro empty; unreadable: nullopt with Erro saying why.
std::optional<QDateTime> LerDataHora(const QVariant& Value, const QTimeZone& Zone, bool FimDoDia,
                                     QString& Erro);

// What the producer's time limits say of a message at Agora.
struct TPrazo {
  enum TEstado { peEnviar, peAguardar, peExpirada, peIlegivel };
  TEstado Estado = peEnviar;
  QString Motivo;  // peExpirada: "Expirada às ..."; peIlegivel: which value and why
};
TPrazo AvaliarPrazos(const QVariant& EnviarApos, const QVariant& EnviarAte, const QTimeZone& Zone,
                     const QDateTime& Agora);
