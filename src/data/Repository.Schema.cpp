/*
 * Describes INTEGRACAO for every SQL driver. SqlTypeOf maps a column kind to the dialect's type
 * strings, and IntegracaoCreateStatement builds CREATE TABLE from those types, or returns a fixed
 * text for the SqlFile source. CheckIntegracao compares a live table with IntegracaoColumns. That
 * list is shared by the check and the creation, so a name added to it is required of every table
 * checked afterwards; TENTATIVAS is required only when Migrated is set.
 */
#include "Repository.Schema.h"

#include <QSqlDatabase>
#include <QSqlRecord>

#include "Errors.h"
#include "Model.BankConfig.h"
#include "Repository.Dialect.h"

namespace {

// Compared case-insensitively with the catalogue's names, so a server that folds names to lower
// case still finds the table.
const QString kIntegracao = QStringLiteral("INTEGRACAO");
const QString kTentativas = QStringLiteral("TENTATIVAS");

}  // namespace

// Example: a Varchar of Size 20 fills the %1 of the dialect's VarcharType with 20. The other kinds
// ignore Size.
QString SqlTypeOf(const TSqlDialect& d, const TColumnDef& Column) {
  switch (Column.Kind) {
    case TColumnKind::Integer:
      return QString::fromLatin1(d.IntegerType);
    case TColumnKind::Varchar:
      return QString::fromLatin1(d.VarcharType).arg(Column.Size);
    case TColumnKind::Timestamp:
      return QString::fromLatin1(d.TimestampType);
    case TColumnKind::Text:
      return QString::fromLatin1(d.TextType);
    case TColumnKind::Blob:
      return QString::fromLatin1(d.BlobType);
  }
  // Reached only with a Kind value outside the enum, which yields an empty type string.
  return QString();
}

// Built once, on the first call. Its order is the order of names in CheckIntegracao's
// missing-columns message.
const QStringList& IntegracaoColumns() {
  static const QStringList columns = {
      QStringLiteral("ID"),           QStringLiteral("DESTINO"),
      QStringLiteral("TEXTO"),        QStringLiteral("ARQUIVO"),
      QStringLiteral("NOME_ARQUIVO"), QStringLiteral("STATUS"),
      QStringLiteral("DATA_PROCESSADO"), QStringLiteral("HORA_PROCESSADO"),
      QStringLiteral("TENTATIVAS")};
  return columns;
}

QString IntegracaoCreateStatement(const QString& DriverCode) {
  const TSqlDialect* d = SqlDialectOf(DriverCode);
  // An unknown driver code gives an empty statement rather than an exception.
  if (!d) return QString();
  // The file the dialog has always created, statement for statement.
  if (d->Kind == TSourceKind::SqlFile)
    return QStringLiteral(
        "CREATE TABLE INTEGRACAO (  ID INTEGER PRIMARY KEY AUTOINCREMENT,  DESTINO VARCHAR(20),  "
        "TEXTO TEXT,  ARQUIVO BLOB,  NOME_ARQUIVO VARCHAR(255),  STATUS INTEGER DEFAULT 0,  "
        "DATA_PROCESSADO DATE,  HORA_PROCESSADO TIME,  TENTATIVAS INTEGER DEFAULT 0)");
  // Name is left empty because SqlTypeOf reads only Kind and Size.
  const auto type = [d](TColumnKind kind, int size = 0) {
    return SqlTypeOf(*d, {QString(), kind, size});
  };
  // %6 appears twice, so STATUS and TENTATIVAS share the integer type. DATA_PROCESSADO is DATE in
  // every dialect, while HORA_PROCESSADO takes the dialect's TimeType.
  return QStringLiteral(
             "CREATE TABLE INTEGRACAO (ID %1, DESTINO %2, TEXTO %3, ARQUIVO %4, NOME_ARQUIVO %5, "
             "STATUS %6 DEFAULT 0, DATA_PROCESSADO DATE, HORA_PROCESSADO %7, "
             "TENTATIVAS %6 DEFAULT 0)")
      .arg(QString::fromLatin1(d->IdentityColumn), type(TColumnKind::Varchar, 20),
           type(TColumnKind::Text), type(TColumnKind::Blob), type(TColumnKind::Varchar, 255),
           type(TColumnKind::Integer), QString::fromLatin1(d->TimeType));
}

void CheckIntegracao(QSqlDatabase& Db, const QString& DriverCode, bool Migrated) {
  // The table's name as the server spells it (PostgreSQL keeps it in lower case).
  QString found;
  // The loop keeps the last case-insensitive match, in the spelling the server listed.
  for (const QString& t : Db.tables(QSql::Tables))
    if (t.compare(kIntegracao, Qt::CaseInsensitive) == 0) found = t;
  if (found.isEmpty())
    throw EKpSourceMissing(
        QStringLiteral("A tabela INTEGRACAO não existe neste banco de dados (%1).")
            .arg(UpperAscii(DriverCode)));
  // record() is given the server's spelling in found, not kIntegracao.
  const QSqlRecord record = Db.record(found);
  QStringList missing;
  for (const QString& c : IntegracaoColumns()) {
    // Without Migrated, an older table that has only the first eight columns passes.
    if (c == kTentativas && !Migrated) continue;
    bool has = false;
    for (int i = 0; i < record.count() && !has; ++i)
      has = record.fieldName(i).compare(c, Qt::CaseInsensitive) == 0;
    if (!has) missing << c;
  }
  // All absent names are gathered first, so a single error lists them all, for example "STATUS,
  // TENTATIVAS".
  if (!missing.isEmpty())
    throw EKpError(QStringLiteral("A tabela INTEGRACAO não tem a(s) coluna(s) necessária(s): %1.")
                       .arg(missing.join(QStringLiteral(", "))));
}
