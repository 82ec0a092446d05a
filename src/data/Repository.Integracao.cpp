#include "Repository.Integracao.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include "Errors.h"
#include "Repository.Database.h"
#include "Repository.TableFile.h"

namespace {

const QString kSelectPendentes = QStringLiteral(
    "SELECT ID, DESTINO, TEXTO, NOME_ARQUIVO, ARQUIVO, STATUS,        DATA_PROCESSADO, "
    "HORA_PROCESSADO, TENTATIVAS FROM INTEGRACAO WHERE STATUS = 0 AND TENTATIVAS < "
    ":MaxTentativas ORDER BY ID");
const QString kMarcarProcessado = QStringLiteral(
    "UPDATE INTEGRACAO SET STATUS = 1,   DATA_PROCESSADO = :DataProc,   HORA_PROCESSADO = "
    ":HoraProc WHERE ID = :ID");
const QString kMarcarErro = QStringLiteral("UPDATE INTEGRACAO SET STATUS = 2 WHERE ID = :ID");
const QString kIncrementarTentativas =
    QStringLiteral("UPDATE INTEGRACAO SET TENTATIVAS = TENTATIVAS + 1 WHERE ID = :ID");
const QString kDevolverTentativa = QStringLiteral(
    "UPDATE INTEGRACAO SET TENTATIVAS = TENTATIVAS - 1 WHERE ID = :ID AND TENTATIVAS > 0");
const QString kDeletar = QStringLiteral("DELETE FROM INTEGRACAO WHERE ID = :ID");
const QString kLimparAntigos =
    QStringLiteral("DELETE FROM INTEGRACAO WHERE STATUS = 1 AND DATA_PROCESSADO < :DataCorte");

// Column positions of kSelectPendentes.
enum { cID, cDestino, cTexto, cNomeArquivo, cArquivo, cStatus, cData, cHora, cTentativas };

// Text columns may come as text BLOBs (Firebird BLOB SUB_TYPE TEXT): bytes are UTF-8.
QString TextOf(const QVariant& v) {
  if (v.isNull()) return {};
  if (v.typeId() == QMetaType::QByteArray) return QString::fromUtf8(v.toByteArray());
  return v.toString();
}

int IntOf(const QVariant& v) { return v.isNull() ? 0 : v.toInt(); }

QDate DateOf(const QVariant& v) {
  if (v.isNull()) return {};
  if (v.typeId() == QMetaType::QDateTime) return v.toDateTime().date();
  if (v.typeId() == QMetaType::QString) {
    const QString s = v.toString().trimmed();
    QDate d = QDate::fromString(s.left(10), Qt::ISODate);
    return d;
  }
  return v.toDate();
}

QTime TimeOf(const QVariant& v) {
  if (v.isNull()) return {};
  if (v.typeId() == QMetaType::QDateTime) return v.toDateTime().time();
  if (v.typeId() == QMetaType::QString) {
    QString s = v.toString().trimmed();
    // A date-time text keeps its time part.
    if (s.size() > 10 && (s[10] == QLatin1Char(' ') || s[10] == QLatin1Char('T'))) s = s.mid(11);
    QTime t = QTime::fromString(s, Qt::ISODateWithMs);
    if (!t.isValid()) t = QTime::fromString(s, Qt::ISODate);
    return t;
  }
  return v.toTime();
}

template <class Op>
void ExecById(TDatabaseConnection& db, const QString& sql, int ID, Op tableFileOp) {
  db.RunConnected([&](QSqlDatabase& conn) {
    if (TTableFileStore* store = db.TableFileStore()) return tableFileOp(*store);
    QSqlQuery q(conn);
    if (!q.prepare(sql)) db.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":ID"), ID);
    if (!q.exec()) db.RaiseStatementError(q.lastError());
  });
}

}  // namespace

TIntegracaoRepository::TIntegracaoRepository(TDatabaseConnection& ADB) : FDB(ADB) {}

std::vector<TMessageModel> TIntegracaoRepository::GetPendentes(int MaxTentativas) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    if (TTableFileStore* store = FDB.TableFileStore()) return store->GetPendentes(MaxTentativas);
    std::vector<TMessageModel> result;
    QSqlQuery q(conn);
    q.setForwardOnly(true);
    if (!q.prepare(kSelectPendentes)) FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":MaxTentativas"), MaxTentativas);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    const int tentativas = q.record().indexOf(QStringLiteral("TENTATIVAS"));
    while (q.next()) result.push_back(PreencherModelo(q, tentativas));
    // A row fetch that failed half-way is an error, not a shorter list.
    if (q.lastError().isValid()) FDB.RaiseStatementError(q.lastError());
    return result;
  });
}

TMessageModel TIntegracaoRepository::PreencherModelo(const QSqlQuery& q, int TentativasColumn) {
  TMessageModel m = TMessageModel::Empty();
  m.ID = IntOf(q.value(cID));
  m.Destino = TextOf(q.value(cDestino));
  m.Texto = TextOf(q.value(cTexto));
  m.NomeArquivo = TextOf(q.value(cNomeArquivo));
  m.Status = static_cast<TMessageStatus>(IntOf(q.value(cStatus)));
  m.DataProcessado = DateOf(q.value(cData));
  m.HoraProcessado = TimeOf(q.value(cHora));
  m.Tentativas = TentativasColumn >= 0 ? IntOf(q.value(TentativasColumn)) : 0;
  // Bytes only for a row that names its file; a column that cannot be read as bytes
  // counts as no attachment.
  if (!m.NomeArquivo.isEmpty()) {
    const QVariant blob = q.value(cArquivo);
    if (!blob.isNull() &&
        (blob.typeId() == QMetaType::QByteArray || blob.typeId() == QMetaType::QString))
      m.ArquivoBlob = blob.toByteArray();
  }
  return m;
}

void TIntegracaoRepository::MarcarProcessado(int ID) {
  FDB.RunConnected([&](QSqlDatabase& conn) {
    if (TTableFileStore* store = FDB.TableFileStore()) return store->MarcarProcessado(ID);
    QSqlQuery q(conn);
    if (!q.prepare(kMarcarProcessado)) FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":DataProc"), QDate::currentDate());
    q.bindValue(QStringLiteral(":HoraProc"), QTime::currentTime());
    q.bindValue(QStringLiteral(":ID"), ID);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
  });
}

void TIntegracaoRepository::MarcarErro(int ID) {
  ExecById(FDB, kMarcarErro, ID, [ID](TTableFileStore& s) { s.MarcarErro(ID); });
}

void TIntegracaoRepository::IncrementarTentativas(int ID) {
  ExecById(FDB, kIncrementarTentativas, ID,
           [ID](TTableFileStore& s) { s.IncrementarTentativas(ID); });
}

void TIntegracaoRepository::DevolverTentativa(int ID) {
  ExecById(FDB, kDevolverTentativa, ID, [ID](TTableFileStore& s) { s.DevolverTentativa(ID); });
}

void TIntegracaoRepository::Deletar(int ID) {
  ExecById(FDB, kDeletar, ID, [ID](TTableFileStore& s) { s.Deletar(ID); });
}

void TIntegracaoRepository::LimparAntigos(int DiasRetencao) {
  FDB.RunConnected([&](QSqlDatabase& conn) {
    if (TTableFileStore* store = FDB.TableFileStore()) return store->LimparAntigos(DiasRetencao);
    QSqlQuery q(conn);
    if (!q.prepare(kLimparAntigos)) FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":DataCorte"), QDate::currentDate().addDays(-DiasRetencao));
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
  });
}
