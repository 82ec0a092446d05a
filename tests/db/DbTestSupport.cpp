/*
 * Reads the named environment variable and, when it is set, hands its text to
 * kptest::ServerAddress with a configuration already carrying the given driver; unset or empty
 * gives nothing.
 */
#include "DbTestSupport.h"

#include "dispatch/TestSupport.h"

std::optional<TBankConfig> ServerFromEnv(const char* Var, const QString& DriverID) {
  const QByteArray raw = qgetenv(Var);
  if (raw.isEmpty()) return std::nullopt;
  TBankConfig c;
  c.DriverID = DriverID;
  return kptest::ServerAddress(QString::fromUtf8(raw), c);
}
