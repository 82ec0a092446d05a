#include "Repository.SqlTable.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include "Errors.h"
#include "Repository.Database.h"
#include "Repository.Dialect.h"
#include "Repository.Migration.h"
#include "TextEncoding.h"
#include "BoundQuery.h"

// The outbox of the SQL table: the pending query, the marks of a row, its attempts, the
// clean-up; and the helpers the other parts share (Repository.SqlTable.h).

namespace {

// Whether a row has attachment bytes, not the bytes: they are read one row at a time.
const QString kSelectPendentes = QStringLiteral(
    "SELECT ID, DESTINO, TEXTO, NOME_ARQUIVO, CASE WHEN ARQUIVO IS NULL THEN 0 ELSE 1 END, "
    "STATUS,        DATA_PROCESSADO, HORA_PROCESSADO, TENTATIVAS FROM INTEGRACAO WHERE "
    "STATUS = 0 AND TENTATIVAS < :MaxTentativas ORDER BY ID");
const QString kSelectArquivo = QStringLiteral("SELECT ARQUIVO FROM INTEGRACAO WHERE ID = :ID");
const QString kMarcarProcessado = QStringLiteral(
    "UPDATE INTEGRACAO SET STATUS = 1,   DATA_PROCESSADO = :DataProc,   HORA_PROCESSADO = "
    ":HoraProc WHERE ID = :ID");
// A new WhatsApp id (the producer set the row back to be sent again) starts its receipt afresh;
// the same id recorded again (a journal replay) keeps what its receipts wrote. The receipt
// columns come before ID_WHATSAPP: MySQL reads a column already assigned to its new value.
const QString kMarcarProcessadoComId = QStringLiteral(
    "UPDATE INTEGRACAO SET STATUS = 1, DATA_PROCESSADO = :DataProc, HORA_PROCESSADO = :HoraProc, "
    "STATUS_ENTREGA = CASE WHEN ID_WHATSAPP = :MesmoId1 THEN COALESCE(STATUS_ENTREGA, 0) ELSE 0 "
    "END, DATA_ENTREGA = CASE WHEN ID_WHATSAPP = :MesmoId2 THEN DATA_ENTREGA ELSE NULL END, "
    "DATA_LEITURA = CASE WHEN ID_WHATSAPP = :MesmoId3 THEN DATA_LEITURA ELSE NULL END, "
    "ID_WHATSAPP = :IdWhatsApp WHERE ID = :ID");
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

// Columns whose bytes no server translates carry the producer's legacy code page: Firebird
// CHAR/VARCHAR in charset NONE (or OCTETS), every text column of a PostgreSQL database in
// SQL_ASCII. The drivers would decode them as UTF-8 and lose every accent (PostgreSQL even
// refuses the whole fetch), so those columns are fetched as bytes and decoded by TextOf.
// Text BLOBs already come as bytes.
QString PendentesSql(QSqlDatabase& conn, const QString& code, TDatabaseConnection& db) {
  QString sql = kSelectPendentes;
  QStringList raw;
  QString rawForm;
  TBoundQuery q(conn);
  q.setForwardOnly(true);
  const TSqlDialect* dialect = SqlDialectOf(code);
  const TRawText rawText = dialect ? dialect->RawText : TRawText::None;
  if (rawText == TRawText::FirebirdCharsetNone) {
    if (!q.exec(QStringLiteral(
            "SELECT TRIM(RF.RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON "
            "F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE WHERE RF.RDB$RELATION_NAME = 'INTEGRACAO' "
            "AND F.RDB$FIELD_TYPE IN (14, 37) AND COALESCE(F.RDB$CHARACTER_SET_ID, 0) IN (0, 1)")))
      db.RaiseStatementError(q.lastError());
    while (q.next()) raw << q.value(0).toString();
    rawForm = QStringLiteral("CAST(%1 AS BLOB SUB_TYPE BINARY) AS %1");
  } else if (rawText == TRawText::PostgresSqlAscii) {
    if (!q.exec(QStringLiteral("SELECT current_setting('server_encoding')")))
      db.RaiseStatementError(q.lastError());
    if (q.next() && q.value(0).toString() == QLatin1String("SQL_ASCII"))
      raw << QStringLiteral("DESTINO") << QStringLiteral("TEXTO") << QStringLiteral("NOME_ARQUIVO");
    rawForm = QStringLiteral("convert_to(%1::text, 'SQL_ASCII') AS %1");
  }
  for (const char* column : {"DESTINO", "TEXTO", "NOME_ARQUIVO"}) {
    const QString name = QString::fromLatin1(column);
    if (raw.contains(name))
      sql.replace(QLatin1Char(' ') + name + QLatin1Char(','),
                  QLatin1Char(' ') + rawForm.arg(name) + QLatin1Char(','));
  }
  return sql;
}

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

void ExecById(TDatabaseConnection& db, const QString& sql, int ID) {
  db.RunConnected([&](QSqlDatabase& conn) {
    TBoundQuery q(conn);
    if (!q.prepare(sql)) db.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":ID"), ID);
    if (!q.exec()) db.RaiseStatementError(q.lastError());
  });
}

}  // namespace

