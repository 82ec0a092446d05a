// The floor for the service's memory: an event loop with an open SQLite connection, idle.
// Prints "pronto" once it is.
#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 2;
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
  db.setDatabaseName(QString::fromLocal8Bit(argv[1]));
  if (!db.open()) return 1;
  QSqlQuery q(db);
  q.exec(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO"));
  std::printf("pronto\n");
  std::fflush(stdout);
  return app.exec();
}
