#pragma once

#include <QString>

class TDatabaseConnection;

// Numbered schema migrations of INTEGRACAO, each applied once and recorded in
// PARVOLTA_MIGRATIONS. Runs on the connection's database thread as one task, so no
// dispatch statement comes in between.
class TMigrationRunner {
 public:
  explicit TMigrationRunner(TDatabaseConnection& ADB);

  // Raises EKpError "Falha nas migrações de schema: <message>" on failure.
  void RunAll();

 private:
  QString DriverCode() const;
  bool ShouldSkip() const;
  void ExecuteStatement(const QString& Sql);
  int QueryScalar(const QString& Sql);
  bool TableExists(const QString& Table);
  bool ColumnExists(const QString& Table, const QString& Column);
  void EnsureMigrationTable();
  bool IsVersionApplied(int Version);
  void RecordVersion(int Version, const QString& Descricao);
  void ApplyMigration1();

  TDatabaseConnection& FDB;
};
