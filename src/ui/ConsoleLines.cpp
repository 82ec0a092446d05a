#include "ConsoleLines.h"

#include <QFontMetricsF>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <algorithm>

void FitSeparator(QPlainTextEdit* Console, const QTextBlock& Block) {
  const int full = Block.userState();
  // The viewport is what the text wraps in (style padding and scroll bar already off); the
  // style may still change it when the console first shows, and a resize fits the lines again.
  if (full <= 0 || Console->viewport()->width() <= 0) return;
  QString text = Block.text();
  qsizetype dashes = 0;
  while (dashes < text.size() && text.at(text.size() - 1 - dashes) == QLatin1Char('-')) ++dashes;
  const QString prefix = text.left(text.size() - dashes);
  const QFontMetricsF fm(Console->font());
  const qreal room = Console->viewport()->width() - 2 * Console->document()->documentMargin() -
                     Console->cursorWidth() - 4 - fm.horizontalAdvance(prefix);
  const int fits =
      std::clamp(int(room / std::max<qreal>(1, fm.horizontalAdvance(QLatin1Char('-')))), 1, full);
  if (fits == dashes) return;
  QTextCursor c(Block);
  const QTextCharFormat format = QTextCursor(Block).charFormat();
  c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  c.insertText(prefix + QString(fits, QLatin1Char('-')), format);
}

void FitSeparators(QPlainTextEdit* Console) {
  for (QTextBlock b = Console->document()->begin(); b.isValid(); b = b.next())
    if (b.userState() > 0) FitSeparator(Console, b);
}
