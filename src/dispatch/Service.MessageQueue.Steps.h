#pragma once
// What the parts of TMessageQueueService share: its log lines' shapes and fixed waits.

#include <QString>
#include <chrono>
#include <exception>

#include "data/Errors.h"
#include "data/Model.AppConfig.h"

namespace queuesteps {

// The staged attachment stays this long for the component to read it.
inline constexpr std::chrono::milliseconds kWaitBeforeCleanup{3000};

inline const QString kLostDuringBatch = QStringLiteral("WhatsApp desconectado durante processamento.");
inline const QString kLostDuringFolder =
    QStringLiteral("WhatsApp desconectado durante processamento INI.");

inline QString MessageOf(const std::exception& e) { return ExceptionMessage(e); }

inline QString IdLine(int ID, const QString& rest) {
  return QStringLiteral("[ID %1] ").arg(ID) + rest;
}

inline bool IsKnownCleanMode(TCleanMode m) {
  return m == cmManterHistorico || m == cmApagarImediato || m == cmApagarAposXDias;
}

}  // namespace queuesteps
