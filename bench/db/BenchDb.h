#pragma once
// What the database benchmarks share: statements that must not fail, in a folder in memory.

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <cstdio>
#include <cstdlib>

namespace kpbench {

// A failed statement ends the run: a benchmark of work that was not done measures nothing.
inline void Check(bool ok, const QSqlQuery& q) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", q.lastError().text().toLocal8Bit().constData());
    std::abort();
  }
}

// Memory-backed when the machine has it, so that the hand-off cost is not hidden by disk.
inline QString BenchFolder() {
  return QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
}

}  // namespace kpbench
