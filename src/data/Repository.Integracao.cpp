#include "Repository.Integracao.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>
#include <algorithm>

#include "Errors.h"
#include "Repository.Database.h"
#include "Repository.Dialect.h"
#include "Repository.Migration.h"
#include "Repository.TableFile.h"
#include "TextEncoding.h"

namespace {

// Whether a row has attachment bytes, not the bytes: they are read one row at a time.
const QString kSelectPendentes = QStringLiteral(
    "SELECT ID, DESTINO, TEXTO, NOME_ARQUIVO, CASE WHEN ARQUIVO IS NULL THEN 0 ELSE 1 END, "
    "STATUS,        DATA_PROCESSADO, HORA_PROCESSADO, TENTATIVAS FROM INTEGRACAO WHERE "
    "STATUS = 0 AND TENTATIVAS < :MaxTentativas ORDER BY ID");
const QString kSelectArquivo = QStringLiteral("SELECT ARQUIVO FROM INTEGRACAO WHERE ID = :ID");
const QString kContarPendentes = QStringLiteral(
    "SELECT COUNT(*) FROM INTEGRACAO WHERE STATUS = 0 AND TENTATIVAS < :MaxTentativas");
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

// Text that comes as bytes (a text BLOB, or a column read raw by PendentesSql) is UTF-8
// when valid, otherwise the producer's code page.
QString TextOf(const QVariant& v, const QString& CodePage) {
  if (v.isNull()) return {};
  if (v.typeId() == QMetaType::QByteArray) return DecodeLegacyText(v.toByteArray(), CodePage);
  return v.toString();
}

// Columns whose bytes no server translates carry the producer's legacy code page: Firebird
// CHAR/VARCHAR in charset NONE (or OCTETS), every text column of a PostgreSQL database in
// SQL_ASCII. The drivers would decode them as UTF-8 and lose every accent (PostgreSQL even
// refuses the whole fetch), so those columns are fetched as bytes and decoded by TextOf.
// Text BLOBs already come as bytes.
QString PendentesSql(QSqlDatabase& conn, const QString& code, TDatabaseConnection& db) {
  QString sql = kSelectPendentes;
  QStringList raw;
  QString rawForm;
  QSqlQuery q(conn);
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

int IntOf(const QVariant& v) { return v.isNull() ? 0 : v.toInt(); }

QString SourceOf(const TBankConfig& cfg) {
  return UpperAscii(cfg.DriverID) + QLatin1Char('|') + cfg.Server + QLatin1Char('|') +
         QString::number(cfg.Port) + QLatin1Char('|') + cfg.Database;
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

// ---- several instances on one table ----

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

// The rows of Eu; empty: of the instance without a name, which never writes INSTANCIA.
QString DonoSql(const QString& Eu) {
  return Eu.isEmpty() ? QStringLiteral("INSTANCIA IS NULL") : QStringLiteral("INSTANCIA = :Eu");
}

void BindDono(QSqlQuery& q, const QString& Eu) {
  if (!Eu.isEmpty()) q.bindValue(QStringLiteral(":Eu"), Eu);
}

void BindInstancia(QSqlQuery& q, const TInstancia& Eu) {
  q.bindValue(QStringLiteral(":Eu1"), Eu.Nome);
  q.bindValue(QStringLiteral(":Numero1"), Eu.Numero);
  q.bindValue(QStringLiteral(":Eu2"), Eu.Nome);
  q.bindValue(QStringLiteral(":Reserva1"), Eu.ReservaSegundos);
}

// Another instance's update of the same row in the same moment: on Firebird the later one
// fails; on MariaDB a deadlock victim. Either way the row is not ours.
bool IsConcurrentUpdate(const QSqlError& e) {
  const QString text = e.databaseText() + QLatin1Char(' ') + e.driverText();
  const QString native = e.nativeErrorCode();
  return text.contains(QLatin1String("concurrent update"), Qt::CaseInsensitive) ||
         text.contains(QLatin1String("deadlock"), Qt::CaseInsensitive) ||
         text.contains(QLatin1String("lock conflict"), Qt::CaseInsensitive) ||
         native == QLatin1String("1213") || native == QLatin1String("40001") ||
         native == QLatin1String("40P01");
}

// [Banco] CodePage of the connection; a name nobody knows stops the batch instead of a guess.
QString KnownCodePage(TDatabaseConnection& db) {
  const QString codePage = db.Config().CodePage;
  if (!IsKnownCodePage(codePage))
    throw EKpError(QStringLiteral("Codificação desconhecida em Config.ini ([Banco] CodePage=%1)")
                       .arg(codePage));
  return codePage;
}

void RefuseTableFile(TDatabaseConnection& db) {
  if (db.TableFileStore())
    throw EKpError(QStringLiteral(
        "Várias instâncias ([Instancia] Nome em Config.ini) exigem um banco SQL; tabelas DBF "
        "e Paradox não têm como reservar uma linha para uma só instância."));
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
    // Table files read it too, for a table whose header declares no code page.
    const QString codePage = KnownCodePage(FDB);
    if (TTableFileStore* store = FDB.TableFileStore()) return store->GetPendentes(MaxTentativas);
    return LerPendentes(conn, MaxTentativas, nullptr);
  });
}

std::vector<TMessageModel> TIntegracaoRepository::LerPendentes(QSqlDatabase& conn,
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
    QSqlQuery q(conn);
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

const QSet<QString>& TIntegracaoRepository::SondarColunas(QSqlDatabase& conn) {
  // From the columns of an empty result: asked every cycle by an instance alone on its
  // table, a statement naming missing columns would put an error in the server's log.
  QSqlQuery q(conn);
  q.setForwardOnly(true);
  if (!q.exec(QStringLiteral("SELECT * FROM INTEGRACAO WHERE 1 = 0")))
    FDB.RaiseStatementError(q.lastError());
  const QSqlRecord columns = q.record();
  FColunas.clear();
  for (int i = 0; i < columns.count(); ++i) FColunas.insert(UpperAscii(columns.fieldName(i)));
  FColunasEm = SourceOf(FDB.Config());
  return FColunas;
}

bool TIntegracaoRepository::ColunaVista(const QString& Column) const {
  return FColunasEm == SourceOf(FDB.Config()) && FColunas.contains(Column);
}

void TIntegracaoRepository::GravarMotivo(int ID, const QString& Motivo) {
  FDB.RunConnected([&](QSqlDatabase& conn) {
    if (FDB.TableFileStore()) return;
    const QString coluna = QStringLiteral("MOTIVO");
    if (!ColunaVista(coluna) && !SondarColunas(conn).contains(coluna)) {
      TMigrationRunner(FDB).AddMotivo();
      SondarColunas(conn);
    }
    QSqlQuery q(conn);
    if (!q.prepare(QStringLiteral("UPDATE INTEGRACAO SET MOTIVO = :Motivo WHERE ID = :ID")))
      FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":Motivo"), Motivo.left(kMotivoMax));
    q.bindValue(QStringLiteral(":ID"), ID);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
  });
}

