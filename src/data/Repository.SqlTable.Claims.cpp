// Several instances on one SQL table: claims, leases, hand-overs and the instances' roll.
#include "Repository.SqlTable.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "Repository.Database.h"
#include "Repository.Dialect.h"
#include "BoundQuery.h"

using namespace sqltable;

namespace {

// The rows of Eu; empty: of the instance without a name, which never writes INSTANCIA.
QString DonoSql(const QString& Eu) {
  // BindDono mirrors this clause and binds :Eu only when the clause contains it.
  return Eu.isEmpty() ? QStringLiteral("INSTANCIA IS NULL") : QStringLiteral("INSTANCIA = :Eu");
}

void BindDono(TBoundQuery& q, const QString& Eu) {
  if (!Eu.isEmpty()) q.bindValue(QStringLiteral(":Eu"), Eu);
}

// Another instance's update of the same row in the same moment: on Firebird the later one
// fails; on MariaDB a deadlock victim. Either way the row is not ours.
bool IsConcurrentUpdate(const QSqlError& e) {
  // Both the text and the native code are checked, because drivers differ in which one they fill.
  // A match makes callers treat the row as lost to another instance rather than raise.
  const QString text = e.databaseText() + QLatin1Char(' ') + e.driverText();
  const QString native = e.nativeErrorCode();
  return text.contains(QLatin1String("concurrent update"), Qt::CaseInsensitive) ||
         text.contains(QLatin1String("deadlock"), Qt::CaseInsensitive) ||
         text.contains(QLatin1String("lock conflict"), Qt::CaseInsensitive) ||
         native == QLatin1String("1213") || native == QLatin1String("40001") ||
         native == QLatin1String("40P01");
}

}  // namespace

// The single-instance count, narrowed by kRoteada and by kLivre, which is evaluated at the
// server's current time from AgoraSql.
int64_t TSqlTableSource::ContarPendentes(int MaxTentativas, const TInstancia& Eu) {
  return FDB.RunConnected([&](QSqlDatabase& conn) -> int64_t {
    TBoundQuery q(conn);
    q.setForwardOnly(true);
    if (!q.prepare(kContarPendentes + QStringLiteral(" AND ") + kRoteada + QStringLiteral(" AND ") +
                   kLivre.arg(AgoraSql(FDB.DriverCode()))))
      FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":MaxTentativas"), MaxTentativas);
    BindInstancia(q, Eu);
    if (!q.exec() || !q.next()) FDB.RaiseStatementError(q.lastError());
    return q.value(0).toLongLong();
  });
}

// Caches per source: once all three columns are found, FInstanciasEm holds the source and later
// calls skip SondarColunas. A failed probe caches nothing, so the next call probes again.
bool TSqlTableSource::ColunasInstancia(QSqlDatabase& conn) {
  const QString source = SourceOf(FDB.Config());
  if (FInstanciasEm == source) return true;
  const QSet<QString>& columns = SondarColunas(conn);
  for (const char* c : {"INSTANCIA", "INSTANCIA_ESTADO", "INSTANCIA_DESDE"})
    if (!columns.contains(QString::fromLatin1(c))) return false;
  FInstanciasEm = source;
  return true;
}

std::vector<TMessageModel> TSqlTableSource::GetPendentes(int MaxTentativas,
                                                               const TInstancia& Eu) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    return LerPendentes(conn, MaxTentativas, &Eu);
  });
}

