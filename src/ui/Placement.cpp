#include "Placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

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
