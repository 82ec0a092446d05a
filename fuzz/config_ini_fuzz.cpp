// Feeds arbitrary bytes to the Config.ini reader/writer and checks that what it writes
// reads back: a crash, a hang or a lost line here is a corrupted settings file in the field.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstdlib>

#include "data/Errors.h"
#include "data/IniFile.h"

#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
  TIniFile ini = TIniFile::FromBytes(bytes);

  // Reading never changes the file: an untouched file is written back byte for byte.
  Check(ini.ToBytes() == bytes);

  for (const QString& section : ini.Sections()) {
    for (const QString& key : ini.Keys(section)) {
      Check(ini.HasKey(section, key));
      (void)ini.ReadString(section, key, QString());
      (void)ini.ReadInteger(section, key, 7);
      (void)ini.ReadBool(section, key, true);
    }
  }

  // Writing our keys keeps everything else and reads back what was written.
  const TIniFile original = ini;
  try {
    ini.WriteString(QStringLiteral("Banco"), QStringLiteral("DriverID"), QStringLiteral("SQLITE"));
    ini.WriteInteger(QStringLiteral("Config"), QStringLiteral("MaxRetries"), 5);
  } catch (const EKpError&) {
    return 0;  // names or values that cannot be written are refused, not mangled
  }
  const TIniFile again = TIniFile::FromBytes(ini.ToBytes());
  Check(again.ReadString(QStringLiteral("Banco"), QStringLiteral("DriverID"), QString()) ==
        QStringLiteral("SQLITE"));
  Check(again.ReadInteger(QStringLiteral("Config"), QStringLiteral("MaxRetries"), 0) == 5);
  for (const QString& section : original.Sections()) {
    for (const QString& key : original.Keys(section)) {
      const bool ours =
          (section.compare(QStringLiteral("Banco"), Qt::CaseInsensitive) == 0 &&
           key.compare(QStringLiteral("DriverID"), Qt::CaseInsensitive) == 0) ||
          (section.compare(QStringLiteral("Config"), Qt::CaseInsensitive) == 0 &&
           key.compare(QStringLiteral("MaxRetries"), Qt::CaseInsensitive) == 0);
      if (!ours)
        Check(again.ReadString(section, key, QStringLiteral("\x01missing")) ==
              original.ReadString(section, key, QStringLiteral("\x01missing")));
    }
  }
  return 0;
}
