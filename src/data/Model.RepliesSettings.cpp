/*
 * Reads [Respostas]: Guardar, and MidiaMaxKB times 1024 as the media limit. An absent or negative
 * MidiaMaxKB keeps the 5 MB default.
 */
#include "Model.RepliesSettings.h"

#include "IniFile.h"

TRepliesSettings LoadRepliesSettings(const TIniFile& Ini) {
  TRepliesSettings s;
  const QString section = QStringLiteral("Respostas");
  s.Guardar = Ini.ReadBool(section, QStringLiteral("Guardar"), false);
  const int32_t kb = Ini.ReadInteger(section, QStringLiteral("MidiaMaxKB"), -1);
  if (kb >= 0) s.MidiaMaxBytes = qint64(kb) * 1024;
  return s;
}