int64_t TIntegracaoRepository::ContarPendentes(int MaxTentativas) {
  return FDB.RunConnected([&](QSqlDatabase& conn) -> int64_t {
    if (TTableFileStore* store = FDB.TableFileStore())
      return int64_t(store->GetPendentes(MaxTentativas).size());
    QSqlQuery q(conn);
    q.setForwardOnly(true);
    if (!q.prepare(kContarPendentes)) FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":MaxTentativas"), MaxTentativas);
    if (!q.exec() || !q.next()) FDB.RaiseStatementError(q.lastError());
    return q.value(0).toLongLong();
  });
}

int64_t TIntegracaoRepository::ContarPendentes(int MaxTentativas, const TInstancia& Eu) {
  return FDB.RunConnected([&](QSqlDatabase& conn) -> int64_t {
    RefuseTableFile(FDB);
    QSqlQuery q(conn);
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

TMessageModel TIntegracaoRepository::PreencherModelo(const QSqlQuery& q, int TentativasColumn,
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

QByteArray TIntegracaoRepository::GetArquivo(int ID) {
  return FDB.RunConnected([&](QSqlDatabase& conn) -> QByteArray {
    if (FDB.TableFileStore()) return {};  // the table files hold no attachments
    QSqlQuery q(conn);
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

void TIntegracaoRepository::MarcarProcessado(int ID, const QString& IdWhatsApp,
                                             const QDateTime& Quando) {
  FDB.RunConnected([&](QSqlDatabase& conn) {
    if (TTableFileStore* store = FDB.TableFileStore()) return store->MarcarProcessado(ID);
    const bool comId = !IdWhatsApp.isEmpty() && ColunasRecibo(conn);
    QString sql = comId ? kMarcarProcessadoComId : kMarcarProcessado;
    // The reason of an earlier failure no longer holds.
    if (ColunaVista(QStringLiteral("MOTIVO")))
      sql.replace(QStringLiteral(" WHERE ID = :ID"),
                  QStringLiteral(", MOTIVO = NULL WHERE ID = :ID"));
    QSqlQuery q(conn);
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

bool TIntegracaoRepository::ColunasRecibo(QSqlDatabase& conn) {
  const QString source = SourceOf(FDB.Config());
  if (FRecibosEm == source) return true;
  QSqlQuery q(conn);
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

void TIntegracaoRepository::EsquecerColunas() {
  FDB.Run([this](QSqlDatabase&) {
    FRecibosEm.clear();
    FInstanciasEm.clear();
    FColunasEm.clear();
    FIndiceEm.clear();
  });
}

bool TIntegracaoRepository::TemColunasRecibo() {
  return FDB.RunConnected(
      [&](QSqlDatabase& conn) { return !FDB.TableFileStore() && ColunasRecibo(conn); });
}

bool TIntegracaoRepository::ColunasInstancia(QSqlDatabase& conn) {
  const QString source = SourceOf(FDB.Config());
  if (FInstanciasEm == source) return true;
  const QSet<QString>& columns = SondarColunas(conn);
  for (const char* c : {"INSTANCIA", "INSTANCIA_ESTADO", "INSTANCIA_DESDE"})
    if (!columns.contains(QString::fromLatin1(c))) return false;
  FInstanciasEm = source;
  return true;
}

TIntegracaoRepository::TReciboGravado TIntegracaoRepository::RegistrarRecibo(
    const TRecibo& Recibo) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    TReciboGravado r;
    if (FDB.TableFileStore() || Recibo.IdWhatsApp.isEmpty()) return r;
    QString sql = QStringLiteral("UPDATE INTEGRACAO SET STATUS_ENTREGA = :Estado");
    if (Recibo.Estado >= eeEntregue)
      sql += QStringLiteral(", DATA_ENTREGA = COALESCE(DATA_ENTREGA, :Entrega)");
    if (Recibo.Estado >= eeLida)
      sql += QStringLiteral(", DATA_LEITURA = COALESCE(DATA_LEITURA, :Leitura)");
    sql += kReciboWhere + (Recibo.Estado < eeAguardando ? kReciboErro : kReciboAvanca);
    QSqlQuery q(conn);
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
    QSqlQuery owner(conn);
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

int TIntegracaoRepository::GravarResposta(const TResposta& Resposta) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    if (FDB.TableFileStore())
      throw EKpError(QStringLiteral("Tabelas dBase e Paradox não guardam respostas."));
    int linha = 0;
    QString remetente = Resposta.Remetente;
    bool lid = Resposta.RemetenteLid;
    if (!Resposta.IdCitada.isEmpty()) {
      QSqlQuery owner(conn);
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
    QSqlQuery q(conn);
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

// ---- sending policy ----

namespace {

// A row sent at or after the date and time bound as :D<n>, :E<n> (same date) and :H<n>.
QString DesdeSql(int n) {
  return QStringLiteral(
             "(DATA_PROCESSADO > :D%1 OR (DATA_PROCESSADO = :E%1 AND "
             "HORA_PROCESSADO >= :H%1))")
      .arg(n);
}

void BindDesde(QSqlQuery& q, int n, const QDateTime& Desde) {
  q.bindValue(QStringLiteral(":D%1").arg(n), Desde.date());
  q.bindValue(QStringLiteral(":E%1").arg(n), Desde.date());
  q.bindValue(QStringLiteral(":H%1").arg(n), Desde.time());
}

}  // namespace

void TIntegracaoRepository::IndiceDestino() {
  const QString source = SourceOf(FDB.Config());
  if (FIndiceEm == source) return;
  TMigrationRunner(FDB).AddDestinoIndex();
  FIndiceEm = source;
}

std::vector<TIntegracaoRepository::TEnviada> TIntegracaoRepository::EnviadasPara(
    const QString& Destino, const QDateTime& Desde, int Limite) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    std::vector<TEnviada> rows;
    if (FDB.TableFileStore()) return rows;
    IndiceDestino();
    const QString codePage = KnownCodePage(FDB);
    QSqlQuery q(conn);
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral("SELECT ID, TEXTO, CASE WHEN ARQUIVO IS NULL THEN 0 ELSE 1 END "
                                  "FROM INTEGRACAO WHERE DESTINO = :Destino AND STATUS = 1 AND ") +
                   DesdeSql(1) + QStringLiteral(" ORDER BY ID DESC")))
      FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":Destino"), Destino);
    BindDesde(q, 1, Desde);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    while (int(rows.size()) < Limite && q.next())
      rows.push_back({IntOf(q.value(0)), TextOf(q.value(1), codePage), IntOf(q.value(2)) != 0});
    if (q.lastError().isValid()) FDB.RaiseStatementError(q.lastError());
    return rows;
  });
}

std::pair<int64_t, int64_t> TIntegracaoRepository::ContarEnviadas(const QString& Destino,
                                                                  const QDateTime& DesdeA,
                                                                  const QDateTime& DesdeB) {
  return FDB.RunConnected([&](QSqlDatabase& conn) -> std::pair<int64_t, int64_t> {
    if (FDB.TableFileStore()) return {0, 0};
    IndiceDestino();
    QSqlQuery q(conn);
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral("SELECT SUM(CASE WHEN %1 THEN 1 ELSE 0 END), SUM(CASE WHEN %2 "
                                  "THEN 1 ELSE 0 END) FROM INTEGRACAO WHERE DESTINO = :Destino AND "
                                  "STATUS = 1 AND %3")
                       .arg(DesdeSql(1), DesdeSql(2), DesdeSql(3))))
      FDB.RaiseStatementError(q.lastError());
    BindDesde(q, 1, DesdeA);
    BindDesde(q, 2, DesdeB);
    q.bindValue(QStringLiteral(":Destino"), Destino);
    BindDesde(q, 3, std::min(DesdeA, DesdeB));
    if (!q.exec() || !q.next()) FDB.RaiseStatementError(q.lastError());
    return {q.value(0).toLongLong(), q.value(1).toLongLong()};
  });
}

// ---- several instances on one table ----

std::vector<TMessageModel> TIntegracaoRepository::GetPendentes(int MaxTentativas,
                                                               const TInstancia& Eu) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    RefuseTableFile(FDB);
    return LerPendentes(conn, MaxTentativas, &Eu);
  });
}

