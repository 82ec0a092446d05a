/*
 * Holds the application folder and derives an executable's folder, always ending in '/'.
 */
#include "Variaveis.h"

#include <QFileInfo>

QString ApplicationFolder;

QString FolderOfExecutable(const QString& executablePath) {
  QString dir = QFileInfo(executablePath).absolutePath();
  // A path that already ends in '/' is left as it is, so the slash is never doubled.
  if (!dir.endsWith(QLatin1Char('/'))) dir += QLatin1Char('/');
  return dir;
}