namespace sqltable {

const QString kContarPendentes = QStringLiteral(
    "SELECT COUNT(*) FROM INTEGRACAO WHERE STATUS = 0 AND TENTATIVAS < :MaxTentativas");

// Text that comes as bytes (a text BLOB, or a column read raw by PendentesSql) is UTF-8
// when valid, otherwise the producer's code page.
QString TextOf(const QVariant& v, const QString& CodePage) {
  if (v.isNull()) return {};
  if (v.typeId() == QMetaType::QByteArray) return DecodeLegacyText(v.toByteArray(), CodePage);
  return v.toString();
}

int IntOf(const QVariant& v) { return v.isNull() ? 0 : v.toInt(); }

QString SourceOf(const TBankConfig& cfg) {
  return UpperAscii(cfg.DriverID) + QLatin1Char('|') + cfg.Server + QLatin1Char('|') +
         QString::number(cfg.Port) + QLatin1Char('|') + cfg.Database;
}

// Seconds since 2020-01-01 on the database server's clock (INTEGER holds them until 2088):
// every instance, on whatever machine, judges a claim's age by the same clock.
QString AgoraSql(const QString& code) {
  const TSqlDialect* d = SqlDialectOf(code);
  return QString::fromLatin1(d ? d->Now : SqlDialectOf(QStringLiteral("SQLITE"))->Now);
}

// Rows for this instance: routed to it (by name or number) or to nobody.
const QString kRoteada = QStringLiteral(
    "(REMETENTE IS NULL OR REMETENTE = '' OR REMETENTE = :Eu1 OR REMETENTE = :Numero1)");
// Rows nobody holds, a claim of its own (left by an earlier run), or a claim whose lease ran
// out. A row handed over (state 2) is never taken by another instance.
const QString kLivre = QStringLiteral(
    "(INSTANCIA_ESTADO IS NULL OR INSTANCIA_ESTADO = 0 OR (INSTANCIA_ESTADO = 1 AND "
    "(INSTANCIA = :Eu2 OR INSTANCIA_DESDE IS NULL OR INSTANCIA_DESDE + :Reserva1 < %1)))");

void BindInstancia(TBoundQuery& q, const TInstancia& Eu) {
  q.bindValue(QStringLiteral(":Eu1"), Eu.Nome);
  q.bindValue(QStringLiteral(":Numero1"), Eu.Numero);
  q.bindValue(QStringLiteral(":Eu2"), Eu.Nome);
  q.bindValue(QStringLiteral(":Reserva1"), Eu.ReservaSegundos);
}

// [Banco] CodePage of the connection; a name nobody knows stops the batch instead of a guess.
QString KnownCodePage(TDatabaseConnection& db) {
  const QString codePage = db.Config().CodePage;
  if (!IsKnownCodePage(codePage))
    throw EKpError(QStringLiteral("Codificação desconhecida em Config.ini ([Banco] CodePage=%1)")
                       .arg(codePage));
  return codePage;
}

}  // namespace sqltable

using namespace sqltable;

TSqlTableSource::TSqlTableSource(TDatabaseConnection& ADB) : FDB(ADB) {}

TMessageSource::TCan TSqlTableSource::Can() const { return {true, true, true}; }

std::vector<TMessageModel> TSqlTableSource::GetPendentes(int MaxTentativas) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    return LerPendentes(conn, MaxTentativas, nullptr);
  });
}

