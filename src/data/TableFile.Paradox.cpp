#include "Errors.h"
#include "TableFile.Common.h"

namespace tablefile {

std::unique_ptr<TTableFormat> OpenParadoxTable(const QString& Path) {
  throw EKpError(QStringLiteral("Tabelas Paradox ainda não são suportadas: ") + Path);
}

void CreateParadoxTable(const QString& Path) {
  throw EKpError(QStringLiteral("Tabelas Paradox ainda não são suportadas: ") + Path);
}

}  // namespace tablefile
