#pragma once

class QPlainTextEdit;
class QTextBlock;

// Separator lines of the console (a line of dashes) are cut to the console's width, so that
// they never wrap into a line of their own. A separator block keeps its full length in its
// user state, so that it can be fitted again whenever the width changes.
void FitSeparator(QPlainTextEdit* Console, const QTextBlock& Block);
void FitSeparators(QPlainTextEdit* Console);
