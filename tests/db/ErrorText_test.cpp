// A failed statement as the operator reads it: what happened in Portuguese, then the
// driver's own words on the same line.

#include <gtest/gtest.h>

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "data/Errors.h"
#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "support/Integracao.h"

using namespace kptest;

namespace {

// One row of the table: driverText, databaseText, type and native build the QSqlError, code is the
// connection's driver passed alongside it, and meaning is the Portuguese prefix the produced text
// must begin with.
struct TDriverError {
  const char* name;
  const char* code;  // driver code of the connection
  const char* databaseText;
  const char* driverText;  // Qt's words, as its Portuguese translation gives them
  QSqlError::ErrorType type;
  const char* native;
  const char* meaning;  // what the operator reads first
};
// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const TDriverError& c, std::ostream* os) { *os << c.name; }

// Texts as the drivers gave them on the test servers and in the field.
const TDriverError kDriverErrors[] = {
    {"SqliteNoSuchTable", "SQLITE", "no such table: INTEGRACAO", "Não foi possível obter a linha",
     QSqlError::StatementError, "1", "A tabela não existe no banco de dados"},
    {"SqliteNoSuchColumn", "SQLITE", "no such column: ID_WHATSAPP", "Unable to execute statement",
     QSqlError::StatementError, "1", "Falta uma coluna na tabela"},
    {"SqliteLocked", "SQLITE", "database is locked", "Unable to fetch row",
     QSqlError::StatementError, "5", "O banco SQLite está bloqueado por outro programa"},
    {"SqliteReadOnly", "SQLITE", "attempt to write a readonly database",
     "Unable to execute statement", QSqlError::StatementError, "8",
     "O arquivo do banco SQLite não pode ser gravado (somente leitura)"},
    {"SqliteNotADatabase", "SQLITE", "file is not a database", "Unable to execute statement",
     QSqlError::StatementError, "26", "O arquivo não é um banco de dados SQLite"},
    {"PgAdministratorCommand", "PG",
     "FATAL: terminating connection due to administrator command (57P01)",
     "Não foi possível criar a pesquisa", QSqlError::StatementError, "57P01",
     "A conexão com o servidor de banco de dados foi perdida"},
    {"PgServerClosed", "PG",
     "server closed the connection unexpectedly This probably means the server terminated "
     "abnormally before or while processing the request.",
     "Unable to create query", QSqlError::StatementError, "",
     "A conexão com o servidor de banco de dados foi perdida"},
    {"PgNoTable", "PG", "ERROR: relation \"integracao\" does not exist LINE 1: SELECT ... (42P01)",
     "Unable to create query", QSqlError::StatementError, "42P01",
     "A tabela não existe no banco de dados"},
    {"PgNoColumn", "PG", "ERROR: column \"tentativas\" does not exist (42703)",
     "Unable to create query", QSqlError::StatementError, "42703", "Falta uma coluna na tabela"},
    {"PgNoRight", "PG", "ERROR: permission denied for table integracao (42501)",
     "Unable to create query", QSqlError::StatementError, "42501",
     "O usuário do banco de dados não tem permissão para esta operação"},
    {"MariaDbGoneAway", "MYSQL", "MySQL server has gone away", "Unable to execute query",
     QSqlError::StatementError, "2006", "A conexão com o servidor de banco de dados foi perdida"},
    {"MariaDbNoTable", "MYSQL", "Table 'kp.INTEGRACAO' doesn't exist", "Unable to execute query",
     QSqlError::StatementError, "1146", "A tabela não existe no banco de dados"},
    {"MariaDbDenied", "MYSQL", "UPDATE command denied to user 'kp'@'localhost' for table 'INTEGRACAO'",
     "Unable to execute query", QSqlError::StatementError, "1142",
     "O usuário do banco de dados não tem permissão para esta operação"},
    {"FirebirdTableUnknown", "FB",
     "Dynamic SQL Error SQL error code = -204 Table unknown INTEGRACAO At line 1, column 15",
     "Could not prepare statement", QSqlError::StatementError, "-204",
     "A tabela não existe no banco de dados"},
    {"FirebirdShutdown", "FB", "connection shutdown", "Unable to execute query",
     QSqlError::StatementError, "-902", "A conexão com o servidor de banco de dados foi perdida"},
    {"FirebirdLockConflict", "FB", "lock conflict on no wait transaction deadlock",
     "Unable to execute query", QSqlError::StatementError, "-913",
     "O banco de dados desfez a operação por conflito com outro programa"},
    // Small numbers are SQLite's own: on a server they say nothing.
    {"ServerSmallNumberIsNotSqlite", "MYSQL", "Something odd", "Unable to execute query",
     QSqlError::StatementError, "5", "O banco de dados recusou a operação"},
    {"UnknownStatementError", "PG", "ERROR: something new (XX000)", "Unable to create query",
     QSqlError::StatementError, "XX000", "O banco de dados recusou a operação"},
    {"UnknownConnectionError", "PG", "SSL error: unexpected eof", "",
     QSqlError::ConnectionError, "", "A conexão com o banco de dados falhou"},
};

class DriverErrorText : public ::testing::TestWithParam<TDriverError> {};

// Each instance gets one row through GetParam and checks its message in four ways: the prefix, the
// driver's words at the end, the database text inside, and no line break.
TEST_P(DriverErrorText, SaysWhatHappenedThenTheDriversWordsOnOneLine) {
  const TDriverError& c = GetParam();
  // QSqlError takes the driver text first and the database text second, then the type and the
  // native code, so the fields reach the places the driver itself would put them.
  const QSqlError e(QString::fromUtf8(c.driverText), QString::fromUtf8(c.databaseText), c.type,
                    QString::fromUtf8(c.native));
  // The driver code decides how the native code is read: "5" under SQLITE gives the
  // locked-database meaning, while the same "5" under MYSQL (ServerSmallNumberIsNotSqlite) must
  // fall to the generic "recusou a operação".
  const QString text = TDatabaseConnection::StatementErrorText(e, QString::fromLatin1(c.code));
  const QString meaning = QString::fromUtf8(c.meaning);
  // The ": " separator is part of the expectation, so SqliteLocked must begin with "O banco SQLite
  // está bloqueado por outro programa: " and not just mention the meaning somewhere.
  EXPECT_TRUE(text.startsWith(meaning + QStringLiteral(": "))) << text.toStdString();
  // The driver's words stay whole after it, with nothing cut and no line break.
  EXPECT_TRUE(text.endsWith(TDatabaseConnection::ErrorText(e))) << text.toStdString();
  // The comparison is against the simplified database text, so whitespace runs may be collapsed in
  // the output, but every word must still be there in order.
  EXPECT_TRUE(text.contains(QString::fromUtf8(c.databaseText).simplified())) << text.toStdString();
  // A single line keeps the whole message on one log line for the operator.
  EXPECT_FALSE(text.contains(QLatin1Char('\n')));
}

// The name generator turns each row's name into the test's suffix, so names must be unique and
// usable as gtest identifiers, which is why they are CamelCase without spaces.
INSTANTIATE_TEST_SUITE_P(Drivers, DriverErrorText, ::testing::ValuesIn(kDriverErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// The same through the real SQLite driver and the repository: the batch's own line.
TEST(DriverErrorTextOnSqlite, TableDroppedWhileConnectedIsSaidInPortugueseFirst) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString path = tmp.path() + QStringLiteral("/integ.db");
  // A second handle on the same file, kept apart from conn, so the table can be dropped while the
  // repository's connection stays open.
  auto db = SqliteIntegracao(path);
  TDatabaseConnection conn;
  conn.Connect(SqliteBank(path));
  TIntegracaoRepository repo(conn);
  // This first read proves the table works before the drop, so the failure that follows comes from
  // the drop alone.
  ASSERT_NO_THROW(repo.GetPendentes(3));
  db->Exec(QStringLiteral("DROP TABLE INTEGRACAO"));
  try {
    repo.GetPendentes(3);
    // Reached only if GetPendentes returned normally after the drop, which would mean the missing
    // table went unreported.
    FAIL() << "no error";
  } catch (const EKpError& e) {
    // The repository's message must start with the same meaning the SqliteNoSuchTable row expects
    // and still carry SQLite's own "no such table" after it.
    EXPECT_TRUE(e.Message().startsWith(QStringLiteral("A tabela não existe no banco de dados: ")))
        << e.Message().toStdString();
    EXPECT_TRUE(e.Message().contains(QStringLiteral("no such table")))
        << e.Message().toStdString();
  }
}

// A SQLite path naming another kind of file: said so, and not offered to be created.
TEST(DriverErrorTextOnSqlite, FileThatIsNotADatabaseIsNamedAsSuch) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString path = tmp.path() + QStringLiteral("/planilha.db");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Plain semicolon-separated text, which SQLite will not accept as a database file.
    f.write("ID;DESTINO;TEXTO\n1;11999998888;oi\n");
  }
  TDatabaseConnection conn;
  QString error;
  // Starts true so that a false afterwards shows TestConnection set it rather than leaving it
  // untouched.
  bool missing = true;
  EXPECT_FALSE(conn.TestConnection(SqliteBank(path), error, &missing));
  EXPECT_FALSE(missing) << error.toStdString();
  EXPECT_TRUE(error.contains(QStringLiteral("não é um banco de dados SQLite"))) << error.toStdString();
  try {
    conn.Connect(SqliteBank(path));
    FAIL() << "connected";
  } catch (const EKpError& e) {
    // A file that exists but is not a database must not be reported as a missing source, which is
    // the case offered to be created.
    EXPECT_FALSE(dynamic_cast<const EKpSourceMissing*>(&e));
    EXPECT_TRUE(e.Message().contains(QStringLiteral("não é um banco de dados SQLite")))
        << e.Message().toStdString();
  }
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // The file's bytes must be unchanged: neither the test nor the connect may overwrite or
  // initialize it.
  EXPECT_EQ(f.readAll(), QByteArray("ID;DESTINO;TEXTO\n1;11999998888;oi\n"));
}

