#pragma once

// The system's own protection of a secret: DPAPI on Windows, for the machine (any account
// of this computer may open it, no other computer can), so that a password the operator
// saved stays readable for the service running as LocalSystem. Nothing on Linux, where
// the key file of data/SecretBox does the job.

#include <QByteArray>
#include <QString>
#include <optional>

namespace platform {

// True where the system protects secrets itself (Windows).
bool HasSystemProtection();
// The protected bytes; raises nothing, Error names the system's failure.
std::optional<QByteArray> ProtectForMachine(const QByteArray& Plain, QString& Error);
// The plain bytes; nothing when the data are damaged or were protected elsewhere.
std::optional<QByteArray> UnprotectForMachine(const QByteArray& Protected);

}  // namespace platform
