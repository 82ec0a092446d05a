#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "Repository.Schema.h"

class TDatabaseConnection;
struct TSqlDialect;
struct TMigrationStep;

// Numbered schema migrations of INTEGRACAO, each applied once and recorded in
// PARVOLTA_MIGRATIONS. Runs on the connection's database thread as one task, so no
// dispatch statement comes in between.
class TMigrationRunner {
 public:
  // ACompartilhado: several instances share the table ([Instancia] Nome set); the columns
  // they need are added only then.
  explicit TMigrationRunner(TDatabaseConnection& ADB, bool ACompartilhado = false);

  // Raises EKpError "Falha nas migrações de schema: <message>" on failure. A step recorded
  // as done whose columns or table are gone (the producer recreated its table) runs again,
  // with a line through OnLog; the check is one catalogue query.
  void RunAll();
  // Migration 5, MOTIVO (why the row's last attempt failed): run the first time a row fails,
  // not at connect, so that a producer whose rows all go out never sees the column. Added
  // again, without a second record, when the table was recreated without it.
  void AddMotivo();
  // Migration 6, an index on DESTINO: run the first time the per-number limits or the
  // duplicate guard ask for a number's sent rows, so that each ask reads only that number's.
  void AddDestinoIndex();
  // Steps RunAll found undone and ran again.
  int Redone() const { return FRedone; }

  // Instances that share the database migrate one at a time: RunAll waits up to WaitMs for
  // the one migrating (then fails, to try again at the next connect). A lock row whose
  // holder has not touched it for StaleSec was left by an instance that stopped.
  void SetLockLimits(int WaitMs, int StaleSec) {
    FLockWaitMs = WaitMs;
    FLockStaleSec = StaleSec;
  }
  static constexpr int kLockWaitMs = 180000;
  // The holder touches its row before every statement-bounded step: a row untouched for a
  // minute has no holder left (a killed instance, a connection the server dropped).
  static constexpr int kLockStaleSec = 60;

  std::function<void(const QString& Msg)> OnLog;

 private:
  QString DriverCode() const;
  // The row of the connection's SQL driver; null for the sources without migrations.
  const TSqlDialect* Dialect() const;
  bool ShouldSkip() const;
  void ExecuteStatement(const QString& Sql);
  int QueryScalar(const QString& Sql);
  bool TableExists(const QString& Table);
  // "TABLE.COLUMN" of the tables the steps work on, upper case; none when not known.
  std::optional<QSet<QString>> OurColumns();
  bool ColumnExists(const QString& Table, const QString& Column);
  void EnsureMigrationTable();
  bool IsVersionApplied(int Version);
  void RecordVersion(int Version, const QString& Descricao);
  // This driver's type for a column (SqlTypeOf), and ALTER TABLE ADD in its dialect.
  QString SqlType(const TColumnDef& Column) const;
  void AddColumnIfMissing(const QString& Table, const TColumnDef& Column);
  // Applies a step outside RunAll and records it once (another instance may record it first).
  void ApplyLate(int Version, const QString& Descricao, const std::function<void()>& Apply);
  bool IndexExists(const QString& Index);
  // A catalogue query of the dialect (%1, %2: the names as the catalogue spells them) > 0.
  bool CatalogueHas(const char* Sql, const QString& Name, const QString& Name2 = QString());
  void CreateIndexIfMissing(const QString& Index, const QString& Table, const QString& Column);
  void ApplyMigration1();
  // Receipts on the row (WhatsApp id, delivery state and times) and the replies' table.
  void ApplyMigration2();
  void ApplyMigration3();
  void ApplyMigration4();
  bool Compartilhado() const { return FCompartilhado; }
  static const TMigrationStep* Steps(int& Count);
  // The steps, in one task on the database thread; the caller holds the lock.
  void RunSteps();
  // Every wanted step recorded and what it made there: nothing to lock for.
  bool AllApplied();
  // The lock of the migrations (the dialect's, else the lock row), waited for within
  // FLockWaitMs; Unlock never raises.
  void Lock();
  bool TryLock();
  bool TryLockRow();
  // The holder's lock row said it is still alive (between steps).
  void TouchLockRow();
  void Unlock();

  TDatabaseConnection& FDB;
  const bool FCompartilhado;
  int FRedone = 0;
  int FLockWaitMs = kLockWaitMs;
  int FLockStaleSec = kLockStaleSec;
  enum class THeld { None, Server, Row } FHeld = THeld::None;
  bool FServerLockFailed = false;  // the dialect's lock refused (no right to it): the row serves
  QString FLockToken;              // DESCRICAO of our lock row
};

// CheckIntegracao (Repository.Schema.h) on the connection's own thread (it must be connected).
void CheckIntegracao(TDatabaseConnection& DB, bool Migrated = false);

// Creates INTEGRACAO on the connected database; raises EKpError when it is there already
// (a table that may hold messages is never replaced) or the statement fails.
void CreateIntegracao(TDatabaseConnection& DB);