// Empty names are refused with the field to fill, before any client library guesses.
struct TEmptyName {
  const char* name;
  const char* driver;
  const char* server;
  const char* database;
  const char* says;  // empty: not refused for this reason
};
void PrintTo(const TEmptyName& c, std::ostream* os) { *os << c.name; }

class EmptyNames : public ::testing::TestWithParam<TEmptyName> {};

TEST_P(EmptyNames, AreRefusedNamingTheField) {
  const TEmptyName& c = GetParam();
  // DefaultForDriver supplies every other field, so only the server and database names vary
  // between cases.
  TBankConfig b = TBankConfig::DefaultForDriver(QString::fromLatin1(c.driver));
  b.Server = QString::fromLatin1(c.server);
  b.Database = QString::fromLatin1(c.database);
  b.Port = 1;  // nothing listens there: a refused connect is not this refusal
  TDatabaseConnection conn;
  QString error;
  EXPECT_FALSE(conn.TestConnection(b, error));
  // A row with text in says expects the refusal to start with it; a row with none only checks the
  // failure is not an empty-name refusal.
  if (*c.says)
    EXPECT_TRUE(error.startsWith(QString::fromUtf8(c.says))) << error.toStdString();
  else
    EXPECT_FALSE(error.contains(QStringLiteral("não foi informado"))) << error.toStdString();
}

// The whitespace-only server and database names must be refused like empty ones; the Firebird row
// has no server but a path, and must fail for another reason.
INSTANTIATE_TEST_SUITE_P(
    Servers, EmptyNames,
    ::testing::Values(
        TEmptyName{"MariaDbNoServer", "MYSQL", "", "vendas",
                   "O servidor do banco de dados não foi informado"},
        TEmptyName{"PgNoServer", "PG", "  ", "vendas",
                   "O servidor do banco de dados não foi informado"},
        TEmptyName{"PgNoDatabase", "PG", "127.0.0.1", " ",
                   "O nome do banco de dados não foi informado"},
        TEmptyName{"MariaDbNoDatabase", "MYSQL", "127.0.0.1", "",
                   "O nome do banco de dados não foi informado"},
        // Firebird names a local server by the path alone.
        TEmptyName{"FirebirdLocalPath", "FB", "", "/nao/existe/base.fdb", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