// Claims the row for Eu with state 1 and INSTANCIA_DESDE set to the server's now. This happens
// only while the row is waiting, below MaxTentativas, routed to Eu and free. Returns true when
// this call holds the claim.
bool TSqlTableSource::Reservar(int ID, int MaxTentativas, const TInstancia& Eu) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    const QString code = FDB.DriverCode();
    const QString agora = AgoraSql(code);
    // One conditional update: of two instances claiming the same row, the affected-row
    // count tells the one that got it.
    TBoundQuery q(conn);
    // One agora feeds both the new INSTANCIA_DESDE and kLivre, so the claim and the freeness test
    // read the same clock.
    if (!q.prepare(QStringLiteral("UPDATE INTEGRACAO SET INSTANCIA = :Eu, INSTANCIA_ESTADO = 1, "
                                  "INSTANCIA_DESDE = %1 WHERE ID = :ID AND STATUS = 0 AND "
                                  "TENTATIVAS < :MaxTentativas AND %2 AND %3")
                       .arg(agora, kRoteada, kLivre.arg(agora))))
      FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":Eu"), Eu.Nome);
    q.bindValue(QStringLiteral(":ID"), ID);
    q.bindValue(QStringLiteral(":MaxTentativas"), MaxTentativas);
    BindInstancia(q, Eu);
    if (!q.exec()) {
      // Another instance updated the row at the same moment, so this is reported as not claimed
      // instead of raised.
      if (IsConcurrentUpdate(q.lastError())) return false;
      FDB.RaiseStatementError(q.lastError());
    }
    if (q.numRowsAffected() == 1) return true;
    // Dialects that count matched rows have already answered: 0 affected rows means the row is
    // held elsewhere or is no longer claimable.
    if (!SqlDialectOf(code)->CountsChangedRows) return false;
    // MariaDB counts changed rows, not matched ones: its own claim renewed within the same
    // second changes nothing. Nobody else can take an unexpired claim, so it is still ours.
    TBoundQuery own(conn);
    own.setForwardOnly(true);
    // Example: a renewal within the same second reports 0 affected rows, yet this COUNT returns 1,
    // so the call returns true.
    if (!own.prepare(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO WHERE ID = :ID AND "
                                    "STATUS = 0 AND INSTANCIA = :Eu AND INSTANCIA_ESTADO = 1")))
      FDB.RaiseStatementError(own.lastError());
    own.bindValue(QStringLiteral(":ID"), ID);
    own.bindValue(QStringLiteral(":Eu"), Eu.Nome);
    if (!own.exec() || !own.next()) FDB.RaiseStatementError(own.lastError());
    return own.value(0).toInt() == 1;
  });
}

// Counts the attempt and hands the row over in one update, so the two always happen together. With
// Eu empty, the unnamed instance never claimed the row, so state NULL or 0 is accepted instead of
// 1.
bool TSqlTableSource::IniciarEnvio(int ID, const QString& Eu) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    // Handed over (state 2): a named instance never claims the row from now on.
    TBoundQuery q(conn);
    if (!q.prepare(QStringLiteral("UPDATE INTEGRACAO SET TENTATIVAS = TENTATIVAS + 1, "
                                  "INSTANCIA_ESTADO = 2, INSTANCIA_DESDE = %1 WHERE ID = :ID AND "
                                  "STATUS = 0 AND %2 AND %3")
                       .arg(AgoraSql(FDB.DriverCode()), DonoSql(Eu),
                            Eu.isEmpty() ? QStringLiteral("(INSTANCIA_ESTADO IS NULL OR "
                                                          "INSTANCIA_ESTADO = 0)")
                                         : QStringLiteral("INSTANCIA_ESTADO = 1"))))
      FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":ID"), ID);
    BindDono(q, Eu);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    // False when the row is no longer waiting, or is not held by Eu in the expected state.
    return q.numRowsAffected() == 1;
  });
}

// Example: with MaxTentativas 3, a waiting row with TENTATIVAS 3 gets STATUS 2, while TENTATIVAS 2
// leaves it unchanged.
bool TSqlTableSource::MarcarErroSeEsgotada(int ID, int MaxTentativas) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    TBoundQuery q(conn);
    if (!q.prepare(QStringLiteral("UPDATE INTEGRACAO SET STATUS = 2 WHERE ID = :ID AND STATUS = 0 "
                                  "AND TENTATIVAS >= :MaxTentativas")))
      FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":ID"), ID);
    q.bindValue(QStringLiteral(":MaxTentativas"), MaxTentativas);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    return q.numRowsAffected() == 1;
  });
}

void TSqlTableSource::Liberar(int ID, const QString& Eu) {
  FDB.RunConnected([&](QSqlDatabase& conn) {
    TBoundQuery q(conn);
    // Clears the claim only where Eu owns the row, whatever its STATUS. Another instance's row is
    // left untouched.
    if (!q.prepare(QStringLiteral("UPDATE INTEGRACAO SET INSTANCIA = NULL, INSTANCIA_ESTADO = 0, "
                                  "INSTANCIA_DESDE = NULL WHERE ID = :ID AND ") +
                   DonoSql(Eu)))
      FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":ID"), ID);
    BindDono(q, Eu);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
  });
}