bool TIntegracaoRepository::Reservar(int ID, int MaxTentativas, const TInstancia& Eu) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    RefuseTableFile(FDB);
    const QString code = FDB.DriverCode();
    const QString agora = AgoraSql(code);
    // One conditional update: of two instances claiming the same row, the affected-row
    // count tells the one that got it.
    QSqlQuery q(conn);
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
      if (IsConcurrentUpdate(q.lastError())) return false;
      FDB.RaiseStatementError(q.lastError());
    }
    if (q.numRowsAffected() == 1) return true;
    if (!SqlDialectOf(code)->CountsChangedRows) return false;
    // MariaDB counts changed rows, not matched ones: its own claim renewed within the same
    // second changes nothing. Nobody else can take an unexpired claim, so it is still ours.
    QSqlQuery own(conn);
    own.setForwardOnly(true);
    if (!own.prepare(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO WHERE ID = :ID AND "
                                    "STATUS = 0 AND INSTANCIA = :Eu AND INSTANCIA_ESTADO = 1")))
      FDB.RaiseStatementError(own.lastError());
    own.bindValue(QStringLiteral(":ID"), ID);
    own.bindValue(QStringLiteral(":Eu"), Eu.Nome);
    if (!own.exec() || !own.next()) FDB.RaiseStatementError(own.lastError());
    return own.value(0).toInt() == 1;
  });
}

