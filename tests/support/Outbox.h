#pragma once
// What the sandbox account recorded as sent: <app folder>sandbox/enviadas.jsonl, one JSON
// object a line.

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <vector>

namespace kptest {

// The outbox's lines as written, empty lines left out; none when there is no outbox.
inline QList<QByteArray> SentLines(const QString& AppFolder) {
  QFile f(AppFolder + QStringLiteral("sandbox/enviadas.jsonl"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  QList<QByteArray> lines = f.readAll().split('\n');
  lines.removeIf([](const QByteArray& l) { return l.trimmed().isEmpty(); });
  return lines;
}

// One object per message that went out.
inline std::vector<QJsonObject> SentRecords(const QString& AppFolder) {
  std::vector<QJsonObject> r;
  for (const QByteArray& line : SentLines(AppFolder))
    r.push_back(QJsonDocument::fromJson(line).object());
  return r;
}

}  // namespace kptest
