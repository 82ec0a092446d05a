#include "Repository.Migration.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QUuid>
#include <QVariant>
#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "BoundQuery.h"
#include "Errors.h"
#include "Model.BankConfig.h"
#include "Repository.Database.h"
#include "Repository.Dialect.h"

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

}  // namespace

// Every migration in order. Each checks what it adds before adding it, so it runs on a table
// that already has some of its columns (added by hand, or by a later-numbered migration run
// from a newer build) and only records its version then.
struct TMigrationStep {
  int Version;
  const char* Descricao;
  void (TMigrationRunner::*Apply)();
  // What the step made, as TABLE.COLUMN: gone (the table recreated by its producer), the
  // step runs again.
  const char* Made;
  // Null: always wanted. A step not wanted now is left unrecorded for a later run.
  bool (TMigrationRunner::*Wanted)() const = nullptr;
};

namespace {

// The tables the steps work on, upper case.
const char* const kOurTables = "'INTEGRACAO', 'INTEGRACAO_RESPOSTAS', 'INTEGRACAO_INSTANCIAS'";

}  // namespace

TMigrationRunner::TMigrationRunner(TDatabaseConnection& ADB, bool ACompartilhado)
    : FDB(ADB), FCompartilhado(ACompartilhado) {}

QString TMigrationRunner::DriverCode() const { return FDB.DriverCode(); }

const TSqlDialect* TMigrationRunner::Dialect() const { return SqlDialectOf(DriverCode()); }

// Table files and the message folder have no migrations.
bool TMigrationRunner::ShouldSkip() const { return Dialect() == nullptr; }

bool TMigrationRunner::CatalogueHas(const char* Sql, const QString& Name, const QString& Name2) {
  const bool lower = Dialect()->LowerCaseNames;
  const auto spelt = [lower](const QString& n) { return lower ? LowerAscii(n) : UpperAscii(n); };
  QString sql = QString::fromLatin1(Sql);
  sql = Name2.isNull() ? sql.arg(spelt(Name)) : sql.arg(spelt(Name), spelt(Name2));
  return QueryScalar(sql) > 0;
}

const TMigrationStep* TMigrationRunner::Steps(int& Count) {
  static const TMigrationStep kSteps[] = {
      {1, "Add TENTATIVAS to INTEGRACAO", &TMigrationRunner::ApplyMigration1,
       "INTEGRACAO.TENTATIVAS"},
      {2, "Receipts on INTEGRACAO, table INTEGRACAO_RESPOSTAS", &TMigrationRunner::ApplyMigration2,
       "INTEGRACAO.ID_WHATSAPP INTEGRACAO.STATUS_ENTREGA INTEGRACAO.DATA_ENTREGA "
       "INTEGRACAO.DATA_LEITURA INTEGRACAO_RESPOSTAS.ID_WHATSAPP"},
      {3, "Add REMETENTE, INSTANCIA, INSTANCIA_ESTADO, INSTANCIA_DESDE to INTEGRACAO",
       &TMigrationRunner::ApplyMigration3,
       "INTEGRACAO.REMETENTE INTEGRACAO.INSTANCIA INTEGRACAO.INSTANCIA_ESTADO "
       "INTEGRACAO.INSTANCIA_DESDE",
       &TMigrationRunner::Compartilhado},
      {4, "Table INTEGRACAO_INSTANCIAS: the running instances of a shared INTEGRACAO",
       &TMigrationRunner::ApplyMigration4, "INTEGRACAO_INSTANCIAS.NOME",
       &TMigrationRunner::Compartilhado},
  };
  Count = int(std::size(kSteps));
  return kSteps;
}

namespace {
bool MadeThere(const TMigrationStep& Step, const QSet<QString>& There) {
  const QStringList made = QString::fromLatin1(Step.Made).split(QLatin1Char(' '));
  return std::all_of(made.begin(), made.end(), [&](const QString& c) { return There.contains(c); });
}
}  // namespace

void TMigrationRunner::RunAll() {
  if (ShouldSkip()) return;
  if (!FDB.IsConnected()) return;
  try {
    // The usual start: everything there, no lock taken.
    if (AllApplied()) return;
    // Instances that start together would otherwise change the same tables at once and
    // wait on each other's schema changes; the lock row lives in the migration table.
    FDB.Run([this](QSqlDatabase&) { EnsureMigrationTable(); });
    Lock();
    struct TUnlock {
      TMigrationRunner& R;
      ~TUnlock() { R.Unlock(); }
    } unlock{*this};
    RunSteps();
  } catch (const std::exception& e) {
    throw EKpError(QStringLiteral("Falha nas migrações de schema: %1").arg(ExceptionMessage(e)));
  }
}

