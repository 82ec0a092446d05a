#pragma once

#include <QString>

class TDatabaseConnection;

// A column in terms every SQL driver can spell (see TMigrationRunner::SqlType).
enum class TColumnKind { Integer, Varchar, Timestamp, Text, Blob };
struct TColumnDef {
  QString Name;
  TColumnKind Kind;
  int Size = 0;  // Varchar only
};

// Numbered schema migrations of INTEGRACAO, each applied once and recorded in
// PARVOLTA_MIGRATIONS. Runs on the connection's database thread as one task, so no
// dispatch statement comes in between.
class TMigrationRunner {
 public:
  // ACompartilhado: several instances share the table ([Instancia] Nome set); the columns
  // they need are added only then.
  explicit TMigrationRunner(TDatabaseConnection& ADB, bool ACompartilhado = false);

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
  // This driver's type for a column, and ALTER TABLE ADD in its dialect; nullable, so a
  // producer that inserts only the original columns keeps working.
  QString SqlType(const TColumnDef& Column) const;
  void AddColumnIfMissing(const QString& Table, const TColumnDef& Column);
  bool IndexExists(const QString& Index);
  void CreateIndexIfMissing(const QString& Index, const QString& Table, const QString& Column);
  void ApplyMigration1();
  // Receipts on the row (WhatsApp id, delivery state and times) and the replies' table.
  void ApplyMigration2();
  void ApplyMigration3();
  void ApplyMigration4();
  bool Compartilhado() const { return FCompartilhado; }

  TDatabaseConnection& FDB;
  const bool FCompartilhado;
};
