#pragma once
// The engines on which several instances share one INTEGRACAO: SQLite always, the servers of
// scripts/start-test-databases when their variables are set (under CI they must be).

#include <gtest/gtest.h>

#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <optional>

#include "data/Repository.Database.h"
#include "support/Support.h"

namespace kpsharing {

struct TEngine {
  const char* Name;
  const char* EnvVar;  // null: SQLite in a temporary folder
  const char* Driver;
};

inline void PrintTo(const TEngine& e, std::ostream* os) { *os << e.Name; }

// The producer's table, with the routing column it fills (REMETENTE) or without.
inline QString CreateIntegracao(const QString& code, bool withRemetente) {
  QString id = QStringLiteral("INTEGER NOT NULL PRIMARY KEY"), texto = QStringLiteral("TEXT"),
          blob = QStringLiteral("BYTEA");
  if (code == QLatin1String("SQLITE")) {
    id = QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
    blob = QStringLiteral("BLOB");
  } else if (code == QLatin1String("MYSQL")) {
    blob = QStringLiteral("LONGBLOB");
  } else if (code == QLatin1String("FB")) {
    texto = QStringLiteral("BLOB SUB_TYPE TEXT");
    blob = QStringLiteral("BLOB SUB_TYPE BINARY");
  }
  return QStringLiteral(
             "CREATE TABLE INTEGRACAO (ID %1, DESTINO VARCHAR(20), TEXTO %2, ARQUIVO %3, "
             "NOME_ARQUIVO VARCHAR(255), STATUS INTEGER DEFAULT 0, DATA_PROCESSADO DATE, "
             "HORA_PROCESSADO TIME, TENTATIVAS INTEGER DEFAULT 0%4)")
      .arg(id, texto, blob, withRemetente ? QStringLiteral(", REMETENTE VARCHAR(60)") : QString());
}

// The configuration of an engine; nullopt with the test skipped (or failed under CI).
inline std::optional<TBankConfig> EngineConfig(const TEngine& e, const QTemporaryDir& dir) {
  TBankConfig c;
  c.DriverID = QString::fromLatin1(e.Driver);
  if (!e.EnvVar) {
    c.Database = dir.filePath(QStringLiteral("integracao.db"));
    return c;
  }
  const QByteArray raw = qgetenv(e.EnvVar);
  if (raw.isEmpty()) return std::nullopt;
  return kptest::ServerAddress(QString::fromUtf8(raw), c);
}

// Statements of the test itself, on a connection of its own.
inline void Exec(TDatabaseConnection& db, const QString& sql, bool mayFail = false) {
  db.Run([&](QSqlDatabase& d) {
    QSqlQuery q(d);
    if (!q.exec(sql) && !mayFail)
      ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
  });
}

inline QVariant Scalar(TDatabaseConnection& db, const QString& sql) {
  return db.Run([&](QSqlDatabase& d) {
    QSqlQuery q(d);
    if (!q.exec(sql) || !q.next()) {
      ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
      return QVariant();
    }
    return q.value(0);
  });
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
