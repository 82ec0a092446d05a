/*
 * Places top-level windows on screen and keeps their top-left position in the configuration INI.
 * RestorePlacement moves the window to the two stored coordinates and falls back to PlaceOnScreen
 * when either key is missing or the file fails to load. SavePlacement writes the coordinates back
 * only when they differ from what is stored. PlaceOnScreen reckons with the outer frame rather
 * than the client area, so the title bar also stays inside the screen's free area.
 */
#include "Placement.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <climits>

#include "data/IniFile.h"
#include "data/Model.Settings.h"

void PlaceOnScreen(QWidget* Window, const QWidget* Anchor) {
  const bool onAnchor = Anchor && Anchor->isVisible() && !Anchor->isMinimized();
  QScreen* screen = onAnchor ? Anchor->screen() : Window->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect avail = screen->availableGeometry();

  QMargins frame;
  if (!(Window->windowFlags() & Qt::FramelessWindowHint)) {
    if (QWindow* w = Window->windowHandle()) frame = w->frameMargins();
    // Before the window manager has framed the window its margins read zero: reckon with
    // a title bar all the same, so that it never lands above the screen.
    if (frame.isNull()) frame = QMargins(4, 30, 4, 4);
  }

  // Only a resizable window is shrunk, since its minimum and maximum sizes differ. A fixed-size
  // window keeps its size even when it is larger than the area.
  if (Window->minimumSize() != Window->maximumSize()) {
    const QSize room = avail.size().shrunkBy(frame);
    Window->resize(Window->size().boundedTo(room).expandedTo(Window->minimumSize()));
  }

  QRect outer(QPoint(0, 0), Window->size().grownBy(frame));
  outer.moveCenter(onAnchor ? Anchor->frameGeometry().center() : avail.center());
  // Right and bottom are clamped before left and top, so a frame wider than the area keeps its
  // left edge visible. Example: with an area 1920 wide from 0 and a frame 2000 wide, moveRight
  // puts the left edge at -80, then moveLeft sets it to 0.
  if (outer.right() > avail.right()) outer.moveRight(avail.right());
  if (outer.bottom() > avail.bottom()) outer.moveBottom(avail.bottom());
  if (outer.left() < avail.left()) outer.moveLeft(avail.left());
  if (outer.top() < avail.top()) outer.moveTop(avail.top());
  // For a top-level window move() places the frame.
  Window->move(outer.topLeft());
}

void RestorePlacement(QWidget* Window, const QString& ConfigIni) {
  try {
    const TIniFile ini = TIniFile::Load(ConfigIni);
    if (ini.HasKey(SettingSection(sJanelaEsquerda), SettingName(sJanelaEsquerda)) &&
        ini.HasKey(SettingSection(sJanelaTopo), SettingName(sJanelaTopo))) {
      // Both keys must exist. The stored point is applied as read, without being checked against
      // the current screens.
      Window->move(ReadSettingInt(ini, sJanelaEsquerda), ReadSettingInt(ini, sJanelaTopo));
      return;
    }
  } catch (const std::exception&) {
    // An unreadable file: the first placement.
  }
  PlaceOnScreen(Window);
}

void SavePlacement(const QWidget* Window, const QString& ConfigIni) {
  if (!QFileInfo::exists(ConfigIni)) return;
  TIniFile ini = TIniFile::Load(ConfigIni);
  // The frame's corner is taken, matching what move() places for a top-level window, so restoring
  // puts the window back at the same spot.
  const QPoint at = Window->frameGeometry().topLeft();
  // True only when both keys exist and already hold the current values, so an unmoved window
  // leaves the file untouched.
  const bool same = [&] {
    for (const auto& [id, v] : {std::pair{sJanelaEsquerda, at.x()}, std::pair{sJanelaTopo, at.y()}})
      if (!ini.HasKey(SettingSection(id), SettingName(id)) || ReadSettingInt(ini, id) != v)
        return false;
    return true;
  }();
  if (same) return;
  WriteSettingInt(ini, sJanelaEsquerda, at.x());
  WriteSettingInt(ini, sJanelaTopo, at.y());
  ini.Save(ConfigIni);
}
