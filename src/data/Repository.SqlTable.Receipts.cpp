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
const QString kReceiptWhere =
    QStringLiteral(" WHERE ID_WHATSAPP = :IdWhatsApp AND (STATUS_ENTREGA IS NULL OR ");
const QString kReceiptAdvances = QStringLiteral("STATUS_ENTREGA < :Limite)");
const QString kReceiptError = QStringLiteral("STATUS_ENTREGA IN (0, 1))");
const QString kReceiptOwner =
    QStringLiteral("SELECT ID, DESTINO FROM INTEGRACAO WHERE ID_WHATSAPP = :IdWhatsApp");
const QString kInsertReply = QStringLiteral(
    "INSERT INTO INTEGRACAO_RESPOSTAS (REMETENTE, REMETENTE_LID, TEXTO, ARQUIVO, NOME_ARQUIVO, "
    "DATA_HORA, ID_WHATSAPP, ID_INTEGRACAO, STATUS) VALUES (:Remetente, :Lid, :Texto, :Arquivo, "
    ":NomeArquivo, :Quando, :IdWhatsApp, :IdIntegracao, 0)");

}  // namespace

bool TSqlTableSource::ReceiptColumns(QSqlDatabase& conn) {
  const QString source = SourceOf(FDB.Config());
  if (FReceiptColumnsIn == source) return true;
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
  FReceiptColumnsIn = source;
  return true;
}

bool TSqlTableSource::HasReceiptColumns() {
  return FDB.RunConnected(
      [&](QSqlDatabase& conn) { return ReceiptColumns(conn); });
}

TSqlTableSource::TReceiptWritten TSqlTableSource::RecordReceipt(
    const TReceipt& Receipt) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    TReceiptWritten r;
    if (Receipt.IdWhatsApp.isEmpty()) return r;
    QString sql = QStringLiteral("UPDATE INTEGRACAO SET STATUS_ENTREGA = :Estado");
    if (Receipt.Estado >= eeEntregue)
      sql += QStringLiteral(", DATA_ENTREGA = COALESCE(DATA_ENTREGA, :Entrega)");
    if (Receipt.Estado >= eeLida)
      sql += QStringLiteral(", DATA_LEITURA = COALESCE(DATA_LEITURA, :Leitura)");
    sql += kReceiptWhere + (Receipt.Estado < eeAguardando ? kReceiptError : kReceiptAdvances);
    TBoundQuery q(conn);
    if (!q.prepare(sql)) FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":Estado"), Receipt.Estado);
    if (Receipt.Estado >= eeEntregue) q.bindValue(QStringLiteral(":Entrega"), Receipt.Quando);
    if (Receipt.Estado >= eeLida) q.bindValue(QStringLiteral(":Leitura"), Receipt.Quando);
    q.bindValue(QStringLiteral(":IdWhatsApp"), Receipt.IdWhatsApp);
    if (Receipt.Estado >= eeAguardando) q.bindValue(QStringLiteral(":Limite"), Receipt.Estado);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    const bool changed = q.numRowsAffected() > 0;
    // Which row, only where someone needs to know: an error is told on the console, and a
    // receipt that changed nothing may belong to a row not yet marked.
    if (changed && Receipt.Estado >= eeAguardando) {
      r.Resultado = rrGravado;
      return r;
    }
    TBoundQuery owner(conn);
    owner.setForwardOnly(true);
    if (!owner.prepare(kReceiptOwner)) FDB.RaiseStatementError(owner.lastError());
    owner.bindValue(QStringLiteral(":IdWhatsApp"), Receipt.IdWhatsApp);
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

int TSqlTableSource::RecordReply(const TReply& Reply) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    int linha = 0;
    QString remetente = Reply.Remetente;
    bool lid = Reply.RemetenteLid;
    if (!Reply.IdCitada.isEmpty()) {
      TBoundQuery owner(conn);
      owner.setForwardOnly(true);
      if (!owner.prepare(kReceiptOwner)) FDB.RaiseStatementError(owner.lastError());
      owner.bindValue(QStringLiteral(":IdWhatsApp"), Reply.IdCitada);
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
    if (!q.prepare(kInsertReply)) FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":Remetente"), remetente);
    q.bindValue(QStringLiteral(":Lid"), lid ? 1 : 0);
    q.bindValue(QStringLiteral(":Texto"), Reply.Texto);
    q.bindValue(QStringLiteral(":Arquivo"), Reply.Arquivo.isEmpty()
                                                ? QVariant(QMetaType::fromType<QByteArray>())
                                                : QVariant(Reply.Arquivo));
    q.bindValue(QStringLiteral(":NomeArquivo"), Reply.NomeArquivo.isEmpty()
                                                    ? QVariant(QMetaType::fromType<QString>())
                                                    : QVariant(Reply.NomeArquivo));
    q.bindValue(QStringLiteral(":Quando"), Reply.Quando);
    q.bindValue(QStringLiteral(":IdWhatsApp"), Reply.IdWhatsApp);
    q.bindValue(QStringLiteral(":IdIntegracao"),
                linha ? QVariant(linha) : QVariant(QMetaType::fromType<int>()));
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    return linha;
  });
}
