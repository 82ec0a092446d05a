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

// A wall-clock moment of the policy's zone (date and time as the producer writes them) in
// milliseconds: the producer's limits are compared with it without any time-zone arithmetic
// per row, since a cycle may judge every row of a large backlog.
using TParede = qint64;
TParede ParedeDe(const QDate& Date, const QTime& Time);
TParede ParedeDe(const QDateTime& LocalInZone);
QDateTime DeParede(TParede Value);

// A producer's date-time (ENVIAR_APOS, ENVIAR_ATE): a date-time or date of the database, or a
// text "AAAA-MM-DD HH:MM[:SS]" ('T' between them also), "DD/MM/AAAA HH:MM[:SS]" or a date
// alone. A date alone means its first moment, or with FimDoDia its last. Null or blank:
// nullopt with Erro empty; unreadable: nullopt with Erro saying why.
std::optional<TParede> LerDataHora(const QVariant& Value, bool FimDoDia, QString& Erro);

// What the producer's time limits say of a message at Agora (wall clock of the zone).
struct TPrazo {
  enum TEstado { peEnviar, peAguardar, peExpirada, peIlegivel };
  TEstado Estado = peEnviar;
  QString Motivo;  // peExpirada: "Expirada às ..."; peIlegivel: which value and why
};
TPrazo AvaliarPrazos(const QVariant& EnviarApos, const QVariant& EnviarAte, TParede Agora);
