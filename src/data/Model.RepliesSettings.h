#pragma once

#include <QtGlobal>

class TIniFile;

// [Respostas] of Config.ini: whether incoming messages are stored, and up to which size
// their media comes with them.
struct TRepliesSettings {
  bool Guardar = false;                    // Guardar=1
  qint64 MidiaMaxBytes = 5 * 1024 * 1024;  // MidiaMaxKB
};
TRepliesSettings LoadRepliesSettings(const TIniFile& Ini);