// Rows Eu handed over (state 2) that are still waiting: sends that started but were never
// recorded.
std::vector<int> TSqlTableSource::EnviosInterrompidos(const QString& Eu) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    std::vector<int> ids;
    TBoundQuery q(conn);
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral("SELECT ID FROM INTEGRACAO WHERE STATUS = 0 AND %1 "
                                  "AND INSTANCIA_ESTADO = 2 ORDER BY ID")
                       .arg(DonoSql(Eu))))
      FDB.RaiseStatementError(q.lastError());
    BindDono(q, Eu);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    while (q.next()) ids.push_back(IntOf(q.value(0)));
    // next() returning false may mean an error rather than the end of the rows; lastError tells
    // the two apart.
    if (q.lastError().isValid()) FDB.RaiseStatementError(q.lastError());
    return ids;
  });
}

// Gives STATUS 3 to rows another instance handed over more than IncertoSegundos ago and never
// recorded. Returns each marked row with its owner.
std::vector<std::pair<int, QString>> TSqlTableSource::MarcarIncertos(const QString& Eu,
                                                                           int IncertoSegundos) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    // The SELECT and every UPDATE share this condition. INSTANCIA <> :Eu excludes Eu's own rows
    // and, since a NULL comparison is unknown, rows with no INSTANCIA.
    const QString vencido = QStringLiteral(
                                "STATUS = 0 AND INSTANCIA_ESTADO = 2 AND INSTANCIA <> :Eu AND "
                                "INSTANCIA_DESDE + :Prazo < %1")
                                .arg(AgoraSql(FDB.DriverCode()));
    std::vector<std::pair<int, QString>> found, marked;
    {
      TBoundQuery q(conn);
      q.setForwardOnly(true);
      if (!q.prepare(QStringLiteral("SELECT ID, INSTANCIA FROM INTEGRACAO WHERE ") + vencido +
                     QStringLiteral(" ORDER BY ID")))
        FDB.RaiseStatementError(q.lastError());
      q.bindValue(QStringLiteral(":Eu"), Eu);
      q.bindValue(QStringLiteral(":Prazo"), IncertoSegundos);
      if (!q.exec()) FDB.RaiseStatementError(q.lastError());
      while (q.next()) found.emplace_back(IntOf(q.value(0)), q.value(1).toString().trimmed());
      if (q.lastError().isValid()) FDB.RaiseStatementError(q.lastError());
    }
    // Rows are updated one at a time so each result is known; a row lost to a concurrent update is
    // skipped.
    for (const auto& [id, owner] : found) {
      // The owner may have come back and recorded the row meanwhile.
      TBoundQuery q(conn);
      if (!q.prepare(QStringLiteral("UPDATE INTEGRACAO SET STATUS = 3 WHERE ID = :ID AND ") +
                     vencido))
        FDB.RaiseStatementError(q.lastError());
      q.bindValue(QStringLiteral(":ID"), id);
      q.bindValue(QStringLiteral(":Eu"), Eu);
      q.bindValue(QStringLiteral(":Prazo"), IncertoSegundos);
      if (!q.exec()) {
        if (IsConcurrentUpdate(q.lastError())) continue;
        FDB.RaiseStatementError(q.lastError());
      }
      // Example: if three rows are found and one owner records its row meanwhile, two are
      // returned.
      if (q.numRowsAffected() == 1) marked.emplace_back(id, owner);
    }
    return marked;
  });
}

// Names of instances that have a waiting row or a claim time within JanelaSegundos of now, sorted.
// Without the instance columns the list is empty and ComColunas stays false, as it also does if
// the call raises.
QStringList TSqlTableSource::OutrasInstancias(int JanelaSegundos, bool& ComColunas) {
  ComColunas = false;
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    QStringList names;
    if (!ColunasInstancia(conn)) return names;
    ComColunas = true;
    TBoundQuery q(conn);
    q.setForwardOnly(true);
    // Only named instances write INSTANCIA; the one without a name leaves it NULL.
    if (!q.prepare(QStringLiteral("SELECT DISTINCT INSTANCIA FROM INTEGRACAO WHERE INSTANCIA IS "
                                  "NOT NULL AND (STATUS = 0 OR INSTANCIA_DESDE + :Janela >= %1)")
                       .arg(AgoraSql(FDB.DriverCode()))))
      FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":Janela"), JanelaSegundos);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    while (q.next()) names << q.value(0).toString().trimmed();
    if (q.lastError().isValid()) FDB.RaiseStatementError(q.lastError());
    names.sort();
    return names;
  });
}

