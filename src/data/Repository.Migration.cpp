#include "Repository.Migration.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QVariant>

#include "Errors.h"
#include "Model.BankConfig.h"
#include "Repository.Database.h"

namespace {

const QString kMigrationTable = QStringLiteral("PARVOLTA_MIGRATIONS");
const QString kIntegracao = QStringLiteral("INTEGRACAO");
const QString kTentativas = QStringLiteral("TENTATIVAS");
const QString kRespostas = QStringLiteral("INTEGRACAO_RESPOSTAS");

QString LowerAscii(const QString& s) {
  QString r = s;
  for (QChar& c : r) {
    const char16_t u = c.unicode();
    if (u >= u'A' && u <= u'Z') c = QChar(char16_t(u + (u'a' - u'A')));
  }
  return r;
}

// Every migration in order. Each checks what it adds before adding it, so it runs on a table
// that already has some of its columns (added by hand, or by a later-numbered migration run
// from a newer build) and only records its version then.
struct TMigrationStep {
  int Version;
  const char* Descricao;
  void (TMigrationRunner::*Apply)();
  // Null: always wanted. A step not wanted now is left unrecorded for a later run.
  bool (TMigrationRunner::*Wanted)() const = nullptr;
};

}  // namespace

TMigrationRunner::TMigrationRunner(TDatabaseConnection& ADB, bool ACompartilhado)
    : FDB(ADB), FCompartilhado(ACompartilhado) {}

QString TMigrationRunner::DriverCode() const { return FDB.DriverCode(); }

bool TMigrationRunner::ShouldSkip() const {
  const QString code = DriverCode();
  return code == QLatin1String("INI") || code == QLatin1String("DBF") ||
         code == QLatin1String("PARADOX");
}

void TMigrationRunner::RunAll() {
  if (ShouldSkip()) return;
  // One task on the database thread: the dispatch worker's statements wait until we end.
  FDB.Run([this](QSqlDatabase&) {
    if (!FDB.IsConnected()) return;
    try {
      EnsureMigrationTable();
      static const TMigrationStep kSteps[] = {
          {1, "Add TENTATIVAS to INTEGRACAO", &TMigrationRunner::ApplyMigration1},
          {2, "Receipts on INTEGRACAO, table INTEGRACAO_RESPOSTAS",
           &TMigrationRunner::ApplyMigration2},
          {3, "Add REMETENTE, INSTANCIA, INSTANCIA_ESTADO, INSTANCIA_DESDE to INTEGRACAO",
           &TMigrationRunner::ApplyMigration3, &TMigrationRunner::Compartilhado},
          {4, "Table INTEGRACAO_INSTANCIAS: the running instances of a shared INTEGRACAO",
           &TMigrationRunner::ApplyMigration4, &TMigrationRunner::Compartilhado},
      };
      for (const TMigrationStep& step : kSteps) {
        if (step.Wanted && !(this->*step.Wanted)()) continue;
        // Instances sharing the table start together: another one may be running this step
        // at the same moment, and a statement of ours can fail on its half-done work (an
        // index Firebird has not committed yet). Each step checks before it adds, so a
        // later pass only finishes what is missing.
        for (int pass = 1;; ++pass) {
          if (IsVersionApplied(step.Version)) break;
          try {
            (this->*step.Apply)();
            RecordVersion(step.Version, QString::fromLatin1(step.Descricao));
            break;
          } catch (const std::exception&) {
            if (IsVersionApplied(step.Version)) break;
            if (pass == 3) throw;
            QThread::msleep(500 * pass);
          }
        }
      }
    } catch (const std::exception& e) {
      throw EKpError(QStringLiteral("Falha nas migrações de schema: %1").arg(ExceptionMessage(e)));
    }
  });
}

void TMigrationRunner::ExecuteStatement(const QString& Sql) {
  FDB.Run([&](QSqlDatabase& db) {
    QSqlQuery q(db);
    if (!q.exec(Sql)) FDB.RaiseStatementError(q.lastError());
  });
}

int TMigrationRunner::QueryScalar(const QString& Sql) {
  return FDB.Run([&](QSqlDatabase& db) {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(Sql)) FDB.RaiseStatementError(q.lastError());
    if (!q.next()) return 0;
    return q.value(0).toInt();
  });
}

