// Receipts and replies in the SQL table: the WhatsApp id of a row, its delivery state, the
// replies' table.
#include "Repository.SqlTable.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "Errors.h"
#include "Repository.Database.h"
#include "BoundQuery.h"

using namespace sqltable;

namespace {

// A receipt moves the state forward only; an error stands only for a message not yet past
// the server. Reading implies delivery, so it fills a delivery time that never came.
const QString kReciboWhere =
    QStringLiteral(" WHERE ID_WHATSAPP = :IdWhatsApp AND (STATUS_ENTREGA IS NULL OR ");
const QString kReciboAvanca = QStringLiteral("STATUS_ENTREGA < :Limite)");
const QString kReciboErro = QStringLiteral("STATUS_ENTREGA IN (0, 1))");
const QString kReciboDono =
    QStringLiteral("SELECT ID, DESTINO FROM INTEGRACAO WHERE ID_WHATSAPP = :IdWhatsApp");
const QString kInserirResposta = QStringLiteral(
    "INSERT INTO INTEGRACAO_RESPOSTAS (REMETENTE, REMETENTE_LID, TEXTO, ARQUIVO, NOME_ARQUIVO, "
    "DATA_HORA, ID_WHATSAPP, ID_INTEGRACAO, STATUS) VALUES (:Remetente, :Lid, :Texto, :Arquivo, "
    ":NomeArquivo, :Quando, :IdWhatsApp, :IdIntegracao, 0)");

}  // namespace

bool TSqlTableSource::ColunasRecibo(QSqlDatabase& conn) {
  const QString source = SourceOf(FDB.Config());
  if (FRecibosEm == source) return true;
  TBoundQuery q(conn);
  q.setForwardOnly(true);
  if (!q.exec(QStringLiteral("SELECT ID_WHATSAPP, STATUS_ENTREGA, DATA_ENTREGA, DATA_LEITURA "
                             "FROM INTEGRACAO WHERE 1 = 0"))) {
    // A server that is gone is not a table without the columns.
    try {
      FDB.RaiseStatementError(q.lastError());
    } catch (const std::exception& e) {
      if (IsSourceUnavailable(e)) throw;
    }
    return false;
  }
  FRecibosEm = source;
  return true;
}

bool TSqlTableSource::TemColunasRecibo() {
  return FDB.RunConnected(
      [&](QSqlDatabase& conn) { return ColunasRecibo(conn); });
}

TSqlTableSource::TReciboGravado TSqlTableSource::RegistrarRecibo(
    const TRecibo& Recibo) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    TReciboGravado r;
    if (Recibo.IdWhatsApp.isEmpty()) return r;
    QString sql = QStringLiteral("UPDATE INTEGRACAO SET STATUS_ENTREGA = :Estado");
    if (Recibo.Estado >= eeEntregue)
      sql += QStringLiteral(", DATA_ENTREGA = COALESCE(DATA_ENTREGA, :Entrega)");
    if (Recibo.Estado >= eeLida)
      sql += QStringLiteral(", DATA_LEITURA = COALESCE(DATA_LEITURA, :Leitura)");
    sql += kReciboWhere + (Recibo.Estado < eeAguardando ? kReciboErro : kReciboAvanca);
    TBoundQuery q(conn);
    if (!q.prepare(sql)) FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":Estado"), Recibo.Estado);
    if (Recibo.Estado >= eeEntregue) q.bindValue(QStringLiteral(":Entrega"), Recibo.Quando);
    if (Recibo.Estado >= eeLida) q.bindValue(QStringLiteral(":Leitura"), Recibo.Quando);
    q.bindValue(QStringLiteral(":IdWhatsApp"), Recibo.IdWhatsApp);
    if (Recibo.Estado >= eeAguardando) q.bindValue(QStringLiteral(":Limite"), Recibo.Estado);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    const bool changed = q.numRowsAffected() > 0;
    // Which row, only where someone needs to know: an error is told on the console, and a
    // receipt that changed nothing may belong to a row not yet marked.
    if (changed && Recibo.Estado >= eeAguardando) {
      r.Resultado = rrGravado;
      return r;
    }
    TBoundQuery owner(conn);
    owner.setForwardOnly(true);
    if (!owner.prepare(kReciboDono)) FDB.RaiseStatementError(owner.lastError());
    owner.bindValue(QStringLiteral(":IdWhatsApp"), Recibo.IdWhatsApp);
    if (!owner.exec()) FDB.RaiseStatementError(owner.lastError());
    if (!owner.next()) {
      if (owner.lastError().isValid()) FDB.RaiseStatementError(owner.lastError());
      return r;
    }
    r.Resultado = changed ? rrGravado : rrSemMudanca;
    r.ID = IntOf(owner.value(0));
    r.Destino = TextOf(owner.value(1), FDB.Config().CodePage);
    return r;
  });
}

int TSqlTableSource::GravarResposta(const TResposta& Resposta) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    int linha = 0;
    QString remetente = Resposta.Remetente;
    bool lid = Resposta.RemetenteLid;
    if (!Resposta.IdCitada.isEmpty()) {
      TBoundQuery owner(conn);
      owner.setForwardOnly(true);
      if (!owner.prepare(kReciboDono)) FDB.RaiseStatementError(owner.lastError());
      owner.bindValue(QStringLiteral(":IdWhatsApp"), Resposta.IdCitada);
      if (!owner.exec()) FDB.RaiseStatementError(owner.lastError());
      if (owner.next()) {
        linha = IntOf(owner.value(0));
        // A privacy id WhatsApp did not map, answering our row: its DESTINO is the number.
        const QString destino = owner.value(1).toString().trimmed();
        if (lid && !destino.isEmpty()) {
          remetente = destino;
          lid = false;
        }
      }
    }
    TBoundQuery q(conn);
    if (!q.prepare(kInserirResposta)) FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":Remetente"), remetente);
    q.bindValue(QStringLiteral(":Lid"), lid ? 1 : 0);
    q.bindValue(QStringLiteral(":Texto"), Resposta.Texto);
    q.bindValue(QStringLiteral(":Arquivo"), Resposta.Arquivo.isEmpty()
                                                ? QVariant(QMetaType::fromType<QByteArray>())
                                                : QVariant(Resposta.Arquivo));
    q.bindValue(QStringLiteral(":NomeArquivo"), Resposta.NomeArquivo.isEmpty()
                                                    ? QVariant(QMetaType::fromType<QString>())
                                                    : QVariant(Resposta.NomeArquivo));
    q.bindValue(QStringLiteral(":Quando"), Resposta.Quando);
    q.bindValue(QStringLiteral(":IdWhatsApp"), Resposta.IdWhatsApp);
    q.bindValue(QStringLiteral(":IdIntegracao"),
                linha ? QVariant(linha) : QVariant(QMetaType::fromType<int>()));
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    return linha;
  });
}
