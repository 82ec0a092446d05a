#pragma once

#include <QString>
#include <QTime>
#include <QTimeZone>
#include <cstdint>

class TIniFile;

// When and how often messages may go, set in [Config] of Config.ini (file-only settings,
// like CodePage). Everything is off when absent:
//
//   HorarioInicio=08:00            send window; HorarioFim before HorarioInicio crosses midnight
//   HorarioFim=20:00
//   DiasSemana=seg,ter,qua,qui,sex days the window opens (dom seg ter qua qui sex sab)
//   FusoHorario=America/Sao_Paulo  time zone of the window and of ENVIAR_APOS/ENVIAR_ATE;
//                                  empty: the machine's
//   MaxPorDestinoHora=0            messages to one DESTINO in a rolling hour; 0: no limit
//   MaxPorDestinoDia=0             the same per calendar day
//   DuplicadaMinutos=0             a row equal to one sent this many minutes ago is refused
struct TSendPolicy {
  QTime HorarioInicio;  // invalid: not set
  QTime HorarioFim;
  uint8_t Dias = 0x7F;  // bit (dayOfWeek - 1): Monday is bit 0, as QDate counts
  QString FusoHorario;
  int32_t MaxPorDestinoHora = 0;
  int32_t MaxPorDestinoDia = 0;
  int32_t DuplicadaMinutos = 0;
  // A value that could not be read, in Portuguese; the window stays closed while it is set,
  // so a typing error never sends at the hour the operator meant to keep quiet.
  QString Erro;

  bool TemJanela() const { return HorarioInicio.isValid() || Dias != 0x7F || !Erro.isEmpty(); }
  bool DiaPermitido(int DayOfWeek) const { return (Dias >> (DayOfWeek - 1)) & 1; }
  // The zone of the window: FusoHorario, or the machine's.
  QTimeZone Fuso() const;
  bool operator==(const TSendPolicy&) const = default;

  static TSendPolicy FromIni(const TIniFile& Ini);
};