std::vector<TMessageModel> TSqlTableSource::LerPendentes(QSqlDatabase& conn,
                                                               int MaxTentativas,
                                                               const TInstancia* Eu) {
  const QString codePage = KnownCodePage(FDB);
  const QString code = FDB.DriverCode();
  QString base = PendentesSql(conn, code, FDB);
  if (Eu)
    base.replace(QStringLiteral(" ORDER BY ID"),
                 QStringLiteral(" AND ") + kRoteada + QStringLiteral(" AND ") +
                     kLivre.arg(AgoraSql(code)) + QStringLiteral(" ORDER BY ID"));
  const auto run = [&](const QStringList& prazos) {
    QString sql = base;
    if (!prazos.isEmpty())
      sql.replace(QStringLiteral(" FROM INTEGRACAO WHERE"),
                  QStringLiteral(", ") + prazos.join(QStringLiteral(", ")) +
                      QStringLiteral(" FROM INTEGRACAO WHERE"));
    std::vector<TMessageModel> result;
    TBoundQuery q(conn);
    q.setForwardOnly(true);
    if (!q.prepare(sql)) FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":MaxTentativas"), MaxTentativas);
    if (Eu) BindInstancia(q, *Eu);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    const QSqlRecord record = q.record();
    const int tentativas = record.indexOf(QStringLiteral("TENTATIVAS"));
    const int apos = prazos.isEmpty() ? -1 : record.indexOf(QStringLiteral("ENVIAR_APOS"));
    const int ate = prazos.isEmpty() ? -1 : record.indexOf(QStringLiteral("ENVIAR_ATE"));
    while (q.next()) {
      result.push_back(PreencherModelo(q, tentativas, codePage));
      if (apos >= 0) result.back().EnviarApos = q.value(apos);
      if (ate >= 0) result.back().EnviarAte = q.value(ate);
    }
    // A row fetch that failed half-way is an error, not a shorter list.
    if (q.lastError().isValid()) FDB.RaiseStatementError(q.lastError());
    return result;
  };
  const auto prazosVistos = [this] {
    QStringList prazos;
    for (const char* c : {"ENVIAR_APOS", "ENVIAR_ATE"})
      if (ColunaVista(QString::fromLatin1(c))) prazos << QString::fromLatin1(c);
    return prazos;
  };
  const QStringList prazos = prazosVistos();
  std::vector<TMessageModel> result = run(prazos);
  if (result.empty() || (prazos.size() == 2 && ColunaVista(QStringLiteral("MOTIVO"))))
    return result;
  // The producer may add its columns any time; MOTIVO may come from another instance.
  SondarColunas(conn);
  const QStringList agora = prazosVistos();
  return agora == prazos ? result : run(agora);
}

const QSet<QString>& TSqlTableSource::SondarColunas(QSqlDatabase& conn) {
  // From the columns of an empty result: asked every cycle by an instance alone on its
  // table, a statement naming missing columns would put an error in the server's log.
  TBoundQuery q(conn);
  q.setForwardOnly(true);
  if (!q.exec(QStringLiteral("SELECT * FROM INTEGRACAO WHERE 1 = 0")))
    FDB.RaiseStatementError(q.lastError());
  const QSqlRecord columns = q.record();
  FColunas.clear();
  for (int i = 0; i < columns.count(); ++i) FColunas.insert(UpperAscii(columns.fieldName(i)));
  FColunasEm = SourceOf(FDB.Config());
  return FColunas;
}

bool TSqlTableSource::ColunaVista(const QString& Column) const {
  return FColunasEm == SourceOf(FDB.Config()) && FColunas.contains(Column);
}

void TSqlTableSource::GravarMotivo(int ID, const QString& Motivo) {
  FDB.RunConnected([&](QSqlDatabase& conn) {
    const QString coluna = QStringLiteral("MOTIVO");
    if (!ColunaVista(coluna) && !SondarColunas(conn).contains(coluna)) {
      TMigrationRunner(FDB).AddMotivo();
      SondarColunas(conn);
    }
    TBoundQuery q(conn);
    if (!q.prepare(QStringLiteral("UPDATE INTEGRACAO SET MOTIVO = :Motivo WHERE ID = :ID")))
      FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":Motivo"), Motivo.left(kMotivoMax));
    q.bindValue(QStringLiteral(":ID"), ID);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
  });
}

