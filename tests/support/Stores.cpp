/*
 * Builds one TStore for each entry of kStoreKinds. TSqlStore handles SQLite and the SQL servers
 * with QSqlQuery, and TFileStore handles dBase and Paradox by writing through Producer's AppendRow
 * and reading back with ReadRaw. MakeStore also fills each store's Bank with the connection
 * settings the system under test is given. It returns null when a server connection cannot be made
 * or the required ODBC driver is not registered.
 */
#include "support/Stores.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>

#include "data/Errors.h"
#include "data/Repository.TableFile.h"
#include "platform/Platform.Odbc.h"
#include "support/Ci.h"
#include "support/Integracao.h"
#include "support/Producer.h"

namespace kptest {

// Reports the missing driver through Missing, with the packages that provide it, and returns
// false.
bool OdbcDriverRegistered(const QString& Driver) {
  if (platform::InstalledOdbcDrivers().contains(Driver)) return true;
  Missing("ODBC driver \"" + Driver.toStdString() +
          "\" is not registered with the ODBC manager (packages odbc-postgresql, odbc-mariadb)");
  return false;
}

// The ODBC entries reuse the native driver IDs PG and MYSQL and differ only in their odbc name;
// only DBF and PARADOX are table files.
const TStoreKind kStoreKinds[8] = {
    {"SQLite", "SQLITE", false},
    {"PostgreSQL", "PG", false},
    {"MariaDB", "MYSQL", false},
    {"Firebird", "FB", false},
    {"dBase", "DBF", true},
    {"Paradox", "PARADOX", true},
    {"PostgreSQLOdbc", "PG", false, kOdbcPostgreSQL},
    {"MariaDBOdbc", "MYSQL", false, kOdbcMariaDB},
};

namespace {

class TSqlStore : public TStore {
 public:
  explicit TSqlStore(std::unique_ptr<TTestDb> Db) : FDb(std::move(Db)) {}
  void Add(const TStoreRow& r) override {
    QSqlQuery q(FDb->Db());
    q.prepare(
        QStringLiteral("INSERT INTO INTEGRACAO (ID, DESTINO, TEXTO, NOME_ARQUIVO, STATUS, "
                       "TENTATIVAS, DATA_PROCESSADO) VALUES (:ID, :D, :T, :N, :S, :TE, :DP)"));
    q.bindValue(QStringLiteral(":ID"), r.Id);
    // Every row gets the same DESTINO.
    q.bindValue(QStringLiteral(":D"), QStringLiteral("5511988887777"));
    q.bindValue(QStringLiteral(":T"), r.Texto);
    // An empty Nome binds a typed null, so the column holds NULL instead of an empty string.
    q.bindValue(QStringLiteral(":N"),
                r.Nome.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(r.Nome));
    q.bindValue(QStringLiteral(":S"), r.Status);
    // An empty Tentativas binds a null int, so the column holds NULL.
    q.bindValue(QStringLiteral(":TE"),
                r.Tentativas ? QVariant(*r.Tentativas) : QVariant(QMetaType::fromType<int>()));
    q.bindValue(QStringLiteral(":DP"),
                r.Data.isNull() ? QVariant(QMetaType::fromType<QDate>()) : QVariant(r.Data));
    // A failed insert throws EKpError carrying the driver's error text.
    if (!q.exec()) throw EKpError(q.lastError().text());
  }
  void Clear() override { FDb->Exec(QStringLiteral("DELETE FROM INTEGRACAO")); }
  std::vector<int> Ids() override {
    QSqlQuery q(FDb->Db());
    if (!q.exec(QStringLiteral("SELECT ID FROM INTEGRACAO ORDER BY ID")))
      throw EKpError(q.lastError().text());
    std::vector<int> ids;
    while (q.next()) ids.push_back(q.value(0).toInt());
    return ids;
  }

 private:
  std::unique_ptr<TTestDb> FDb;
};

class TFileStore : public TStore {
 public:
  TFileStore(QString Driver, QString Folder)
      : FDriver(std::move(Driver)), FFolder(std::move(Folder)) {
    Create();
  }
  // A new empty table file in place of the old one.
  void Clear() override {
    QDir dir(FFolder);
    // Every INTEGRACAO.* file is removed, including a Paradox .PX index, before an empty table is
    // created.
    for (const QString& f : dir.entryList({QStringLiteral("INTEGRACAO.*")}, QDir::Files))
      dir.remove(f);
    Create();
  }
  void Add(const TStoreRow& r) override {
    TProducerRow p;
    // Id is always set, so AppendRow never picks max + 1 here, and Id 0 is written as 0.
    p.ID = r.Id;
    p.Destino = "5511988887777";
    p.Texto = r.Texto.toLatin1();  // Windows-1252, as the producer writes it
    p.NomeArq = r.Nome.toLatin1();
    // Status is always set, so it is never blank; an empty Tentativas leaves its field blank.
    p.Status = r.Status;
    p.Tentativas = r.Tentativas;
    if (!r.Data.isNull()) p.DtProc = r.Data.toString(QStringLiteral("yyyyMMdd")).toLatin1();
    AppendRow(FDriver, FFolder, p);
  }
  std::vector<int> Ids() override {
    std::vector<int> ids;
    for (const TRawRow& r : ReadRaw(FDriver, FFolder)) ids.push_back(r.ID);
    // Sorted because ReadRaw returns file order, while Ids promises ascending order.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

 private:
  void Create() {
    if (FDriver == QLatin1String("DBF"))
      CreateDbfIntegracao(FFolder);
    else
      CreateParadoxIntegracao(FFolder);
  }
  QString FDriver, FFolder;
};

}  // namespace

std::unique_ptr<TStore> MakeStore(const TStoreKind& Kind, const QString& Folder) {
  std::unique_ptr<TStore> store;
  const QString driver = QLatin1String(Kind.driver);
  if (Kind.file) {
    store = std::make_unique<TFileStore>(driver, Folder);
    store->Bank = TBankConfig::DefaultForDriver(driver);
    // For a table file, Database is the folder itself.
    store->Bank.Database = Folder;
  } else if (driver == QLatin1String("SQLITE")) {
    const QString path = Folder + QStringLiteral("/integracao.db");
    store = std::make_unique<TSqlStore>(SqliteIntegracao(path));
    store->Bank = SqliteBank(path);
  } else {
    TBankConfig bank;
    // The ODBC check runs before connecting, so an unregistered driver returns null without
    // touching the server.
    if (Kind.odbc && !OdbcDriverRegistered(QLatin1String(Kind.odbc))) return nullptr;
    auto db = ServerIntegracao(driver, bank);
    // Null when ServerIntegracao yields no database.
    if (!db) return nullptr;
    store = std::make_unique<TSqlStore>(std::move(db));
    store->Bank = bank;
    if (Kind.odbc) store->Bank.OdbcDriver = QLatin1String(Kind.odbc);
  }
  return store;
}

}  // namespace kptest
