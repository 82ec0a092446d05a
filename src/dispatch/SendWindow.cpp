/*
 * Decides when a message may go out. AvaliarJanela tests a policy's weekly window at a moment in
 * the policy's zone and, when it is closed, finds the next opening. ParedeDe turns a wall-clock
 * date and time into one millisecond count, so per-row limits compare as plain integers.
 * LerDataHora reads a producer's limit, from a database value or from text, into that count.
 * AvaliarPrazos uses it to judge ENVIAR_APOS and ENVIAR_ATE against the current count.
 */
#include "SendWindow.h"

#include <algorithm>

namespace {

bool Dentro(const TSendPolicy& p, const QDateTime& local) {
  const QDate dia = local.date();
  const QTime t = local.time();
  // Without a start time, every allowed day is open all day, and so is a window whose start equals
  // its end.
  if (!p.HorarioInicio.isValid()) return p.DiaPermitido(dia.dayOfWeek());
  const QTime& ini = p.HorarioInicio;
  const QTime& fim = p.HorarioFim;
  if (ini == fim) return p.DiaPermitido(dia.dayOfWeek());
  // A same-day window is half-open: 08:00 to 18:00 holds at 08:00 but not at 18:00.
  if (ini < fim) return p.DiaPermitido(dia.dayOfWeek()) && t >= ini && t < fim;
  // Across midnight: the evening part is today's window, the morning part yesterday's.
  if (t >= ini) return p.DiaPermitido(dia.dayOfWeek());
  // For 22:00 to 06:00, Saturday at 05:00 is inside when Friday is an allowed day.
  return t < fim && p.DiaPermitido(dia.addDays(-1).dayOfWeek());
}

}  // namespace

TJanela AvaliarJanela(const TSendPolicy& Policy, const QDateTime& Agora) {
  if (!Policy.TemJanela()) return {};
  // A policy with an error stays closed with no known opening.
  if (!Policy.Erro.isEmpty()) return {false, {}};
  const QTimeZone zone = Policy.Fuso();
  const QDateTime local = Agora.toTimeZone(zone);
  if (Dentro(Policy, local)) return {};
  // Tries today and the next seven days at the opening time. For 08:00 to 18:00 on weekdays,
  // Friday at 19:00 skips Friday (already past), Saturday and Sunday, and returns Monday at 08:00.
  const QTime abre = Policy.HorarioInicio.isValid() ? Policy.HorarioInicio : QTime(0, 0);
  for (int d = 0; d <= 7; ++d) {
    const QDate dia = local.date().addDays(d);
    if (!Policy.DiaPermitido(dia.dayOfWeek())) continue;
    const QDateTime candidato(dia, abre, zone);
    if (candidato > local) return {false, candidato};
  }
  return {false, {}};  // no day allowed at all
}

// The result is in local time.
QDateTime QuandoDe(std::chrono::system_clock::time_point T) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(T.time_since_epoch()).count());
}

TParede ParedeDe(const QDate& Date, const QTime& Time) {
  // Each day adds 86400000, so the order of the counts follows the order of the date-times;
  // 00:00:01 on a day is that day's base plus 1000.
  return Date.toJulianDay() * 86400000LL + Time.msecsSinceStartOfDay();
}

TParede ParedeDe(const QDateTime& LocalInZone) {
  return ParedeDe(LocalInZone.date(), LocalInZone.time());
}

// The reverse of ParedeDe: the quotient gives the Julian day and the remainder the time of day.
QDateTime DeParede(TParede Value) {
  return QDateTime(QDate::fromJulianDay(Value / 86400000LL),
                   QTime::fromMSecsSinceStartOfDay(int(Value % 86400000LL)));
}

namespace {

// Digits at s[at..at+n), or -1.
int Digits(const QString& s, qsizetype at, int n) {
  // Returns -1 when the run passes the end of s or holds a non-digit.
  if (at + n > s.size()) return -1;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const char16_t c = s.at(at + i).unicode();
    if (c < u'0' || c > u'9') return -1;
    v = v * 10 + (c - u'0');
  }
  return v;
}

