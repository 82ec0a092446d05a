#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// Lines of the program's journals. Each carries a checksum of itself, so that a line cut short
// by a crash, or damaged, is never read as an entry.

// Body, a tab, 8 hex digits of its SHA-256, and the line's end. Body holds no line break.
QByteArray ChecksummedLine(const QByteArray& Body);
// The body of a line (without its end) whose checksum holds.
std::optional<QByteArray> CheckedBody(const QByteArray& Line);
// The complete lines of a file's bytes, without their ends: a last line without its end was
// cut short.
QList<QByteArray> CompleteLines(const QByteArray& All);
// Appends Bytes to the file at Path (made readable by its owner only), on a fresh line when
// the last one was cut short, and syncs it to disk. Raises EKpError.
void AppendSynced(const QString& Path, const QByteArray& Bytes);
