// Writes the program's icon (the one the window draws) as a PNG for the desktop entry.
#include <QApplication>
#include <cstdio>

#include "Resources.h"

int main(int argc, char* argv[]) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fputs("uso: kroparvolta-icon ARQUIVO.png\n", stderr);
    return 2;
  }
  return KpArt::ProductIcon().pixmap(256, 256).save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