// By hand: the backlog's every row may come through here each cycle, and Qt's format parser
// costs several microseconds a value.
std::optional<TParede> ParseText(const QString& s, bool FimDoDia) {
  int y, mo, d;
  qsizetype at;
  // Only the layouts AAAA-MM-DD and DD/MM/AAAA are accepted, each exactly 10 characters before any
  // time.
  if (s.size() >= 10 && s.at(4) == QLatin1Char('-') && s.at(7) == QLatin1Char('-')) {
    y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2);
  } else if (s.size() >= 10 && s.at(2) == QLatin1Char('/') && s.at(5) == QLatin1Char('/')) {
    d = Digits(s, 0, 2), mo = Digits(s, 3, 2), y = Digits(s, 6, 4);
  } else {
    return std::nullopt;
  }
  const QDate date(y, mo, d);
  if (y < 0 || mo < 0 || d < 0 || !date.isValid()) return std::nullopt;
  at = 10;
  // A date alone means 00:00, or 23:59:59.999 with FimDoDia.
  if (at == s.size()) return ParedeDe(date, FimDoDia ? QTime(23, 59, 59, 999) : QTime(0, 0));
  if (s.at(at) != QLatin1Char(' ') && s.at(at) != QLatin1Char('T')) return std::nullopt;
  const int h = Digits(s, at + 1, 2);
  if (h < 0 || at + 3 >= s.size() || s.at(at + 3) != QLatin1Char(':')) return std::nullopt;
  const int mi = Digits(s, at + 4, 2);
  int sec = 0, ms = 0;
  at += 6;
  // After HH:MM only ":SS" may follow, optionally with a fraction.
  if (at < s.size()) {
    if (s.at(at) != QLatin1Char(':') || (sec = Digits(s, at + 1, 2)) < 0) return std::nullopt;
    at += 3;
    if (at < s.size()) {
      // Fractions of a second, as databases write them.
      if (s.at(at) != QLatin1Char('.') || at + 1 == s.size()) return std::nullopt;
      const qsizetype digits = s.size() - at - 1;
      const int frac = Digits(s, at + 1, int(std::min<qsizetype>(digits, 3)));
      // Every fraction digit must be a digit, up to 9 of them, though only the first three count.
      if (frac < 0 || digits > 9 || Digits(s, at + 1, int(digits)) < 0) return std::nullopt;
      // ".5" gives 500 ms, ".25" gives 250, and ".123456" gives 123.
      ms = digits >= 3 ? frac : frac * (digits == 1 ? 100 : 10);
    }
  }
  const QTime time(h, mi, sec, ms);
  // QTime rejects an hour of 24 or a minute or second of 60.
  if (mi < 0 || !time.isValid()) return std::nullopt;
  return ParedeDe(date, time);
}

}  // namespace

std::optional<TParede> LerDataHora(const QVariant& Value, bool FimDoDia, QString& Erro) {
  Erro.clear();
  if (!Value.isValid() || Value.isNull()) return std::nullopt;
  switch (Value.typeId()) {
    // The value's own date and time are taken as they are, with no zone conversion.
    case QMetaType::QDateTime: {
      const QDateTime v = Value.toDateTime();
      if (v.isValid()) return ParedeDe(v.date(), v.time());
      break;
    }
    case QMetaType::QDate: {
      const QDate d = Value.toDate();
      if (d.isValid()) return ParedeDe(d, FimDoDia ? QTime(23, 59, 59, 999) : QTime(0, 0));
      break;
    }
    default: {
      const QString s = Value.toString().trimmed();
      // Blank text counts as null: nullopt with Erro left empty.
      if (s.isEmpty()) return std::nullopt;
      if (const std::optional<TParede> v = ParseText(s, FimDoDia)) return v;
      Erro = QStringLiteral("\"%1\" não é uma data e hora (use AAAA-MM-DD HH:MM)").arg(s);
      return std::nullopt;
    }
  }
  // Reached only for an invalid date-time or date value.
  Erro = QStringLiteral("\"%1\" não é uma data e hora válida").arg(Value.toString());
  return std::nullopt;
}

TPrazo AvaliarPrazos(const QVariant& EnviarApos, const QVariant& EnviarAte, TParede Agora) {
  if (EnviarApos.isNull() && EnviarAte.isNull()) return {};
  QString erro;
  // ENVIAR_ATE is read as the end of its day, so a date alone lasts through that whole day; it is
  // also checked first, so its error is the one reported.
  const std::optional<TParede> ate = LerDataHora(EnviarAte, true, erro);
  if (!erro.isEmpty()) return {TPrazo::peIlegivel, QStringLiteral("ENVIAR_ATE ilegível: ") + erro};
  const std::optional<TParede> apos = LerDataHora(EnviarApos, false, erro);
  if (!erro.isEmpty()) return {TPrazo::peIlegivel, QStringLiteral("ENVIAR_APOS ilegível: ") + erro};
  // Agora equal to the limit is not yet expired, and being expired wins over waiting; at exactly
  // ENVIAR_APOS the message may go.
  if (ate && Agora > *ate)
    return {TPrazo::peExpirada, QStringLiteral("Expirada às ") +
                                    DeParede(*ate).toString(QStringLiteral("dd/MM/yyyy HH:mm"))};
  if (apos && Agora < *apos) return {TPrazo::peAguardar, {}};
  return {};
}
