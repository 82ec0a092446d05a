#pragma once

#include <QFont>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QStringList>

class QApplication;

// Pictures drawn for this program. The windows show them when the optional files under
// Assets/Img/ are absent.
namespace KpArt {

// The messenger glyph of the authentication button, Size x Size logical pixels: white on a
// green disc when connected, grey and crossed out in red when not.
QPixmap MessengerGlyph(bool Connected, int Size = 30, qreal DevicePixelRatio = 2.0);
// The product logo on white, Size x Size.
QImage ProductLogo(int Size = 1024);
// The application and tray icon; SourceFailing adds a red "no entry" mark for the tray while
// the data source fails.
QIcon ProductIcon(bool SourceFailing = false);

// A font of the given family with its fallbacks where it is not installed.
QFont UiFont(int PixelSize, QFont::Weight Weight = QFont::Normal);  // Segoe UI
QFont ConsoleFont(int PixelSize);                                   // Consolas
QFont DialogFont(int PixelSize);                                    // Tahoma

// The dark blue-grey look of every window (palette + style sheet from the resources).
void ApplyOnyxBlueStyle(QApplication& App);

}  // namespace KpArt