int64_t TSqlTableSource::ContarPendentes(int MaxTentativas) {
  return FDB.RunConnected([&](QSqlDatabase& conn) -> int64_t {
    TBoundQuery q(conn);
    q.setForwardOnly(true);
    if (!q.prepare(kContarPendentes)) FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":MaxTentativas"), MaxTentativas);
    if (!q.exec() || !q.next()) FDB.RaiseStatementError(q.lastError());
    return q.value(0).toLongLong();
  });
}

TMessageModel TSqlTableSource::PreencherModelo(const QSqlQuery& q, int TentativasColumn,
                                                     const QString& CodePage) {
  TMessageModel m = TMessageModel::Empty();
  m.ID = IntOf(q.value(cID));
  m.Destino = TextOf(q.value(cDestino), CodePage);
  m.Texto = TextOf(q.value(cTexto), CodePage);
  m.NomeArquivo = TextOf(q.value(cNomeArquivo), CodePage);
  m.Status = static_cast<TMessageStatus>(IntOf(q.value(cStatus)));
  m.DataProcessado = DateOf(q.value(cData));
  m.HoraProcessado = TimeOf(q.value(cHora));
  m.Tentativas = TentativasColumn >= 0 ? IntOf(q.value(TentativasColumn)) : 0;
  // Only a row that names its file has an attachment to read later.
  m.AnexoNaTabela = !m.NomeArquivo.isEmpty() && IntOf(q.value(cArquivo)) != 0;
  return m;
}

QByteArray TSqlTableSource::GetArquivo(int ID) {
  return FDB.RunConnected([&](QSqlDatabase& conn) -> QByteArray {
    TBoundQuery q(conn);
    q.setForwardOnly(true);
    if (!q.prepare(kSelectArquivo)) FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":ID"), ID);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    if (!q.next()) {
      if (q.lastError().isValid()) FDB.RaiseStatementError(q.lastError());
      return {};
    }
    // A column that cannot be read as bytes counts as no attachment.
    const QVariant blob = q.value(0);
    if (blob.isNull() ||
        (blob.typeId() != QMetaType::QByteArray && blob.typeId() != QMetaType::QString))
      return {};
    return blob.toByteArray();
  });
}

void TSqlTableSource::MarcarProcessado(int ID, const QString& IdWhatsApp,
                                             const QDateTime& Quando) {
  FDB.RunConnected([&](QSqlDatabase& conn) {
    const bool comId = !IdWhatsApp.isEmpty() && ReceiptColumns(conn);
    QString sql = comId ? kMarcarProcessadoComId : kMarcarProcessado;
    // The reason of an earlier failure no longer holds.
    if (ColunaVista(QStringLiteral("MOTIVO")))
      sql.replace(QStringLiteral(" WHERE ID = :ID"),
                  QStringLiteral(", MOTIVO = NULL WHERE ID = :ID"));
    TBoundQuery q(conn);
    if (!q.prepare(sql)) FDB.RaiseStatementError(q.lastError());
    const QDateTime quando = Quando.isValid() ? Quando : QDateTime::currentDateTime();
    q.bindValue(QStringLiteral(":DataProc"), quando.date());
    q.bindValue(QStringLiteral(":HoraProc"), quando.time());
    if (comId) {
      for (const char* name : {":IdWhatsApp", ":MesmoId1", ":MesmoId2", ":MesmoId3"})
        q.bindValue(QLatin1String(name), IdWhatsApp);
    }
    q.bindValue(QStringLiteral(":ID"), ID);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
  });
}

void TSqlTableSource::EsquecerColunas() {
  FDB.Run([this](QSqlDatabase&) {
    FReceiptColumnsIn.clear();
    FInstanciasEm.clear();
    FColunasEm.clear();
    FIndiceEm.clear();
  });
}

void TSqlTableSource::MarcarErro(int ID) {
  ExecById(FDB, kMarcarErro, ID);
}

void TSqlTableSource::IncrementarTentativas(int ID) {
  ExecById(FDB, kIncrementarTentativas, ID);
}

void TSqlTableSource::DevolverTentativa(int ID) {
  ExecById(FDB, kDevolverTentativa, ID);
}

void TSqlTableSource::Deletar(int ID) {
  ExecById(FDB, kDeletar, ID);
}

void TSqlTableSource::LimparAntigos(int DiasRetencao) {
  FDB.RunConnected([&](QSqlDatabase& conn) {
    TBoundQuery q(conn);
    if (!q.prepare(kLimparAntigos)) FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":DataCorte"), QDate::currentDate().addDays(-DiasRetencao));
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
  });
}
