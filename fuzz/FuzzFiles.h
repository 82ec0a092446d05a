#pragma once

// Harnesses whose reader wants a path write each input to one file of their own, in a
// folder made once per process and removed at exit: under TMPDIR, otherwise in memory
// (/dev/shm), where the readers' fdatasync costs nothing.

#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cstdlib>

#include "FuzzCheck.h"

inline QString FuzzFolder() {
  static const QString folder = [] {
    const char* dir = std::getenv("TMPDIR");
    QByteArray base = "/tmp";
    if (dir && *dir)
      base = dir;
    else if (QDir(QStringLiteral("/dev/shm")).exists())
      base = "/dev/shm";
    QByteArray tmpl = base + "/kp_fuzz_XXXXXX";
    Check(::mkdtemp(tmpl.data()) != nullptr);
    static QString made;
    made = QString::fromLocal8Bit(tmpl);
    std::atexit([] { QDir(made).removeRecursively(); });
    return made;
  }();
  return folder;
}

// Replaces the folder's file Name with Bytes and gives its path.
inline QString WriteFuzzFile(const QString& Name, const QByteArray& Bytes) {
  const QString path = FuzzFolder() + QLatin1Char('/') + Name;
  QFile f(path);
  Check(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  Check(f.write(Bytes) == Bytes.size());
  return path;
}

inline QByteArray ReadFuzzFile(const QString& Path) {
  QFile f(Path);
  Check(f.open(QIODevice::ReadOnly));
  return f.readAll();
}
