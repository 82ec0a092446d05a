#pragma once

#include <QString>
#include <cstdint>

class TIniFile;

// Several instances (one WhatsApp number each) sending from one INTEGRACAO table, set in
// the [Instancia] section of Config.ini:
//
//   [Instancia]
//   Nome=loja1             this instance's name; empty or absent: it is alone on its table
//   ReservaSegundos=300    a row claimed by an instance that vanished is free again after this
//   IncertoSegundos=86400  a row the vanished instance may have sent waits this long for it,
//                          then gets STATUS 3 for the operator to check
//   LimiteDiario=0         messages this instance sends per day; 0: no limit
//
// and [Config] PausaMs: a fixed pause between sends in milliseconds instead of
// MinDelaySec..MaxDelaySec; for trials and tests only, never against a real account.
struct TInstanceConfig {
  QString Nome;
  int32_t ReservaSegundos = 300;
  int32_t IncertoSegundos = 86400;
  int32_t LimiteDiario = 0;
  int32_t PausaMs = 0;

  bool Compartilhado() const { return !Nome.isEmpty(); }
  // An instance not seen for this long is taken for stopped: it notes itself before every
  // claim (held for ReservaSegundos at most before it sends) and between cycles.
  int32_t VivaSegundos() const { return 2 * ReservaSegundos + 30; }
  bool operator==(const TInstanceConfig&) const = default;

  // Values out of range fall back to the defaults; the name is trimmed and cut to 60
  // characters (the width of its columns).
  static TInstanceConfig FromIni(const TIniFile& Ini);
  // Reads Config.ini; a missing file gives the defaults.
  static TInstanceConfig Load(const QString& ConfigPath);
};
