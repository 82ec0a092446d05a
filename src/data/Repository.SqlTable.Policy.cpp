// What the SQL table says was sent, for the sending policy: the rows sent to a number and
// their counts. Sent rows (STATUS 1) count wherever they were sent from, so that instances
// sharing the table share the counts.
#include "Repository.SqlTable.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>

#include "Repository.Database.h"
#include "Repository.Migration.h"
#include "BoundQuery.h"

using namespace sqltable;

namespace {

// A row sent at or after the date and time bound as :D<n>, :E<n> (same date) and :H<n>.
QString DesdeSql(int n) {
  // With Desde at 10:00 on some day, a row processed that day at 09:59 is left out, while one at
  // 10:00 or on any later day counts; a date-only comparison would count the whole day.
  return QStringLiteral(
             "(DATA_PROCESSADO > :D%1 OR (DATA_PROCESSADO = :E%1 AND "
             "HORA_PROCESSADO >= :H%1))")
      .arg(n);
}

// :D and :E are both bound to the same date, so the two halves of DesdeSql(n) test the same
// instant.
void BindDesde(TBoundQuery& q, int n, const QDateTime& Desde) {
  q.bindValue(QStringLiteral(":D%1").arg(n), Desde.date());
  q.bindValue(QStringLiteral(":E%1").arg(n), Desde.date());
  q.bindValue(QStringLiteral(":H%1").arg(n), Desde.time());
}

}  // namespace

// Adds the DESTINO index once per data source. FIndiceEm keeps the source it was made for, so
// pointing the config at another server or database runs the migration again. EsquecerColunas
// clears it for a recreated table.
void TSqlTableSource::IndiceDestino() {
  const QString source = SourceOf(FDB.Config());
  if (FIndiceEm == source) return;
  TMigrationRunner(FDB).AddDestinoIndex();
  FIndiceEm = source;
}

std::vector<TSqlTableSource::TEnviada> TSqlTableSource::EnviadasPara(
    const QString& Destino, const QDateTime& Desde, int Limite) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    std::vector<TEnviada> rows;
    IndiceDestino();
    // Throws on an unknown code page before any row is fetched.
    const QString codePage = KnownCodePage(FDB);
    TBoundQuery q(conn);
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral("SELECT ID, TEXTO, CASE WHEN ARQUIVO IS NULL THEN 0 ELSE 1 END "
                                  "FROM INTEGRACAO WHERE DESTINO = :Destino AND STATUS = 1 AND ") +
                   DesdeSql(1) + QStringLiteral(" ORDER BY ID DESC")))
      FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":Destino"), Destino);
    BindDesde(q, 1, Desde);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    // Stops at Limite rows. Since the order is newest ID first, the list holds the most recent
    // sends, and a Limite of zero or less gives an empty list.
    while (int(rows.size()) < Limite && q.next())
      rows.push_back({IntOf(q.value(0)), TextOf(q.value(1), codePage), IntOf(q.value(2)) != 0});
    // A fetch that fails half-way raises an error instead of returning a shorter list.
    if (q.lastError().isValid()) FDB.RaiseStatementError(q.lastError());
    return rows;
  });
}

std::pair<int64_t, int64_t> TSqlTableSource::ContarEnviadas(const QString& Destino,
                                                                  const QDateTime& DesdeA,
                                                                  const QDateTime& DesdeB) {
  return FDB.RunConnected([&](QSqlDatabase& conn) -> std::pair<int64_t, int64_t> {
    IndiceDestino();
    TBoundQuery q(conn);
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral("SELECT SUM(CASE WHEN %1 THEN 1 ELSE 0 END), SUM(CASE WHEN %2 "
                                  "THEN 1 ELSE 0 END) FROM INTEGRACAO WHERE DESTINO = :Destino AND "
                                  "STATUS = 1 AND %3")
                       .arg(DesdeSql(1), DesdeSql(2), DesdeSql(3))))
      FDB.RaiseStatementError(q.lastError());
    BindDesde(q, 1, DesdeA);
    BindDesde(q, 2, DesdeB);
    q.bindValue(QStringLiteral(":Destino"), Destino);
    // The WHERE keeps rows from the earlier of the two times, so each SUM sees all its rows. With
    // A one hour ago and B one day ago, it scans the last day.
    BindDesde(q, 3, std::min(DesdeA, DesdeB));
    if (!q.exec() || !q.next()) FDB.RaiseStatementError(q.lastError());
    // SUM over no rows is NULL, which reads as 0 here.
    return {q.value(0).toLongLong(), q.value(1).toLongLong()};
  });
}
