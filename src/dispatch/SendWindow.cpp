#include "SendWindow.h"

namespace {

bool Dentro(const TSendPolicy& p, const QDateTime& local) {
  const QDate dia = local.date();
  const QTime t = local.time();
  if (!p.HorarioInicio.isValid()) return p.DiaPermitido(dia.dayOfWeek());
  const QTime& ini = p.HorarioInicio;
  const QTime& fim = p.HorarioFim;
  if (ini == fim) return p.DiaPermitido(dia.dayOfWeek());
  if (ini < fim) return p.DiaPermitido(dia.dayOfWeek()) && t >= ini && t < fim;
  // Across midnight: the evening part is today's window, the morning part yesterday's.
  if (t >= ini) return p.DiaPermitido(dia.dayOfWeek());
  return t < fim && p.DiaPermitido(dia.addDays(-1).dayOfWeek());
}

}  // namespace

TJanela AvaliarJanela(const TSendPolicy& Policy, const QDateTime& Agora) {
  if (!Policy.TemJanela()) return {};
  if (!Policy.Erro.isEmpty()) return {false, {}};
  const QTimeZone zone = Policy.Fuso();
  const QDateTime local = Agora.toTimeZone(zone);
  if (Dentro(Policy, local)) return {};
  const QTime abre = Policy.HorarioInicio.isValid() ? Policy.HorarioInicio : QTime(0, 0);
  for (int d = 0; d <= 7; ++d) {
    const QDate dia = local.date().addDays(d);
    if (!Policy.DiaPermitido(dia.dayOfWeek())) continue;
    const QDateTime candidato(dia, abre, zone);
    if (candidato > local) return {false, candidato};
  }
  return {false, {}};  // no day allowed at all
}

QDateTime QuandoDe(std::chrono::system_clock::time_point T) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(T.time_since_epoch()).count());
}

std::optional<QDateTime> LerDataHora(const QVariant& Value, const QTimeZone& Zone, bool FimDoDia,
                                     QString& Erro) {
  Erro.clear();
  if (!Value.isValid() || Value.isNull()) return std::nullopt;
  const QTime fimDoDia(23, 59, 59, 999);
  switch (Value.typeId()) {
    case QMetaType::QDateTime: {
      const QDateTime v = Value.toDateTime();
      if (v.isValid()) return QDateTime(v.date(), v.time(), Zone);
      break;
    }
    case QMetaType::QDate: {
      const QDate d = Value.toDate();
      if (d.isValid()) return QDateTime(d, FimDoDia ? fimDoDia : QTime(0, 0), Zone);
      break;
    }
    default: {
      const QString s = Value.toString().trimmed();
      if (s.isEmpty()) return std::nullopt;
      for (const char* f : {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-ddTHH:mm:ss",
                            "yyyy-MM-ddTHH:mm", "dd/MM/yyyy HH:mm:ss", "dd/MM/yyyy HH:mm",
                            "yyyy-MM-dd HH:mm:ss.zzz", "yyyy-MM-ddTHH:mm:ss.zzz"}) {
        const QDateTime v = QDateTime::fromString(s, QString::fromLatin1(f));
        if (v.isValid()) return QDateTime(v.date(), v.time(), Zone);
      }
      for (const char* f : {"yyyy-MM-dd", "dd/MM/yyyy"}) {
        const QDate d = QDate::fromString(s, QString::fromLatin1(f));
        if (d.isValid()) return QDateTime(d, FimDoDia ? fimDoDia : QTime(0, 0), Zone);
      }
      Erro = QStringLiteral("\"%1\" não é uma data e hora (use AAAA-MM-DD HH:MM)").arg(s);
      return std::nullopt;
    }
  }
  Erro = QStringLiteral("\"%1\" não é uma data e hora válida").arg(Value.toString());
  return std::nullopt;
}

TPrazo AvaliarPrazos(const QVariant& EnviarApos, const QVariant& EnviarAte, const QTimeZone& Zone,
                     const QDateTime& Agora) {
  QString erro;
  const std::optional<QDateTime> ate = LerDataHora(EnviarAte, Zone, true, erro);
  if (!erro.isEmpty()) return {TPrazo::peIlegivel, QStringLiteral("ENVIAR_ATE ilegível: ") + erro};
  const std::optional<QDateTime> apos = LerDataHora(EnviarApos, Zone, false, erro);
  if (!erro.isEmpty()) return {TPrazo::peIlegivel, QStringLiteral("ENVIAR_APOS ilegível: ") + erro};
  if (ate && Agora > *ate)
    return {TPrazo::peExpirada,
            QStringLiteral("Expirada às ") + ate->toString(QStringLiteral("dd/MM/yyyy HH:mm"))};
  if (apos && Agora < *apos) return {TPrazo::peAguardar, {}};
  return {};
}
