#pragma once

#include <QString>
#include <QStringList>

class QSqlDatabase;
struct TSqlDialect;

// The shape of INTEGRACAO, on a plain connection: what the connection checks when it tests a
// configuration and what the migrations and the table's creation write.

// A column in terms every SQL driver can spell (see SqlTypeOf).
enum class TColumnKind { Integer, Varchar, Timestamp, Text, Blob };
struct TColumnDef {
  QString Name;
  TColumnKind Kind;
  int Size = 0;  // Varchar only
};

// The width of INTEGRACAO.MOTIVO; a longer reason is cut.
inline constexpr int kMotivoMax = 500;

// The driver's type for a column; nullable, so a producer that inserts only the original
// columns keeps working.
QString SqlTypeOf(const TSqlDialect& Dialect, const TColumnDef& Column);

// The columns of INTEGRACAO that a dispatch cycle reads and writes; TENTATIVAS comes last.
const QStringList& IntegracaoColumns();

// CREATE TABLE INTEGRACAO in the types of the driver (upper-case code: SQLITE, PG, MYSQL,
// FB, MSSQL, ORA), with every column of IntegracaoColumns; empty for other codes.
QString IntegracaoCreateStatement(const QString& DriverCode);

// On an open connection of the calling thread: raises EKpSourceMissing when INTEGRACAO is
// not there, EKpError naming the columns it lacks. Migrated: TENTATIVAS too, which the
// migrations add to an older table.
void CheckIntegracao(QSqlDatabase& Db, const QString& DriverCode, bool Migrated = false);
