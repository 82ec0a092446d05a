/*
 * No system protection on Linux: protecting fails with an error text, unprotecting always gives
 * nothing.
 */
#include "platform/Platform.Secret.h"

namespace platform {

bool HasSystemProtection() { return false; }

std::optional<QByteArray> ProtectForMachine(const QByteArray&, QString& Error) {
  Error = QStringLiteral("proteção do sistema disponível só no Windows");
  return std::nullopt;
}

std::optional<QByteArray> UnprotectForMachine(const QByteArray&) { return std::nullopt; }

}  // namespace platform
