#pragma once

#include <QByteArray>
#include <QString>

// Renders a QR code (error correction M, 8-bit data) as PNG bytes: black on white,
// 8 pixels a module and a quiet zone of 4 modules, so a phone reads it from a screen at
// arm's length. Raises EKpError when the text cannot be encoded (empty or too long).
QByteArray QrCodePng(const QString& text);

// The same code for a terminal, two module rows per text line with Unicode half blocks.
// Light modules are drawn as ink, so the code reads on the usual dark terminal background;
// the quiet zone is included. Lines end with '\n'.
QString QrCodeTerminal(const QString& text);
