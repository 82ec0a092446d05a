#pragma once

class QWidget;

// Puts a top-level window, frame included, inside the available area of its screen (the
// part the taskbar and panels leave free): centred on Anchor when Anchor is visible, else
// on the screen. A window that may be resized is first shrunk to fit, never below its
// minimum size.
void PlaceOnScreen(QWidget* Window, const QWidget* Anchor = nullptr);
