#include "Placement.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <climits>

#include "data/IniFile.h"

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

  if (Window->minimumSize() != Window->maximumSize()) {
    const QSize room = avail.size().shrunkBy(frame);
    Window->resize(Window->size().boundedTo(room).expandedTo(Window->minimumSize()));
  }

  QRect outer(QPoint(0, 0), Window->size().grownBy(frame));
  outer.moveCenter(onAnchor ? Anchor->frameGeometry().center() : avail.center());
  if (outer.right() > avail.right()) outer.moveRight(avail.right());
  if (outer.bottom() > avail.bottom()) outer.moveBottom(avail.bottom());
  if (outer.left() < avail.left()) outer.moveLeft(avail.left());
  if (outer.top() < avail.top()) outer.moveTop(avail.top());
  // For a top-level window move() places the frame.
  Window->move(outer.topLeft());
}

void RestorePlacement(QWidget* Window, const QString& ConfigIni) {
  const QString section = QStringLiteral("Janela");
  try {
    const TIniFile ini = TIniFile::Load(ConfigIni);
    if (ini.HasKey(section, QStringLiteral("Esquerda")) && ini.HasKey(section, QStringLiteral("Topo"))) {
      Window->move(ini.ReadInteger(section, QStringLiteral("Esquerda"), 0),
                   ini.ReadInteger(section, QStringLiteral("Topo"), 0));
      return;
    }
  } catch (const std::exception&) {
    // An unreadable file: the first placement.
  }
  PlaceOnScreen(Window);
}

void SavePlacement(const QWidget* Window, const QString& ConfigIni) {
  if (!QFileInfo::exists(ConfigIni)) return;
  const QString section = QStringLiteral("Janela");
  TIniFile ini = TIniFile::Load(ConfigIni);
  const QPoint at = Window->frameGeometry().topLeft();
  if (ini.ReadInteger(section, QStringLiteral("Esquerda"), INT32_MIN) == at.x() &&
      ini.ReadInteger(section, QStringLiteral("Topo"), INT32_MIN) == at.y())
    return;
  ini.WriteInteger(section, QStringLiteral("Esquerda"), at.x());
  ini.WriteInteger(section, QStringLiteral("Topo"), at.y());
  ini.Save(ConfigIni);
}
