#pragma once

class QString;
class QWidget;

// Puts a top-level window, frame included, inside the available area of its screen (the
// part the taskbar and panels leave free): centred on Anchor when Anchor is visible, else
// on the screen. A window that may be resized is first shrunk to fit, never below its
// minimum size.
void PlaceOnScreen(QWidget* Window, const QWidget* Anchor = nullptr);

// Moves Window where the operator left it ([Janela] Esquerda/Topo of ConfigIni), or places it
// on screen the first time and when the file cannot be read.
void RestorePlacement(QWidget* Window, const QString& ConfigIni);
// Keeps Window's position in ConfigIni, only when that file exists: a file holding nothing but
// this would pass for a configured data source. Raises when the file cannot be written.
void SavePlacement(const QWidget* Window, const QString& ConfigIni);
