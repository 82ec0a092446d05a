#pragma once
// Whole files in and out, for tests that compare bytes.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>

namespace kptest {

// The file's bytes; "<unreadable>" when it cannot be read, so a missing file never
// compares equal to an empty one.
inline QByteArray ReadBytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QByteArray("<unreadable>");
  return f.readAll();
}

// Replaces the file with data; the test fails when it cannot.
inline void WriteBytes(const QString& path, const QByteArray& data) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(f.write(data), data.size()) << path.toStdString();
}

}  // namespace kptest