bool TSqlTableSource::TemColunasInstancia() {
  return FDB.RunConnected(
      [&](QSqlDatabase& conn) { return ColunasInstancia(conn); });
}

// Marks Eu as alive by updating VISTO, or inserts a row when none matched. Without Numero the
// update leaves NUMERO unchanged.
void TSqlTableSource::Anunciar(const TInstancia& Eu) {
  FDB.RunConnected([&](QSqlDatabase& conn) {
    const QString agora = AgoraSql(FDB.DriverCode());
    // Not logged in yet: the number it had stays noted.
    const bool numero = !Eu.Numero.isEmpty();
    TBoundQuery q(conn);
    if (!q.prepare(QStringLiteral("UPDATE INTEGRACAO_INSTANCIAS SET %1VISTO = %2 WHERE NOME = :Eu")
                       .arg(numero ? QStringLiteral("NUMERO = :Numero, ") : QString(), agora)))
      FDB.RaiseStatementError(q.lastError());
    if (numero) q.bindValue(QStringLiteral(":Numero"), Eu.Numero);
    q.bindValue(QStringLiteral(":Eu"), Eu.Nome);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    // Any affected row means Eu's row exists; zero affected rows falls through to the insert.
    if (q.numRowsAffected() > 0) return;
    TBoundQuery insert(conn);
    if (!insert.prepare(QStringLiteral("INSERT INTO INTEGRACAO_INSTANCIAS (NOME, NUMERO, VISTO) "
                                       "VALUES (:Eu, :Numero, %1)")
                            .arg(agora)))
      FDB.RaiseStatementError(insert.lastError());
    insert.bindValue(QStringLiteral(":Eu"), Eu.Nome);
    // A typed null QString, so NUMERO is bound as NULL.
    insert.bindValue(QStringLiteral(":Numero"),
                     numero ? QVariant(Eu.Numero) : QVariant(QMetaType::fromType<QString>()));
    // Already there: MariaDB counts only changed rows, and the same second changes nothing.
    insert.exec();
  });
}

// Counts waiting rows per REMETENTE that names neither a live instance's NOME nor its NUMERO. An
// instance is live when its VISTO is within JanelaSegundos of now.
std::vector<std::pair<QString, int64_t>> TSqlTableSource::SemInstancia(int MaxTentativas,
                                                                             int JanelaSegundos) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    // Used twice with %1 set to 1 and then 2, which yields the distinct placeholders :Janela1 and
    // :Janela2 bound below.
    const QString vivas =
        QStringLiteral("FROM INTEGRACAO_INSTANCIAS WHERE VISTO + :Janela%1 >= %2");
    const QString code = FDB.DriverCode();
    const QString agora = AgoraSql(code);
    // Oracle keeps '' as NULL, and a comparison with '' would exclude every row there.
    const QString preenchido = SqlDialectOf(code)->EmptyTextIsNull
                                   ? QStringLiteral("REMETENTE IS NOT NULL")
                                   : QStringLiteral("REMETENTE IS NOT NULL AND REMETENTE <> ''");
    TBoundQuery q(conn);
    q.setForwardOnly(true);
    // The NUMERO subquery excludes NULL, because a NULL in a NOT IN list makes the test unknown
    // for every row and would hide them all.
    if (!q.prepare(QStringLiteral("SELECT REMETENTE, COUNT(*) FROM INTEGRACAO WHERE STATUS = 0 AND "
                                  "TENTATIVAS < :MaxTentativas AND %1 AND REMETENTE NOT IN "
                                  "(SELECT NOME %2) AND REMETENTE NOT IN (SELECT NUMERO %3 AND "
                                  "NUMERO IS NOT NULL) GROUP BY REMETENTE ORDER BY REMETENTE")
                       .arg(preenchido, vivas.arg(1).arg(agora), vivas.arg(2).arg(agora))))
      FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":MaxTentativas"), MaxTentativas);
    q.bindValue(QStringLiteral(":Janela1"), JanelaSegundos);
    q.bindValue(QStringLiteral(":Janela2"), JanelaSegundos);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    std::vector<std::pair<QString, int64_t>> rows;
    while (q.next()) rows.emplace_back(q.value(0).toString().trimmed(), q.value(1).toLongLong());
    if (q.lastError().isValid()) FDB.RaiseStatementError(q.lastError());
    return rows;
  });
}
