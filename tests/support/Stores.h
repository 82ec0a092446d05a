#pragma once
// INTEGRACAO in each of the stores the dispatch reads: SQLite, PostgreSQL, MariaDB,
// Firebird, dBase and Paradox, and PostgreSQL and MariaDB again through their ODBC drivers
// (the driver layer Windows uses for every server), filled with rows as the producing
// program writes them, so one table of cases can run over all of them.

#include <QDate>
#include <QString>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "data/Model.BankConfig.h"

namespace kptest {

// A row as the producer writes it.
struct TStoreRow {
  int Id = 0;
  int Status = 0;
  std::optional<int> Tentativas = 0;  // empty: NULL, or a blank field in a table file
  QDate Data;                         // DATA_PROCESSADO / DT_PROC; null: none
  QString Texto = QStringLiteral("texto");
  QString Nome;  // NOME_ARQUIVO / NOME_ARQ
};

struct TStoreKind {
  const char* name;
  const char* driver;  // DriverID
  bool file;           // a table file in a folder
  // The ODBC driver (its unixODBC name) the system reaches the server through; the
  // producer still writes with Qt's native driver. Null: the native driver.
  const char* odbc = nullptr;
};
inline void PrintTo(const TStoreKind& k, std::ostream* os) { *os << k.name; }

// The names odbc-postgresql and odbc-mariadb register their Unicode drivers under.
inline constexpr const char* kOdbcPostgreSQL = "PostgreSQL Unicode";
inline constexpr const char* kOdbcMariaDB = "MariaDB Unicode";
// Whether Driver is installed; if not, the test is skipped (failed under CI).
bool OdbcDriverRegistered(const QString& Driver);

extern const TStoreKind kStoreKinds[8];

// An empty INTEGRACAO in one store, written behind the system's back.
class TStore {
 public:
  virtual ~TStore() = default;
  virtual void Add(const TStoreRow& Row) = 0;
  // Every row removed.
  virtual void Clear() = 0;
  // The IDs of the rows in the table, ascending.
  virtual std::vector<int> Ids() = 0;
  // Where the system connects to it.
  TBankConfig Bank;
};

// The store in Folder (a fresh temporary folder). For a server without its variables the
// test is skipped (failed under CI) and null comes back.
std::unique_ptr<TStore> MakeStore(const TStoreKind& Kind, const QString& Folder);

}  // namespace kptest
