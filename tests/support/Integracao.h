#pragma once
// The producer's INTEGRACAO table in each store the tests use: SQLite in a temporary
// folder, and the servers of scripts/start-test-databases (PostgreSQL, MariaDB, Firebird).
// The table files (dBase, Paradox) are written by support/Producer.h.

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <memory>
#include <optional>
#include <span>

#include "data/Model.BankConfig.h"

namespace kptest {

// The table exactly as a new SQLite data source holds it.
inline constexpr const char* kCreateIntegracaoSqlite =
    "CREATE TABLE INTEGRACAO (  ID INTEGER PRIMARY KEY AUTOINCREMENT,  DESTINO VARCHAR(20),  "
    "TEXTO TEXT,  ARQUIVO BLOB,  NOME_ARQUIVO VARCHAR(255),  STATUS INTEGER DEFAULT 0,  "
    "DATA_PROCESSADO DATE,  HORA_PROCESSADO TIME,  TENTATIVAS INTEGER DEFAULT 0)";

// One test connection to a database, on the test's thread. Failures raise EKpError.
class TTestDb {
 public:
  explicit TTestDb(const QString& driver);
  ~TTestDb();
  QSqlDatabase& Db() { return FDb; }
  void Exec(const QString& sql);
  // false when the statement fails (a DROP of a table not there yet).
  bool TryExec(const QString& sql);
  // The first column of the first row; raises EKpError when there is none.
  QVariant Scalar(const QString& sql);
  // A pending row; its ID.
  int Insert(const QString& destino, const QString& texto, const QString& nome = QString(),
             const QByteArray& blob = QByteArray(), int tentativas = 0);
  struct TRow {
    int Status = -1;
    int Tentativas = -1;
    bool HasDate = false;
    bool HasTime = false;
  };
  std::optional<TRow> Row(int id);
  // How many rows wait to be sent (STATUS 0).
  int Pending();

 private:
  QString FName;
  QSqlDatabase FDb;
};

// A SQLite file at path holding an empty INTEGRACAO; connectOptions as Qt's driver takes them.
std::unique_ptr<TTestDb> SqliteIntegracao(const QString& path,
                                          const QString& connectOptions = QString());

// The connection settings of the SQLite file at path.
TBankConfig SqliteBank(const QString& path);

// A test server as scripts/start-test-databases names it in a KP_TEST_* variable,
// "host=H;port=P;db=D;user=U;password=W", laid over Base (keys not given keep its values).
TBankConfig ServerAddress(const QString& Text, TBankConfig Base);
// The server in environment variable Var with DriverID's presets; none when it is unset.
std::optional<TBankConfig> ServerFromEnv(const char* Var, const QString& DriverID);

// A server of the test set and the INTEGRACAO table as its producer has it.
struct TServerStore {
  const char* name;
  const char* envVar;  // "host=H;port=P;db=D;user=U;password=W"
  const char* ctlVar;  // command that stops, starts, freezes or thaws it (verb appended)
  const char* driver;
  const char* qtDriver;
  const char* ddl;
};
inline void PrintTo(const TServerStore& s, std::ostream* os) { *os << s.name; }

// SQLite (a file in the test's folder, no server to stop) and the servers: every SQL store.
extern const TServerStore kSqlStores[4];
extern const std::span<const TServerStore, 3> kServerStores;
// The entry of kSqlStores for a DriverID ("SQLITE", "PG", "MYSQL", "FB").
const TServerStore& ServerStore(const QString& driver);

// The server's address with the driver's presets. Without its variables (and ctlVar's, when
// withCtl): nullopt, and the test is skipped, or ends with a fatal failure under CI (see
// Missing in Ci.h); a test body that calls this returns on nullopt.
std::optional<TBankConfig> RequireServer(const TServerStore& s, bool withCtl = false);
// A test connection to the server.
std::unique_ptr<TTestDb> OpenServer(const TServerStore& s, const TBankConfig& bank);
// Any entry of kSqlStores. SQLite's address is folder + "integracao.db", an empty database
// file made when missing.
std::optional<TBankConfig> RequireStore(const TServerStore& s, const QString& folder,
                                        bool withCtl = false);
std::unique_ptr<TTestDb> OpenStore(const TServerStore& s, const TBankConfig& bank);
// The producer's INTEGRACAO of driver ("SQLITE", "PG", "MYSQL", "FB") with extraColumns
// (", REMETENTE VARCHAR(60)") after its own. ownIds: on a server, the producer numbers its
// rows itself (a plain INTEGER key, no sequence or identity behind it).
QString IntegracaoDdl(const QString& driver, const QString& extraColumns = QString(),
                      bool ownIds = false);
// A statement on any connection (the product's too); raises EKpError when it fails.
void ExecSql(QSqlDatabase& db, const QString& sql);
// The first column of sql's first row on db; raises EKpError when there is none.
QVariant QueryScalar(QSqlDatabase& db, const QString& sql);
// Runs the server's control command with verb (stop, start, freeze, thaw); its exit status.
int ServerCtl(const TServerStore& s, const char* verb);
// INTEGRACAO dropped and created again, empty.
void RecreateIntegracao(TTestDb& db, const TServerStore& s);
// All of it: an empty INTEGRACAO on the server of driver ("PG", "MYSQL", "FB"), bank set to
// its address. Null when the server is not configured (see RequireServer).
std::unique_ptr<TTestDb> ServerIntegracao(const QString& driver, TBankConfig& bank,
                                          bool withCtl = false);

}  // namespace kptest
