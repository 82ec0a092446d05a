// What reaches the ODBC driver manager: the connection string of each server, whatever the
// [Banco] values hold; which installed driver serves a server; the statement with positional
// markers. On Windows, Firebird without its client library says so.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QStringList>

#include "data/BoundQuery.h"
#include "data/Errors.h"
#include "data/OdbcConnectionString.h"
#include "data/Repository.Database.h"
#include "platform/Platform.Library.h"

namespace {

// The connection string as a driver manager reads it: attribute=value pairs split at ';',
// a value in braces running to the first lone '}' ("}}" stands for '}').
QMap<QString, QString> ParseOdbc(const QString& cs, bool* ok) {
  // Keys are upper-cased, so "Uid" and "UID" count as the same attribute in the duplicate check.
  // *ok turns false on any malformed piece, so a caller can check both the content and that the
  // string is well formed.
  QMap<QString, QString> out;
  *ok = true;
  qsizetype i = 0;
  // Each pass reads one key=value pair starting at i; a trailing ';' ends the loop without adding
  // an empty pair.
  while (i < cs.size()) {
    const qsizetype eq = cs.indexOf(QLatin1Char('='), i);
    // Text with no '=' left, such as a trailing "abc", is not an attribute.
    if (eq < 0) {
      *ok = false;
      return out;
    }
    const QString key = cs.mid(i, eq - i).toUpper();
    QString value;
    i = eq + 1;
    if (i < cs.size() && cs[i] == QLatin1Char('{')) {
      ++i;
      for (;;) {
        // Reaching the end before a closing brace means the braced value never ends.
        if (i >= cs.size()) {
          *ok = false;
          return out;
        }
        if (cs[i] == QLatin1Char('}')) {
          // "}}" inside braces is an escaped brace: "{x}}y}" reads as x}y.
          if (i + 1 < cs.size() && cs[i + 1] == QLatin1Char('}')) {
            value += QLatin1Char('}');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value += cs[i++];
      }
      // After the closing brace only ';' or the end may follow; "{a}b" is rejected.
      if (i < cs.size() && cs[i] != QLatin1Char(';')) *ok = false;
    } else {
      // An unbraced value runs to the next ';' or, if there is none, to the end of the string.
      const qsizetype end = cs.indexOf(QLatin1Char(';'), i);
      value = cs.mid(i, end < 0 ? -1 : end - i);
      i = end < 0 ? cs.size() : end;
    }
    if (out.contains(key)) *ok = false;  // a second one would win in some managers
    out.insert(key, value);
    if (i < cs.size()) ++i;  // the ';'
  }
  return out;
}

// A server code, the connection target the program holds, and the exact set of attributes the
// built string must parse to.
struct TStringCase {
  const char* name;
  const char* code;
  TOdbcTarget target;
  QMap<QString, QString> expected;
};

// Every special character of the format appears here: ';', '=', braces and "}}", plus a trailing
// space. Sent unbraced, this value would split into extra UID and PWD attributes.
const QString kHostile = QStringLiteral("a;UID=sa;PWD={x}}y}=z ");

// MariaDB without a port drops PORT and adds CHARSET. SQL Server joins host and port with a comma.
// SQL Server without a user gets TRUSTED_CONNECTION instead of UID/PWD. Oracle puts
// host:port/database into DBQ, or only the alias when there is no server.
const TStringCase kStringCases[] = {
    {"PostgreSQL",
     "PG",
     {QStringLiteral("PostgreSQL Unicode(x64)"), QStringLiteral("db.local"), 5432,
      QStringLiteral("vendas"), QStringLiteral("kp"), QStringLiteral("segredo")},
     {{"DRIVER", "PostgreSQL Unicode(x64)"},
      {"SERVER", "db.local"},
      {"PORT", "5432"},
      {"DATABASE", "vendas"},
      {"UID", "kp"},
      {"PWD", "segredo"}}},
    {"MariaDBWithoutPort",
     "MYSQL",
     {QStringLiteral("MariaDB ODBC 3.1 Driver"), QStringLiteral("10.0.0.5"), 0,
      QStringLiteral("erp"), QStringLiteral("root"), QString()},
     {{"DRIVER", "MariaDB ODBC 3.1 Driver"},
      {"SERVER", "10.0.0.5"},
      {"DATABASE", "erp"},
      {"CHARSET", "utf8mb4"},
      {"UID", "root"},
      {"PWD", ""}}},
    {"SqlServerHostAndPortInOne",
     "MSSQL",
     {QStringLiteral("ODBC Driver 18 for SQL Server"), QStringLiteral("srv\\SQLEXPRESS"), 1433,
      QStringLiteral("erp"), QStringLiteral("sa"), QStringLiteral("p")},
     {{"DRIVER", "ODBC Driver 18 for SQL Server"},
      {"SERVER", "srv\\SQLEXPRESS,1433"},
      {"DATABASE", "erp"},
      {"UID", "sa"},
      {"PWD", "p"}}},
    {"SqlServerWithoutUserUsesTheWindowsAccount",
     "MSSQL",
     {QStringLiteral("SQL Server"), QStringLiteral("srv"), 0, QStringLiteral("erp"), QString(),
      QString()},
     {{"DRIVER", "SQL Server"},
      {"SERVER", "srv"},
      {"DATABASE", "erp"},
      {"TRUSTED_CONNECTION", "yes"}}},
    {"OracleEasyConnect",
     "ORA",
     {QStringLiteral("Oracle in instantclient_21_13"), QStringLiteral("ora.local"), 1521,
      QStringLiteral("XE"), QStringLiteral("system"), QStringLiteral("o")},
     {{"DRIVER", "Oracle in instantclient_21_13"},
      {"DBQ", "ora.local:1521/XE"},
      {"UID", "system"},
      {"PWD", "o"}}},
    {"OracleTnsAlias",
     "ORA",
     {QStringLiteral("Oracle in OraClient19Home1"), QString(), 0, QStringLiteral("PROD"),
      QStringLiteral("u"), QStringLiteral("p")},
     {{"DRIVER", "Oracle in OraClient19Home1"}, {"DBQ", "PROD"}, {"UID", "u"}, {"PWD", "p"}}},
    // Values that would add or replace attributes if they went in as they are.
    {"HostileValuesStayValues",
     "PG",
     {QStringLiteral("Driver}{;x"), kHostile, 5432, kHostile, kHostile, kHostile},
     {{"DRIVER", "Driver}{;x"},
      {"SERVER", kHostile},
      {"PORT", "5432"},
      {"DATABASE", kHostile},
      {"UID", kHostile},
      {"PWD", kHostile}}},
};

TEST(OdbcConnection, EachValueIsOneAttributeOfItsOwn) {
  for (const TStringCase& c : kStringCases) {
    SCOPED_TRACE(c.name);
    const QString cs = OdbcConnectionString(QLatin1String(c.code), c.target);
    bool ok = false;
    // Map equality fails on any extra attribute, such as a UID split out of a hostile server
    // value, as well as on a missing one.
    EXPECT_EQ(ParseOdbc(cs, &ok), c.expected) << cs.toStdString();
    EXPECT_TRUE(ok) << cs.toStdString();
    // Qt 6.4 hands the manager the terminating 0 too: after a ';' MariaDB's driver fails.
    EXPECT_FALSE(cs.endsWith(QLatin1Char(';'))) << cs.toStdString();
  }
}

// Installed driver names as the driver manager lists them, and the default expected for the server
// code; an empty string means no installed driver fits.
struct TDefaultCase {
  const char* name;
  const char* code;
  QStringList installed;
  QString expected;
};

// Several versions and both ANSI and Unicode builds of each server are listed, so the cases show
// which one is picked.
const QStringList kWindowsBox = {
    QStringLiteral("SQL Server"),
    QStringLiteral("Microsoft Access Driver (*.mdb, *.accdb)"),
    QStringLiteral("ODBC Driver 17 for SQL Server"),
    QStringLiteral("ODBC Driver 18 for SQL Server"),
    QStringLiteral("PostgreSQL ANSI(x64)"),
    QStringLiteral("PostgreSQL Unicode(x64)"),
    QStringLiteral("MySQL ODBC 8.0 ANSI Driver"),
    QStringLiteral("MySQL ODBC 8.0 Unicode Driver"),
    QStringLiteral("Oracle in instantclient_19_3"),
    QStringLiteral("Oracle in instantclient_21_13"),
};

// The newest version wins (18 over 17, 21_13 over 19_3, MariaDB 3.3 over 3.0), Unicode beats ANSI,
// and MariaDB beats MySQL. Names without "(x64)" still match. Firebird gets no ODBC driver at all.
const TDefaultCase kDefaultCases[] = {
    {"SqlServerNewest", "MSSQL", kWindowsBox, QStringLiteral("ODBC Driver 18 for SQL Server")},
    {"SqlServerOnlyTheSystemOne", "MSSQL", {QStringLiteral("SQL Server")},
     QStringLiteral("SQL Server")},
    {"PostgreSQLUnicode", "PG", kWindowsBox, QStringLiteral("PostgreSQL Unicode(x64)")},
    {"PostgreSQLOnlyAnsi", "PG", {QStringLiteral("PostgreSQL ANSI(x64)")},
     QStringLiteral("PostgreSQL ANSI(x64)")},
    {"MySqlUnicode", "MYSQL", kWindowsBox, QStringLiteral("MySQL ODBC 8.0 Unicode Driver")},
    {"MariaDBBeforeMySql", "MYSQL",
     {QStringLiteral("MySQL ODBC 8.0 Unicode Driver"), QStringLiteral("MariaDB ODBC 3.1 Driver")},
     QStringLiteral("MariaDB ODBC 3.1 Driver")},
    {"MariaDBNewerUnknownVersion", "MYSQL",
     {QStringLiteral("MariaDB ODBC 3.0 Driver"), QStringLiteral("MariaDB ODBC 3.3 Driver")},
     QStringLiteral("MariaDB ODBC 3.3 Driver")},
    {"OracleNewestClient", "ORA", kWindowsBox, QStringLiteral("Oracle in instantclient_21_13")},
    {"DebianNames", "PG",
     {QStringLiteral("FreeTDS"), QStringLiteral("PostgreSQL ANSI"), QStringLiteral("PostgreSQL Unicode"),
      QStringLiteral("MariaDB Unicode")},
     QStringLiteral("PostgreSQL Unicode")},
    {"NoneInstalled", "PG", {QStringLiteral("SQL Server")}, QString()},
    {"FirebirdTakesNoOdbcDriver", "FB", kWindowsBox, QString()},
};

TEST(OdbcConnection, TheUsualDriverOfEachServerIsTheDefault) {
  for (const TDefaultCase& c : kDefaultCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DefaultOdbcDriver(QLatin1String(c.code), c.installed), c.expected);
    const QStringList offered = OdbcDriversFor(QLatin1String(c.code), c.installed);
    // The default and the offered list must agree: nothing is offered when there is no default,
    // and otherwise the default comes first.
    if (c.expected.isEmpty()) {
      EXPECT_TRUE(offered.isEmpty());
    } else {
      ASSERT_FALSE(offered.isEmpty());
      EXPECT_EQ(offered.first(), c.expected);
    }
    // Only installed names may be offered, never a name the code makes up.
    for (const QString& d : offered) EXPECT_TRUE(c.installed.contains(d));
  }
}

struct TMarkerCase {
  const char* name;
  const char* sql;
  const char* positional;
  QStringList names;
};

// Markers inside '...', "..." and `...` are left alone. "::" after a marker or an identifier stays
// a cast. A repeated name is listed once for each place it occurs, since each '?' is bound
// separately.
const TMarkerCase kMarkerCases[] = {
    {"Plain", "UPDATE T SET A = :A WHERE ID = :ID", "UPDATE T SET A = ? WHERE ID = ?",
     {QStringLiteral(":A"), QStringLiteral(":ID")}},
    {"RepeatedName", "WHERE X = :Eu OR Y = :Eu", "WHERE X = ? OR Y = ?",
     {QStringLiteral(":Eu"), QStringLiteral(":Eu")}},
    {"QuotedTextAndNames", "SELECT ':A', \"B:C\", `D:E` FROM T WHERE Z = :Z",
     "SELECT ':A', \"B:C\", `D:E` FROM T WHERE Z = ?", {QStringLiteral(":Z")}},
    {"PostgreSqlCast", "SELECT :D::date, x::text", "SELECT ?::date, x::text",
     {QStringLiteral(":D")}},
    {"DigitsAndUnderscore", "VALUES (:D1, :E_2)", "VALUES (?, ?)",
     {QStringLiteral(":D1"), QStringLiteral(":E_2")}},
    {"NoMarkers", "SELECT 1", "SELECT 1", {}},
};

TEST(BoundQuery, NamedMarkersBecomePositionalAsQtMakesThem) {
  for (const TMarkerCase& c : kMarkerCases) {
    SCOPED_TRACE(c.name);
    QStringList names;
    EXPECT_EQ(TBoundQuery::ToPositional(QString::fromUtf8(c.sql), names),
              QString::fromUtf8(c.positional));
    EXPECT_EQ(names, c.names);
  }
}

#ifdef _WIN32
// Wine has no fbclient.dll: the connect and the dialog's test say what to install instead of
// a driver error, and the program got this far without it.
TEST(FirebirdClient, MissingClientIsNamed) {
  // Starts from the Firebird preset, so only the database path is set by hand.
  TBankConfig fb = TBankConfig::DefaultForDriver(QStringLiteral("FB"));
  fb.Database = QStringLiteral("C:\\Dados\\PARVOLTA.FDB");
  QString error;
  TDatabaseConnection db;
  // TestConnection reports the problem through the error text instead of throwing.
  EXPECT_FALSE(db.TestConnection(fb, error));
  EXPECT_TRUE(error.contains(QLatin1String("fbclient.dll"))) << error.toStdString();
  EXPECT_TRUE(error.contains(QStringLiteral("não foi encontrado"))) << error.toStdString();
  // Connect must throw; reaching ADD_FAILURE means a connection was made.
  try {
    db.Connect(fb);
    ADD_FAILURE() << "connected without fbclient.dll";
  } catch (const std::exception& e) {
    EXPECT_TRUE(ExceptionMessage(e).contains(QLatin1String("fbclient.dll")));
  }
}
#endif

#ifdef _WIN32
// What the client check says of the file it finds: a 32-bit library (a PE header for i386),
// a file that is no library at all, none, one the system has.
TEST(FirebirdClient, TellsAWrongFileFromAMissingOne) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Builds a minimal PE image: "MZ" at offset 0, the header offset at 0x3c pointing to 0x80, and
  // there the "PE\0\0" signature followed by the machine field, stored little-endian.
  QByteArray pe32(0x200, '\0');
  pe32[0] = 'M';
  pe32[1] = 'Z';
  pe32[0x3c] = char(0x80);
  pe32.replace(0x80, 4, QByteArray("PE\0\0", 4));
  pe32[0x84] = char(0x4c);  // IMAGE_FILE_MACHINE_I386
  pe32[0x85] = char(0x01);
  struct TCase {
    const char* name;
    QByteArray bytes;  // written to the file; null: no file
    platform::TClientLibrary expected;
  };
  const TCase cases[] = {
      {"Client32Bits", pe32, platform::TClientLibrary::WrongBitness},
      {"NotALibrary", QByteArray("texto, nao uma DLL\r\n"), platform::TClientLibrary::Invalid},
      {"NoFile", QByteArray(), platform::TClientLibrary::Missing},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = QDir::toNativeSeparators(dir.filePath(QLatin1String(c.name) + ".dll"));
    // A null byte array means no file is written, which gives Missing; a non-null array, even a
    // text one, creates a file.
    if (!c.bytes.isNull()) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.bytes);
    }
    EXPECT_EQ(platform::LoadClientLibrary(path.toUtf8().constData()), c.expected);
  }
  // kernel32.dll is given by name only and is found on the system's search path.
  EXPECT_EQ(platform::LoadClientLibrary("kernel32.dll"), platform::TClientLibrary::Found);
}
#endif

}  // namespace