bool TIntegracaoRepository::IniciarEnvio(int ID, const QString& Eu) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    RefuseTableFile(FDB);
    // Handed over (state 2): a named instance never claims the row from now on.
    QSqlQuery q(conn);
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
    return q.numRowsAffected() == 1;
  });
}

bool TIntegracaoRepository::MarcarErroSeEsgotada(int ID, int MaxTentativas) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    RefuseTableFile(FDB);
    QSqlQuery q(conn);
    if (!q.prepare(QStringLiteral("UPDATE INTEGRACAO SET STATUS = 2 WHERE ID = :ID AND STATUS = 0 "
                                  "AND TENTATIVAS >= :MaxTentativas")))
      FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":ID"), ID);
    q.bindValue(QStringLiteral(":MaxTentativas"), MaxTentativas);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    return q.numRowsAffected() == 1;
  });
}

void TIntegracaoRepository::Liberar(int ID, const QString& Eu) {
  FDB.RunConnected([&](QSqlDatabase& conn) {
    RefuseTableFile(FDB);
    QSqlQuery q(conn);
    if (!q.prepare(QStringLiteral("UPDATE INTEGRACAO SET INSTANCIA = NULL, INSTANCIA_ESTADO = 0, "
                                  "INSTANCIA_DESDE = NULL WHERE ID = :ID AND ") +
                   DonoSql(Eu)))
      FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":ID"), ID);
    BindDono(q, Eu);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
  });
}

