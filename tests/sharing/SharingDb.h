#pragma once
// Several instances sharing one INTEGRACAO: the producer's table with its routing column on
// every SQL store of support/Integracao.h, and the test's own statements on the connection
// the instances' code uses.

#include <gtest/gtest.h>

#include <QSqlQuery>
#include <QTemporaryDir>
#include <map>

#include "data/Repository.Database.h"
#include "support/Support.h"

namespace kpsharing {

using kptest::kSqlStores;
using kptest::TServerStore;

// The column a producer that routes its rows fills.
inline const QString kRemetente = QStringLiteral(", REMETENTE VARCHAR(60)");

inline void Exec(TDatabaseConnection& db, const QString& sql) {
  db.Run([&](QSqlDatabase& d) { kptest::ExecSql(d, sql); });
}
// A statement that may fail (a DROP of a table not there yet).
inline void TryExec(TDatabaseConnection& db, const QString& sql) {
  db.Run([&](QSqlDatabase& d) { QSqlQuery(d).exec(sql); });
}
inline QVariant Scalar(TDatabaseConnection& db, const QString& sql) {
  return db.Run([&](QSqlDatabase& d) { return kptest::QueryScalar(d, sql); });
}

inline int CountWhere(TDatabaseConnection& db, const QString& where) {
  return Scalar(db, QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO WHERE ") + where).toInt();
}

// The [Banco] section of an instance on that store.
inline QString BancoIni(const TBankConfig& c) {
  return QStringLiteral(
             "[Banco]\nDriverID=%1\nServer=%2\nPort=%3\nDatabase=%4\nUser_Name=%5\n"
             "Password=%6\n")
      .arg(c.DriverID, c.Server)
      .arg(c.Port)
      .arg(c.Database, c.UserName, c.Password);
}

// Db connected to store s with neither INTEGRACAO nor the migrations' tables on it; false when
// the store is not set up here (the test is skipped, or has failed under CI).
inline bool ConnectEmpty(const TServerStore& s, const QTemporaryDir& dir, TDatabaseConnection& db,
                         TBankConfig& config) {
  const auto cfg = kptest::RequireStore(s, dir.path() + QLatin1Char('/'));
  if (!cfg) return false;
  config = *cfg;
  db.Connect(config);
  TryExec(db, QStringLiteral("DROP TABLE INTEGRACAO"));
  TryExec(db, QStringLiteral("DROP TABLE PARVOLTA_MIGRATIONS"));
  TryExec(db, QStringLiteral("DROP TABLE INTEGRACAO_INSTANCIAS"));
  return true;
}

// Inserts rows 1..Count as the producer does ("mensagem N"); Routes names REMETENTE by ID.
inline void InsertRows(TDatabaseConnection& db, int Count,
                       const std::map<int, QString>& Routes = {}) {
  db.Run([&](QSqlDatabase& d) {
    QSqlQuery q(d);
    const bool routed = !Routes.empty();
    q.prepare(QStringLiteral("INSERT INTO INTEGRACAO (ID, DESTINO, TEXTO, STATUS, TENTATIVAS%1) "
                             "VALUES (:ID, :D, :T, 0, 0%2)")
                  .arg(routed ? QStringLiteral(", REMETENTE") : QString(),
                       routed ? QStringLiteral(", :R") : QString()));
    for (int id = 1; id <= Count; ++id) {
      q.bindValue(QStringLiteral(":ID"), id);
      q.bindValue(QStringLiteral(":D"),
                  QStringLiteral("5511977%1").arg(id, 6, 10, QLatin1Char('0')));
      q.bindValue(QStringLiteral(":T"), QStringLiteral("mensagem %1").arg(id));
      if (routed) {
        const auto it = Routes.find(id);
        q.bindValue(QStringLiteral(":R"), it == Routes.end()
                                              ? QVariant(QMetaType::fromType<QString>())
                                              : QVariant(it->second));
      }
      if (!q.exec()) ADD_FAILURE() << "insert " << id << ": " << q.lastError().text().toStdString();
    }
  });
}

}  // namespace kpsharing
