#pragma once

#include <QString>

// What kind of source a driver code names; decided here and nowhere else.
enum class TSourceKind : unsigned char {
  SqlServer,      // FB, ORA, MYSQL, PG, MSSQL: a server reached over the network
  SqlFile,        // SQLITE: a database file on this machine
  TableFile,      // DBF, PARADOX: INTEGRACAO as a table file in a folder
  MessageFolder,  // INI: a folder of message files
  Unknown,        // any other code: refused when connecting
};

// The Qt client a SQL driver code opens.
enum class TSqlClient : unsigned char { Firebird, MariaDb, Postgres, Sqlite, SqlServerOdbc, Oracle };

// Text columns some servers hand over as bytes of the producer's code page.
enum class TRawText : unsigned char {
  None,
  FirebirdCharsetNone,  // CHAR/VARCHAR in charset NONE or OCTETS
  PostgresSqlAscii,     // every text column of a SQL_ASCII database
};

// How a server's ODBC connection string names where it is.
enum class TOdbcAddress : unsigned char {
  ServerPort,     // SERVER=host;PORT=port;DATABASE=name
  SqlServer,      // SERVER=host,port;DATABASE=name (FreeTDS: SERVER and PORT apart)
  EasyConnect,    // DBQ=host:port/service, or the name alone as a TNS alias
};

// What reaching a server through an ODBC driver takes. Name lists end with a null.
struct TOdbcFacts {
  const char* const* Preferred;   // names the vendors' setups give their drivers, best first
  const char* const* NameMarks;   // a driver whose name holds one of these serves the server
  // Null: any; otherwise a driver whose name holds none of these (an old ANSI-only one)
  // comes after those that do.
  const char* const* UnicodeMarks;
  const char* Fallback;  // a driver whose name holds this comes after the vendor's own
  TOdbcAddress Address;
  bool TrustedWithoutUser;       // no user: the program's Windows account
  const char* ExtraAttributes;   // after the address, each ending in ';'; null: none
  const char* Advice;            // what to install, in the operator's words
};

// The facts of one driver code, in one row. Statements with %1 (and %2) take names the
// caller upper- or lower-cases as LowerCaseNames says.
struct TSqlDialect {
  const char* Code;
  TSourceKind Kind;
  TSqlClient Client;
  const char* Product;  // in messages; null for a file
  int DefaultPort;      // 0: none
  const char* DefaultUser;
  const char* DefaultPassword;
  bool DialogProposesUser;  // the dialog fills an empty user with DefaultUser
  bool PathDatabase;        // Database is a path on its machine (shown by its last part)
  bool PortInServer;        // the parameter list carries "Server=host,port"
  const char* CharacterSet; // "CharacterSet=" of the parameter list; null: none
  bool SetNamesOnOpen;      // the session's character set is set after opening
  bool HoldsSignals;        // the client library takes SIGINT/SIGTERM while opening
  const char* Ping;
  // Seconds since 2020-01-01 on the server's clock.
  const char* Now;
  bool LowerCaseNames;        // the catalogue keeps unquoted names in lower case
  bool CountsChangedRows;     // affected rows are the changed ones, not the matched ones
  bool EmptyTextIsNull;       // '' is stored as NULL
  bool NoTrailingSemicolon;   // a statement ending in ';' is refused
  bool BareAddColumn;         // ALTER TABLE ... ADD name, without COLUMN
  TRawText RawText;
  // Catalogue queries. TableExists/IndexExists: %1 the name; ColumnExists: %1 table,
  // %2 column (null: PRAGMA table_info); Columns: %1 the quoted table list, giving
  // table and column upper case.
  const char* TableExists;
  const char* ColumnExists;
  const char* IndexExists;
  const char* Columns;
  // DDL.
  const char* IntegerType;
  const char* VarcharType;  // %1 the size
  const char* TimestampType;
  const char* TextType;
  const char* BlobType;
  const char* TimeType;  // HORA_PROCESSADO
  const char* IdentityColumn;
  const char* MigrationTable;  // CREATE TABLE PARVOLTA_MIGRATIONS
  // The server's own lock that lets one instance migrate at a time, held by the session
  // (a killed instance's goes with its connection). Taken without waiting: one row whose
  // first column is 1 when granted, or, with ":R" in the text, that out parameter. Null:
  // a lock row in PARVOLTA_MIGRATIONS instead.
  const char* MigrationLock;
  const char* MigrationUnlock;
  // A server reached through ODBC on Windows (elsewhere when a driver is chosen); null: its
  // own client only, for the reason in NoOdbcReason (null: none worth telling).
  const TOdbcFacts* Odbc;
  const char* NoOdbcReason;
};

// Driver codes are compared after upper-casing ASCII letters only, without trimming.
// The row of a SQL driver code; null for table files, the message folder and unknown codes.
const TSqlDialect* SqlDialectOf(const QString& DriverCode);
TSourceKind SourceKindOf(const QString& DriverCode);
// The ODBC driver a table-file code names in its parameter list; empty for other codes.
QString TableFileOdbcDriver(const QString& DriverCode);

inline bool IsTableFileKind(const QString& DriverCode) {
  return SourceKindOf(DriverCode) == TSourceKind::TableFile;
}
inline bool IsMessageFolderKind(const QString& DriverCode) {
  return SourceKindOf(DriverCode) == TSourceKind::MessageFolder;
}
// A source on this machine rather than a server: a SQLite file, table files or a folder.
inline bool IsLocalSourceKind(const QString& DriverCode) {
  const TSourceKind k = SourceKindOf(DriverCode);
  return k == TSourceKind::SqlFile || k == TSourceKind::TableFile ||
         k == TSourceKind::MessageFolder;
}

// What a kind of source can do. Receipts and replies need the SQL table's columns (an
// unknown code counts as SQL: it fails when connecting); sharing one source between
// instances needs claims, which only a SQL table holds; so do migrations.
inline bool SourceKeepsReceipts(const QString& DriverCode) {
  const TSourceKind k = SourceKindOf(DriverCode);
  return k != TSourceKind::TableFile && k != TSourceKind::MessageFolder;
}
inline bool SourceHasMigrations(const QString& DriverCode) {
  return SqlDialectOf(DriverCode) != nullptr;
}