bool TMigrationRunner::TableExists(const QString& Table) {
  const QString code = DriverCode();
  const QString name = code == QLatin1String("PG") ? LowerAscii(Table) : UpperAscii(Table);
  QString sql;
  if (code == QLatin1String("FB"))
    sql = "SELECT COUNT(*) FROM RDB$RELATIONS WHERE TRIM(RDB$RELATION_NAME) = '" + name + "'";
  else if (code == QLatin1String("MYSQL"))
    sql =
        "SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = '" +
        name + "'";
  else if (code == QLatin1String("PG"))
    sql =
        "SELECT COUNT(*) FROM pg_tables WHERE schemaname = 'public' AND tablename = '" + name + "'";
  else if (code == QLatin1String("MSSQL"))
    sql = "SELECT COUNT(*) FROM sys.tables WHERE name = '" + name + "'";
  else if (code == QLatin1String("SQLITE"))
    sql =
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND UPPER(name) = '" + name + "'";
  else if (code == QLatin1String("ORA"))
    sql = "SELECT COUNT(*) FROM USER_TABLES WHERE TABLE_NAME = '" + name + "'";
  else
    return false;
  try {
    return QueryScalar(sql) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool TMigrationRunner::ColumnExists(const QString& Table, const QString& Column) {
  const QString code = DriverCode();
  if (code == QLatin1String("SQLITE")) {
    return FDB.Run([&](QSqlDatabase& db) {
      QSqlQuery q(db);
      q.setForwardOnly(true);
      if (!q.exec("PRAGMA table_info(" + UpperAscii(Table) + ")"))
        FDB.RaiseStatementError(q.lastError());
      const int nameCol = q.record().indexOf(QStringLiteral("name"));
      while (q.next())
        if (q.value(nameCol).toString().compare(Column, Qt::CaseInsensitive) == 0) return true;
      return false;
    });
  }
  const bool pg = code == QLatin1String("PG");
  const QString t = pg ? LowerAscii(Table) : UpperAscii(Table);
  const QString c = pg ? LowerAscii(Column) : UpperAscii(Column);
  QString sql;
  if (code == QLatin1String("FB"))
    sql = "SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE TRIM(RDB$RELATION_NAME) = '" + t + "'" +
          "  AND TRIM(RDB$FIELD_NAME)    = '" + c + "'";
  else if (code == QLatin1String("MYSQL"))
    sql =
        "SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE()   AND "
        "TABLE_NAME   = '" +
        t + "'" + "  AND COLUMN_NAME  = '" + c + "'";
  else if (pg)
    sql = "SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME  = '" + t + "'" +
          "  AND COLUMN_NAME = '" + c + "'";
  else if (code == QLatin1String("MSSQL"))
    sql =
        "SELECT COUNT(*) FROM sys.columns c INNER JOIN sys.tables t ON c.object_id = "
        "t.object_id WHERE t.name = '" +
        t + "'" + "  AND c.name = '" + c + "'";
  else if (code == QLatin1String("ORA"))
    sql = "SELECT COUNT(*) FROM USER_TAB_COLUMNS WHERE TABLE_NAME  = '" + t + "'" +
          "  AND COLUMN_NAME = '" + c + "'";
  else
    return false;
  try {
    return QueryScalar(sql) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

void TMigrationRunner::EnsureMigrationTable() {
  if (TableExists(kMigrationTable)) return;
  try {
    if (DriverCode() == QLatin1String("ORA"))
      ExecuteStatement(QStringLiteral(
          "CREATE TABLE PARVOLTA_MIGRATIONS (  VERSION    NUMBER(10)    NOT NULL PRIMARY KEY,  "
          "APPLIED_AT VARCHAR2(20),  DESCRICAO  VARCHAR2(255))"));
    else
      ExecuteStatement(QStringLiteral(
          "CREATE TABLE PARVOLTA_MIGRATIONS (  VERSION    INTEGER      NOT NULL PRIMARY KEY,  "
          "APPLIED_AT VARCHAR(20),  DESCRICAO  VARCHAR(255))"));
  } catch (const std::exception&) {
    // Created in the same moment by another instance sharing the table.
    if (!TableExists(kMigrationTable)) throw;
  }
}

bool TMigrationRunner::IsVersionApplied(int Version) {
  try {
    return QueryScalar(QStringLiteral("SELECT COUNT(*) FROM PARVOLTA_MIGRATIONS WHERE VERSION = ") +
                       QString::number(Version)) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

void TMigrationRunner::RecordVersion(int Version, const QString& Descricao) {
  FDB.Run([&](QSqlDatabase& db) {
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("INSERT INTO PARVOLTA_MIGRATIONS (VERSION, APPLIED_AT, "
                                  "DESCRICAO) VALUES (:VER, :DT, :DESC)")))
      FDB.RaiseStatementError(q.lastError());
    q.bindValue(QStringLiteral(":VER"), Version);
    q.bindValue(QStringLiteral(":DT"),
                QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    q.bindValue(QStringLiteral(":DESC"), Descricao);
    if (!q.exec()) FDB.RaiseStatementError(q.lastError());
  });
}

void TMigrationRunner::ApplyMigration1() {
  if (!ColumnExists(kIntegracao, kTentativas)) {
    const QString code = DriverCode();
    if (code == QLatin1String("FB") || code == QLatin1String("MSSQL"))
      ExecuteStatement(QStringLiteral("ALTER TABLE INTEGRACAO ADD TENTATIVAS INTEGER DEFAULT 0"));
    else if (code == QLatin1String("ORA"))
      ExecuteStatement(
          QStringLiteral("ALTER TABLE INTEGRACAO ADD TENTATIVAS NUMBER(10) DEFAULT 0"));
    else
      ExecuteStatement(
          QStringLiteral("ALTER TABLE INTEGRACAO ADD COLUMN TENTATIVAS INTEGER DEFAULT 0"));
    // Oracle refuses a statement ending in ';' (ORA-00911); the others accept it.
    ExecuteStatement(code == QLatin1String("ORA")
                         ? QStringLiteral("UPDATE INTEGRACAO SET TENTATIVAS = 0")
                         : QStringLiteral("UPDATE INTEGRACAO SET TENTATIVAS = 0;"));
  }
}

void TMigrationRunner::ApplyMigration2() {
  AddColumnIfMissing(kIntegracao, {QStringLiteral("ID_WHATSAPP"), TColumnKind::Varchar, 128});
  AddColumnIfMissing(kIntegracao, {QStringLiteral("STATUS_ENTREGA"), TColumnKind::Integer});
  AddColumnIfMissing(kIntegracao, {QStringLiteral("DATA_ENTREGA"), TColumnKind::Timestamp});
  AddColumnIfMissing(kIntegracao, {QStringLiteral("DATA_LEITURA"), TColumnKind::Timestamp});
  // Every receipt finds its row by the WhatsApp id; without an index each one scans the table.
  CreateIndexIfMissing(QStringLiteral("IX_INTEGRACAO_ID_WHATSAPP"), kIntegracao,
                       QStringLiteral("ID_WHATSAPP"));
  if (TableExists(kRespostas)) return;
  const QString code = DriverCode();
  QString id;
  if (code == QLatin1String("SQLITE"))
    id = QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
  else if (code == QLatin1String("MYSQL"))
    id = QStringLiteral("INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY");
  else if (code == QLatin1String("PG"))
    id = QStringLiteral("SERIAL PRIMARY KEY");
  else if (code == QLatin1String("MSSQL"))
    id = QStringLiteral("INTEGER IDENTITY(1,1) PRIMARY KEY");
  else if (code == QLatin1String("ORA"))
    id = QStringLiteral("NUMBER(10) GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY");
  else
    id = QStringLiteral("INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY");
  const auto type = [this](TColumnKind kind, int size = 0) {
    return SqlType({QString(), kind, size});
  };
  ExecuteStatement(QStringLiteral("CREATE TABLE INTEGRACAO_RESPOSTAS (ID %1, REMETENTE %2, "
                                  "REMETENTE_LID %3, TEXTO %4, ARQUIVO %5, NOME_ARQUIVO %6, "
                                  "DATA_HORA %7, ID_WHATSAPP %8, ID_INTEGRACAO %9, STATUS %10)")
                       .arg(id, type(TColumnKind::Varchar, 64), type(TColumnKind::Integer),
                            type(TColumnKind::Text), type(TColumnKind::Blob),
                            type(TColumnKind::Varchar, 255), type(TColumnKind::Timestamp),
                            type(TColumnKind::Varchar, 128), type(TColumnKind::Integer))
                       .arg(type(TColumnKind::Integer) + QStringLiteral(" DEFAULT 0 NOT NULL")));
  CreateIndexIfMissing(QStringLiteral("IX_RESPOSTAS_STATUS"), kRespostas, QStringLiteral("STATUS"));
}

bool TMigrationRunner::IndexExists(const QString& Index) {
  const QString code = DriverCode();
  const QString name = code == QLatin1String("PG") ? LowerAscii(Index) : UpperAscii(Index);
  QString sql;
  if (code == QLatin1String("FB"))
    sql = "SELECT COUNT(*) FROM RDB$INDICES WHERE TRIM(RDB$INDEX_NAME) = '" + name + "'";
  else if (code == QLatin1String("MYSQL"))
    sql =
        "SELECT COUNT(*) FROM INFORMATION_SCHEMA.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
        "INDEX_NAME = '" +
        name + "'";
  else if (code == QLatin1String("PG"))
    sql = "SELECT COUNT(*) FROM pg_indexes WHERE indexname = '" + name + "'";
  else if (code == QLatin1String("MSSQL"))
    sql = "SELECT COUNT(*) FROM sys.indexes WHERE name = '" + name + "'";
  else if (code == QLatin1String("SQLITE"))
    sql =
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND UPPER(name) = '" + name + "'";
  else if (code == QLatin1String("ORA"))
    sql = "SELECT COUNT(*) FROM USER_INDEXES WHERE INDEX_NAME = '" + name + "'";
  else
    return false;
  return QueryScalar(sql) > 0;
}

void TMigrationRunner::CreateIndexIfMissing(const QString& Index, const QString& Table,
                                            const QString& Column) {
  if (IndexExists(Index)) return;
  try {
    ExecuteStatement(QStringLiteral("CREATE INDEX %1 ON %2 (%3)").arg(Index, Table, Column));
  } catch (const std::exception&) {
    // Created in the meantime by another instance sharing the table.
    if (!IndexExists(Index)) throw;
  }
}

// Several instances on one table: REMETENTE is the producer's (the instance or number that
// must send the row); the others say which instance holds the row, in which state and since
// when (seconds on the database server's clock).
void TMigrationRunner::ApplyMigration3() {
  AddColumnIfMissing(kIntegracao, {QStringLiteral("REMETENTE"), TColumnKind::Varchar, 60});
  AddColumnIfMissing(kIntegracao, {QStringLiteral("INSTANCIA"), TColumnKind::Varchar, 60});
  AddColumnIfMissing(kIntegracao, {QStringLiteral("INSTANCIA_ESTADO"), TColumnKind::Integer});
  AddColumnIfMissing(kIntegracao, {QStringLiteral("INSTANCIA_DESDE"), TColumnKind::Integer});
}

// Each instance sharing the table notes here its name, its number and when it was last
// seen, so that rows routed to an instance nobody runs can be told apart.
void TMigrationRunner::ApplyMigration4() {
  if (TableExists(QStringLiteral("INTEGRACAO_INSTANCIAS"))) return;
  ExecuteStatement(QStringLiteral("CREATE TABLE INTEGRACAO_INSTANCIAS (NOME %1 NOT NULL PRIMARY "
                                  "KEY, NUMERO %2, VISTO %3)")
                       .arg(SqlType({QString(), TColumnKind::Varchar, 60}),
                            SqlType({QString(), TColumnKind::Varchar, 30}),
                            SqlType({QString(), TColumnKind::Integer})));
}

QString TMigrationRunner::SqlType(const TColumnDef& Column) const {
  const QString code = DriverCode();
  const bool ora = code == QLatin1String("ORA");
  switch (Column.Kind) {
    case TColumnKind::Integer:
      return ora ? QStringLiteral("NUMBER(10)") : QStringLiteral("INTEGER");
    case TColumnKind::Varchar:
      return (ora ? QStringLiteral("VARCHAR2(%1)") : QStringLiteral("VARCHAR(%1)"))
          .arg(Column.Size);
    case TColumnKind::Timestamp:
      if (code == QLatin1String("MYSQL")) return QStringLiteral("DATETIME");
      if (code == QLatin1String("MSSQL")) return QStringLiteral("DATETIME2");
      return QStringLiteral("TIMESTAMP");
    case TColumnKind::Text:
      if (code == QLatin1String("FB")) return QStringLiteral("BLOB SUB_TYPE TEXT");
      if (ora) return QStringLiteral("CLOB");
      if (code == QLatin1String("MSSQL")) return QStringLiteral("NVARCHAR(MAX)");
      if (code == QLatin1String("MYSQL")) return QStringLiteral("LONGTEXT");
      return QStringLiteral("TEXT");
    case TColumnKind::Blob:
      if (code == QLatin1String("FB")) return QStringLiteral("BLOB SUB_TYPE BINARY");
      if (ora) return QStringLiteral("BLOB");
      if (code == QLatin1String("MSSQL")) return QStringLiteral("VARBINARY(MAX)");
      if (code == QLatin1String("MYSQL")) return QStringLiteral("LONGBLOB");
      if (code == QLatin1String("PG")) return QStringLiteral("BYTEA");
      return QStringLiteral("BLOB");
  }
  return QString();
}

void TMigrationRunner::AddColumnIfMissing(const QString& Table, const TColumnDef& Column) {
  if (ColumnExists(Table, Column.Name)) return;
  const QString code = DriverCode();
  const bool bareAdd =
      code == QLatin1String("FB") || code == QLatin1String("MSSQL") || code == QLatin1String("ORA");
  try {
    ExecuteStatement(QStringLiteral("ALTER TABLE %1 ADD %2%3 %4")
                         .arg(Table, bareAdd ? QString() : QStringLiteral("COLUMN "), Column.Name,
                              SqlType(Column)));
  } catch (const std::exception&) {
    // Added in the meantime by another instance sharing the table.
    if (!ColumnExists(Table, Column.Name)) throw;
  }
}