bool TMigrationRunner::AllApplied() {
  return FDB.Run([this](QSqlDatabase&) {
    if (!TableExists(kMigrationTable)) return false;
    const std::optional<QSet<QString>> there = OurColumns();
    if (!there) return false;
    int count = 0;
    const TMigrationStep* steps = Steps(count);
    for (int i = 0; i < count; ++i) {
      const TMigrationStep& step = steps[i];
      if (step.Wanted && !(this->*step.Wanted)()) continue;
      if (!MadeThere(step, *there) || !IsVersionApplied(step.Version)) return false;
    }
    return true;
  });
}

void TMigrationRunner::RunSteps() {
  // One task on the database thread: the dispatch worker's statements wait until we end.
  FDB.Run([this](QSqlDatabase&) {
    if (!FDB.IsConnected()) return;
    EnsureMigrationTable();
    int count = 0;
    const TMigrationStep* steps = Steps(count);
    // One catalogue query: what of the steps' work is there now.
    const std::optional<QSet<QString>> there = OurColumns();
    for (int i = 0; i < count; ++i) {
      const TMigrationStep& step = steps[i];
      if (step.Wanted && !(this->*step.Wanted)()) continue;
      TouchLockRow();
      if (there && IsVersionApplied(step.Version)) {
        if (MadeThere(step, *there)) continue;
        if (OnLog)
          OnLog(QStringLiteral("O que a migração %1 do banco criou não existe mais (a tabela "
                               "foi recriada?): a migração é refeita.")
                    .arg(step.Version));
        ++FRedone;
        for (int pass = 1;; ++pass) {
          try {
            if (pass > 1) TouchLockRow();
            (this->*step.Apply)();
            break;
          } catch (const std::exception&) {
            if (pass == 3) throw;
            QThread::msleep(500 * pass);
          }
        }
        continue;
      }
      // Another program may still change the table at the same moment (an instance of an
      // older build, which takes no lock): each step checks before it adds, so a later pass
      // only finishes what is missing.
      for (int pass = 1;; ++pass) {
        if (IsVersionApplied(step.Version)) break;
        try {
          if (pass > 1) TouchLockRow();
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
  });
}

void TMigrationRunner::Lock() {
  FLockToken = QStringLiteral("trava %1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
  constexpr int kPollMs = 300;
  QElapsedTimer waited;
  waited.start();
  bool told = false;
  for (;;) {
    if (TryLock()) {
      if (told && OnLog)
        OnLog(QStringLiteral("A outra instância terminou as migrações de schema (espera de %1 s); "
                             "esta confere o que falta.")
                  .arg((waited.elapsed() + 500) / 1000));
      return;
    }
    if (waited.elapsed() >= FLockWaitMs)
      throw EKpError(QStringLiteral("outra instância aplica as migrações de schema neste banco há "
                                    "mais de %1 s; elas serão conferidas de novo na próxima "
                                    "conexão.")
                         .arg(FLockWaitMs / 1000));
    if (!told) {
      told = true;
      if (OnLog)
        OnLog(QStringLiteral("Outra instância está aplicando as migrações de schema neste banco; "
                             "aguardando que termine (até %1 s).")
                  .arg(FLockWaitMs / 1000));
    }
    for (int slept = 0; slept < kPollMs; slept += 50) {
      if (FDB.Interrupted()) throw EKpError(QStringLiteral("o programa está encerrando."));
      QThread::msleep(50);
    }
  }
}

bool TMigrationRunner::TryLock() {
  const TSqlDialect* d = Dialect();
  if (d->MigrationLock && !FServerLockFailed) {
    try {
      const bool granted = FDB.Run([&](QSqlDatabase& db) {
        const QString sql = QString::fromLatin1(d->MigrationLock);
        QSqlQuery q(db);
        q.setForwardOnly(true);
        const bool out = sql.contains(QLatin1String(":R"));
        if (out) {
          if (!q.prepare(sql)) FDB.RaiseStatementError(q.lastError());
          q.bindValue(QStringLiteral(":R"), 0, QSql::Out);
          if (!q.exec()) FDB.RaiseStatementError(q.lastError());
          return q.boundValue(QStringLiteral(":R")).toInt() == 1;
        }
        if (!q.exec(sql)) FDB.RaiseStatementError(q.lastError());
        return q.next() && q.value(0).toInt() == 1;
      });
      if (granted) FHeld = THeld::Server;
      return granted;
    } catch (const EKpSourceDown&) {
      throw;
    } catch (const std::exception&) {
      // The server refuses its lock to this user (Oracle's DBMS_LOCK needs a grant).
      FServerLockFailed = true;
    }
  }
  return TryLockRow();
}

bool TMigrationRunner::TryLockRow() {
  const QString now = QString::fromLatin1(Dialect()->Now);
  return FDB.Run([&](QSqlDatabase& db) {
    for (int pass = 1;; ++pass) {
      TBoundQuery insert(db);
      if (!insert.prepare(QStringLiteral("INSERT INTO PARVOLTA_MIGRATIONS (VERSION, APPLIED_AT, "
                                         "DESCRICAO) VALUES (0, CAST(%1 AS VARCHAR(20)), :DESC)")
                              .arg(now)))
        FDB.RaiseStatementError(insert.lastError());
      insert.bindValue(QStringLiteral(":DESC"), FLockToken);
      if (insert.exec()) {
        FHeld = THeld::Row;
        return true;
      }
      const QSqlError refused = insert.lastError();
      insert.finish();
      // Held: since when, on the server's clock (the holder touches it between steps).
      QSqlQuery q(db);
      q.setForwardOnly(true);
      if (!q.exec(QStringLiteral("SELECT %1 - CAST(APPLIED_AT AS INTEGER), DESCRICAO FROM "
                                 "PARVOLTA_MIGRATIONS WHERE VERSION = 0")
                      .arg(now)))
        FDB.RaiseStatementError(q.lastError());
      if (!q.next()) {
        // No lock row: the insert failed for a reason of its own, unless it was released
        // in between.
        if (pass == 2) FDB.RaiseStatementError(refused);
        continue;
      }
      const qint64 age = q.value(0).toLongLong();
      const QString holder = q.value(1).toString();
      q.finish();
      if (age < FLockStaleSec) return false;
      // Left by an instance that stopped while migrating; only that row goes.
      TBoundQuery drop(db);
      if (!drop.prepare(QStringLiteral(
              "DELETE FROM PARVOLTA_MIGRATIONS WHERE VERSION = 0 AND DESCRICAO = :DESC")))
        FDB.RaiseStatementError(drop.lastError());
      drop.bindValue(QStringLiteral(":DESC"), holder);
      if (!drop.exec()) FDB.RaiseStatementError(drop.lastError());
      if (OnLog)
        OnLog(QStringLiteral("A trava das migrações de schema deixada por uma instância que parou "
                             "(sem sinal há %1 s) foi liberada.")
                  .arg(age));
      if (pass == 2) return false;
    }
  });
}

void TMigrationRunner::TouchLockRow() {
  if (FHeld != THeld::Row) return;
  try {
    FDB.Run([&](QSqlDatabase& db) {
      TBoundQuery q(db);
      if (q.prepare(QStringLiteral("UPDATE PARVOLTA_MIGRATIONS SET APPLIED_AT = CAST(%1 AS "
                                   "VARCHAR(20)) WHERE VERSION = 0 AND DESCRICAO = :DESC")
                        .arg(QString::fromLatin1(Dialect()->Now)))) {
        q.bindValue(QStringLiteral(":DESC"), FLockToken);
        q.exec();
      }
    });
  } catch (const std::exception&) {
    // The next statement of the step tells what is wrong with the connection.
  }
}

void TMigrationRunner::Unlock() {
  const THeld held = std::exchange(FHeld, THeld::None);
  if (held == THeld::None) return;
  // A lock we cannot give back goes with our session (the server's) or grows stale (the row).
  try {
    FDB.Run([&](QSqlDatabase& db) {
      if (held == THeld::Server) {
        QSqlQuery q(db);
        q.exec(QString::fromLatin1(Dialect()->MigrationUnlock));
        return;
      }
      TBoundQuery q(db);
      if (q.prepare(QStringLiteral(
              "DELETE FROM PARVOLTA_MIGRATIONS WHERE VERSION = 0 AND DESCRICAO = :DESC"))) {
        q.bindValue(QStringLiteral(":DESC"), FLockToken);
        q.exec();
      }
    });
  } catch (const std::exception&) {
  }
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
  const TSqlDialect* d = Dialect();
  if (!d) return false;
  try {
    return CatalogueHas(d->TableExists, Table);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<QSet<QString>> TMigrationRunner::OurColumns() {
  const TSqlDialect* d = Dialect();
  if (!d) return std::nullopt;
  const QString sql = QString::fromLatin1(d->Columns).arg(QLatin1String(kOurTables));
  try {
    return FDB.Run([&](QSqlDatabase& db) {
      QSqlQuery q(db);
      q.setForwardOnly(true);
      if (!q.exec(sql)) FDB.RaiseStatementError(q.lastError());
      QSet<QString> columns;
      while (q.next())
        columns.insert(q.value(0).toString().trimmed() + QLatin1Char('.') +
                       q.value(1).toString().trimmed());
      return columns;
    });
  } catch (const std::exception&) {
    // Without the catalogue the records are trusted, as before.
    return std::nullopt;
  }
}

bool TMigrationRunner::ColumnExists(const QString& Table, const QString& Column) {
  const TSqlDialect* d = Dialect();
  if (!d) return false;
  if (!d->ColumnExists) {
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
  try {
    return CatalogueHas(d->ColumnExists, Table, Column);
  } catch (const std::exception&) {
    return false;
  }
}

void TMigrationRunner::EnsureMigrationTable() {
  if (TableExists(kMigrationTable)) return;
  try {
    ExecuteStatement(QString::fromLatin1(Dialect()->MigrationTable));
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
    TBoundQuery q(db);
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
    const TSqlDialect& d = *Dialect();
    ExecuteStatement(QStringLiteral("ALTER TABLE INTEGRACAO ADD %1TENTATIVAS %2 DEFAULT 0")
                         .arg(d.BareAddColumn ? QString() : QStringLiteral("COLUMN "),
                              QString::fromLatin1(d.IntegerType)));
    // Oracle refuses a statement ending in ';' (ORA-00911); the others accept it.
    ExecuteStatement(d.NoTrailingSemicolon ? QStringLiteral("UPDATE INTEGRACAO SET TENTATIVAS = 0")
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
  const QString id = QString::fromLatin1(Dialect()->IdentityColumn);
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
  const TSqlDialect* d = Dialect();
  return d && CatalogueHas(d->IndexExists, Index);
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

void TMigrationRunner::ApplyLate(int Version, const QString& Descricao,
                                 const std::function<void()>& Apply) {
  if (ShouldSkip()) return;
  FDB.Run([&](QSqlDatabase&) {
    try {
      EnsureMigrationTable();
      Apply();
      if (!IsVersionApplied(Version)) {
        try {
          RecordVersion(Version, Descricao);
        } catch (const std::exception&) {
          if (!IsVersionApplied(Version)) throw;
        }
      }
    } catch (const std::exception& e) {
      throw EKpError(QStringLiteral("Falha nas migrações de schema: %1").arg(ExceptionMessage(e)));
    }
  });
}

void TMigrationRunner::AddMotivo() {
  ApplyLate(5, QStringLiteral("Add MOTIVO to INTEGRACAO"), [this] {
    AddColumnIfMissing(kIntegracao, {QStringLiteral("MOTIVO"), TColumnKind::Varchar, kMotivoMax});
  });
}

void TMigrationRunner::AddDestinoIndex() {
  ApplyLate(6, QStringLiteral("Index IX_INTEGRACAO_DESTINO"), [this] {
    CreateIndexIfMissing(QStringLiteral("IX_INTEGRACAO_DESTINO"), kIntegracao,
                         QStringLiteral("DESTINO"));
  });
}

QString TMigrationRunner::SqlType(const TColumnDef& Column) const {
  return SqlTypeOf(*Dialect(), Column);
}

void TMigrationRunner::AddColumnIfMissing(const QString& Table, const TColumnDef& Column) {
  if (ColumnExists(Table, Column.Name)) return;
  const bool bareAdd = Dialect()->BareAddColumn;
  try {
    ExecuteStatement(QStringLiteral("ALTER TABLE %1 ADD %2%3 %4")
                         .arg(Table, bareAdd ? QString() : QStringLiteral("COLUMN "), Column.Name,
                              SqlType(Column)));
  } catch (const std::exception&) {
    // Added in the meantime by another instance sharing the table.
    if (!ColumnExists(Table, Column.Name)) throw;
  }
}


void CheckIntegracao(TDatabaseConnection& DB, bool Migrated) {
  const QString code = DB.DriverCode();
  // The table files have their own columns; opening them already found the table.
  if (IsTableFileKind(code)) return;
  DB.RunConnected([&](QSqlDatabase& db) { CheckIntegracao(db, code, Migrated); });
}

void CreateIntegracao(TDatabaseConnection& DB) {
  const QString code = DB.DriverCode();
  const QString ddl = IntegracaoCreateStatement(code);
  if (ddl.isEmpty())
    throw EKpError(QStringLiteral("Criação da tabela não disponível para o driver %1.").arg(code));
  DB.RunConnected([&](QSqlDatabase& db) {
    for (const QString& t : db.tables(QSql::Tables))
      if (t.compare(kIntegracao, Qt::CaseInsensitive) == 0)
        throw EKpError(QStringLiteral("A tabela INTEGRACAO já existe; ela não será substituída."));
    QSqlQuery q(db);
    if (!q.exec(ddl)) DB.RaiseStatementError(q.lastError());
  });
}
