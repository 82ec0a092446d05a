/*
 * Holds the [Config] dispatch settings: how sent rows are cleaned, whether 55 is prefixed, the
 * pause range before each send, and the retry limit.
 */
#pragma once

#include <cstdint>

enum TCleanMode : uint8_t {
  cmManterHistorico = 0,
  cmApagarImediato = 1,
  cmApagarAposXDias = 2,
};

struct TAppConfig {
  TCleanMode CleanMode = cmManterHistorico;
  int32_t CleanDays = 30;
  bool Add55 = true;
  int32_t MinDelaySec = 3;
  int32_t MaxDelaySec = 10;
  int32_t MaxRetries = 3;

  static TAppConfig Default();
  // Pause before one send, in whole seconds, at least 1.
  int32_t DelayAleatorio() const;

  bool operator==(const TAppConfig&) const = default;
};
