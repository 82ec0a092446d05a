/*
 * Parses the [Config] send-window and per-destination limit keys into a TSendPolicy. A bad time,
 * day name or zone does not stop the read: each one adds to a list that becomes a single
 * Portuguese message in Erro, while the readable values are still set. The three limits go through
 * the settings table's range rules.
 */
#include "Model.SendPolicy.h"

#include <QStringList>

#include "IniFile.h"
#include "Model.Settings.h"

namespace {

// "08:00" or "8:00"; "24:00" is not a time of day.
QTime HoraOf(const QString& text) {
  const QString s = text.trimmed();
  // The formats are tried in turn, with or without a leading zero and with or without seconds, and
  // the first valid parse wins; QTime rejects '24:00'.
  for (const char* f : {"H:mm", "HH:mm", "H:mm:ss", "HH:mm:ss"}) {
    const QTime t = QTime::fromString(s, QString::fromLatin1(f));
    if (t.isValid()) return t;
  }
  return {};
}

// Portuguese day names, with or without accent and "-feira", and 1..7 (1 = Monday).
int DayOf(const QString& text) {
  static const char* const kNames[] = {"seg", "ter", "qua", "qui", "sex", "sab", "dom"};
  QString s = text.trimmed().toLower();
  // Only 'á' is folded, so 'sábado' matches 'sab'. 'terça' still matches by its prefix 'ter'.
  s.replace(QChar(u'á'), QLatin1Char('a'));
  if (s.endsWith(QLatin1String("-feira"))) s.chop(6);
  bool number = false;
  const int n = s.toInt(&number);
  // A number decides on its own, so '0' or '8' gives 0 (rejected) and is never tried as a name.
  if (number) return n >= 1 && n <= 7 ? n : 0;
  for (int i = 0; i < 7; ++i)
    if (s.startsWith(QLatin1String(kNames[i])) && s.size() <= 7) return i + 1;
  return 0;
}

}  // namespace

QTimeZone TSendPolicy::Fuso() const {
  // An empty name means the machine's zone; any other name is looked up by its IANA id.
  if (FusoHorario.isEmpty()) return QTimeZone::systemTimeZone();
  return QTimeZone(FusoHorario.toUtf8());
}

TSendPolicy TSendPolicy::FromIni(const TIniFile& Ini) {
  TSendPolicy p;
  QStringList problems;
  const QString inicio = ReadSetting(Ini, sConfigHorarioInicio);
  const QString fim = ReadSetting(Ini, sConfigHorarioFim);
  // The window is parsed only when either end is written, and then both ends must be valid. A lone
  // HorarioInicio therefore reports 'HorarioFim=' as a problem.
  if (!inicio.trimmed().isEmpty() || !fim.trimmed().isEmpty()) {
    p.HorarioInicio = HoraOf(inicio);
    p.HorarioFim = HoraOf(fim);
    if (!p.HorarioInicio.isValid())
      problems << QStringLiteral("HorarioInicio=%1 (use HH:MM)").arg(inicio.trimmed());
    if (!p.HorarioFim.isValid())
      problems << QStringLiteral("HorarioFim=%1 (use HH:MM)").arg(fim.trimmed());
  }
  const QString dias = ReadSetting(Ini, sConfigDiasSemana).trimmed();
  if (!dias.isEmpty()) {
    uint8_t mask = 0;
    for (const QString& d : dias.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
      const int day = DayOf(d);
      if (day == 0) {
        problems << QStringLiteral("DiasSemana: \"%1\" (use dom, seg, ter, qua, qui, sex, sab)")
                        .arg(d.trimmed());
        continue;
      }
      // Day 1 (Monday) sets bit 0, so 'seg,sex' gives 0x01 | 0x10 = 0x11.
      mask |= uint8_t(1u << (day - 1));
    }
    // A list whose every entry was rejected leaves 0, so no day is allowed; Erro is set as well.
    p.Dias = mask;
  }
  p.FusoHorario = ReadSetting(Ini, sConfigFusoHorario).trimmed();
  // The name is checked here, but it is kept even when the zone is unknown.
  if (!p.FusoHorario.isEmpty() && !QTimeZone(p.FusoHorario.toUtf8()).isValid())
    problems << QStringLiteral("FusoHorario=%1 (fuso desconhecido; ex.: America/Sao_Paulo)")
                    .arg(p.FusoHorario);
  p.MaxPorDestinoHora = ReadSettingInt(Ini, sConfigMaxPorDestinoHora);
  p.MaxPorDestinoDia = ReadSettingInt(Ini, sConfigMaxPorDestinoDia);
  p.DuplicadaMinutos = ReadSettingInt(Ini, sConfigDuplicadaMinutos);
  if (!problems.isEmpty())
    p.Erro = QStringLiteral(
                 "Valor inválido em Config.ini [Config]: %1. Nada é enviado até que "
                 "seja corrigido.")
                 .arg(problems.join(QStringLiteral("; ")));
  return p;
}