std::vector<int> TIntegracaoRepository::EnviosInterrompidos(const QString& Eu) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    RefuseTableFile(FDB);
    std::vector<int> ids;
    QSqlQuery q(conn);
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral("SELECT ID FROM INTEGRACAO WHERE STATUS = 0 AND %1 "
                                  "AND INSTANCIA_ESTADO = 2 ORDER BY ID")
                       .arg(DonoSql(Eu))))
      FDB.RaiseStatementError(q.lastError());
    BindDono(q, Eu);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    while (q.next()) ids.push_back(IntOf(q.value(0)));
    if (q.lastError().isValid()) FDB.RaiseStatementError(q.lastError());
    return ids;
  });
}

std::vector<std::pair<int, QString>> TIntegracaoRepository::MarcarIncertos(const QString& Eu,
                                                                           int IncertoSegundos) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    RefuseTableFile(FDB);
    const QString vencido = QStringLiteral(
                                "STATUS = 0 AND INSTANCIA_ESTADO = 2 AND INSTANCIA <> :Eu AND "
                                "INSTANCIA_DESDE + :Prazo < %1")
                                .arg(AgoraSql(FDB.DriverCode()));
    std::vector<std::pair<int, QString>> found, marked;
    {
      QSqlQuery q(conn);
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
    for (const auto& [id, owner] : found) {
      // The owner may have come back and recorded the row meanwhile.
      QSqlQuery q(conn);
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
      if (q.numRowsAffected() == 1) marked.emplace_back(id, owner);
    }
    return marked;
  });
}

QStringList TIntegracaoRepository::OutrasInstancias(int JanelaSegundos, bool& ComColunas) {
  ComColunas = false;
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    QStringList names;
    if (FDB.TableFileStore() || !ColunasInstancia(conn)) return names;
    ComColunas = true;
    QSqlQuery q(conn);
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

bool TIntegracaoRepository::TemColunasInstancia() {
  return FDB.RunConnected(
      [&](QSqlDatabase& conn) { return !FDB.TableFileStore() && ColunasInstancia(conn); });
}

void TIntegracaoRepository::Anunciar(const TInstancia& Eu) {
  FDB.RunConnected([&](QSqlDatabase& conn) {
    RefuseTableFile(FDB);
    const QString agora = AgoraSql(FDB.DriverCode());
    // Not logged in yet: the number it had stays noted.
    const bool numero = !Eu.Numero.isEmpty();
    QSqlQuery q(conn);
    if (!q.prepare(QStringLiteral("UPDATE INTEGRACAO_INSTANCIAS SET %1VISTO = %2 WHERE NOME = :Eu")
                       .arg(numero ? QStringLiteral("NUMERO = :Numero, ") : QString(), agora)))
      FDB.RaiseStatementError(q.lastError());
    if (numero) q.bindValue(QStringLiteral(":Numero"), Eu.Numero);
    q.bindValue(QStringLiteral(":Eu"), Eu.Nome);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
    if (q.numRowsAffected() > 0) return;
    QSqlQuery insert(conn);
    if (!insert.prepare(QStringLiteral("INSERT INTO INTEGRACAO_INSTANCIAS (NOME, NUMERO, VISTO) "
                                       "VALUES (:Eu, :Numero, %1)")
                            .arg(agora)))
      FDB.RaiseStatementError(insert.lastError());
    insert.bindValue(QStringLiteral(":Eu"), Eu.Nome);
    insert.bindValue(QStringLiteral(":Numero"),
                     numero ? QVariant(Eu.Numero) : QVariant(QMetaType::fromType<QString>()));
    // Already there: MariaDB counts only changed rows, and the same second changes nothing.
    insert.exec();
  });
}

std::vector<std::pair<QString, int64_t>> TIntegracaoRepository::SemInstancia(int MaxTentativas,
                                                                             int JanelaSegundos) {
  return FDB.RunConnected([&](QSqlDatabase& conn) {
    RefuseTableFile(FDB);
    const QString vivas =
        QStringLiteral("FROM INTEGRACAO_INSTANCIAS WHERE VISTO + :Janela%1 >= %2");
    const QString code = FDB.DriverCode();
    const QString agora = AgoraSql(code);
    // Oracle keeps '' as NULL, and a comparison with '' would exclude every row there.
    const QString preenchido = SqlDialectOf(code)->EmptyTextIsNull
                                   ? QStringLiteral("REMETENTE IS NOT NULL")
                                   : QStringLiteral("REMETENTE IS NOT NULL AND REMETENTE <> ''");
    QSqlQuery q(conn);
    q.setForwardOnly(true);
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
