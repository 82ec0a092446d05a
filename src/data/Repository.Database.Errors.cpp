#include <QSqlError>

#include "Repository.Database.h"
#include "Repository.Dialect.h"

namespace {

// Text without the Qt driver's name ("QPSQL: ") in front. No regular expression: this runs
// on the cycle's threads, and the MinGW runtime crashes when a thread that used one ends
// (its per-thread PCRE2 stack is freed after the thread's storage).
QString WithoutQtPrefix(QString Text) {
  qsizetype i = 1;
  auto upperOrDigit = [](QChar c) { return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'); };
  while (i < Text.size() && upperOrDigit(Text[i])) ++i;
  if (Text.startsWith(QLatin1Char('Q')) && i > 1 && QStringView(Text).mid(i).startsWith(u": "))
    Text.remove(0, i + 2);
  return Text;
}

}  // namespace

QString TDatabaseConnection::ErrorText(const QSqlError& e) {
  // On one line, without the Qt driver's name ("QPSQL: ") in front of its words.
  QString t = WithoutQtPrefix(e.databaseText().simplified());
  const QString d = WithoutQtPrefix(e.driverText().simplified());
  if (!d.isEmpty() && !t.contains(d)) t = t.isEmpty() ? d : t + QLatin1Char(' ') + d;
  if (t.isEmpty()) t = WithoutQtPrefix(e.text().simplified());
  return t;
}

namespace {

// What a driver's error means, by its code where the driver gives one (SQLSTATE, the MySQL
// and SQLite numbers) and by its words otherwise. First match wins.
struct TErrorMeaning {
  std::initializer_list<const char*> Codes;  // native codes, compared whole
  std::initializer_list<const char*> Words;  // in the lower-cased text
  const char* Meaning;
};

const TErrorMeaning kErrorMeanings[] = {
    {{"42P01", "1146", "208", "942"},
     {"no such table", "table unknown", "relation \"", "invalid object name", "ora-00942"},
     "A tabela não existe no banco de dados"},
    {{"42703", "1054", "207", "904"},
     {"no such column", "column unknown", "unknown column", "invalid column name", "ora-00904",
      "has no column named"},
     "Falta uma coluna na tabela"},
    {{"57P01", "57P02", "57P03", "08006", "08003", "08000", "2006", "2013", "2055"},
     {"terminating connection", "server closed the connection", "server has gone away",
      "lost connection", "connection shutdown", "error writing data to the connection",
      "error reading data from the connection", "connection reset", "broken pipe",
      "no connection to the server", "connection lost", "communication link failure",
      "could not receive data from server", "could not send data to server"},
     "A conexão com o servidor de banco de dados foi perdida"},
    {{"42501", "1142", "1143", "1044", "1031", "229"},
     {"permission denied", "no permission", "command denied", "access denied",
      "insufficient privileges", "ora-01031"},
     "O usuário do banco de dados não tem permissão para esta operação"},
    {{"5", "6", "261", "262", "517"},
     {"database is locked", "database table is locked"},
     "O banco SQLite está bloqueado por outro programa"},
    {{"8", "264", "776", "1032"},
     {"readonly database", "read-only"},
     "O arquivo do banco SQLite não pode ser gravado (somente leitura)"},
    {{"26"}, {"file is not a database"}, "O arquivo não é um banco de dados SQLite"},
    {{"10", "13", "14", "522", "266", "778"},
     {"disk i/o error", "database or disk is full", "unable to open database file"},
     "Não foi possível ler ou gravar o arquivo do banco SQLite"},
    {{"40P01", "1213", "1205", "55P03"},
     {"deadlock", "lock wait timeout", "lock conflict"},
     "O banco de dados desfez a operação por conflito com outro programa"},
    {{"57014", "3024"},
     {"canceling statement due to statement timeout", "query execution was interrupted"},
     "O banco de dados cancelou a operação por tempo esgotado"},
    {{"23505", "1062", "2067", "1555", "2627", "2601"},
     {"duplicate", "unique constraint", "violation of primary or unique key"},
     "Valor repetido numa coluna que não aceita repetição"},
    {{"22001", "1406"},
     {"value too long", "data too long", "string right truncation", "string data, right truncated"},
     "Valor grande demais para a coluna"},
};

}  // namespace

QString TDatabaseConnection::StatementErrorText(const QSqlError& e, const QString& Code) {
  const QString detail = ErrorText(e);
  const QString lower = detail.toLower();
  const QString native = e.nativeErrorCode().trimmed();
  const bool sqlite = SourceKindOf(Code) == TSourceKind::SqlFile;
  // The code first: words can name something else (a column "does not exist" too).
  const char* meaning = nullptr;
  for (int pass = 0; pass < 2 && !meaning; ++pass) {
    for (const TErrorMeaning& m : kErrorMeanings) {
      // SQLite's small numbers mean other things on the servers.
      if (!sqlite && QString::fromUtf8(m.Meaning).contains(QLatin1String("SQLite"))) continue;
      bool hit = false;
      if (pass == 0) {
        for (const char* c : m.Codes)
          if (!native.isEmpty() && native == QLatin1String(c)) hit = true;
      } else {
        for (const char* w : m.Words)
          if (lower.contains(QLatin1String(w))) hit = true;
      }
      if (hit) {
        meaning = m.Meaning;
        break;
      }
    }
  }
  QString what = meaning ? QString::fromUtf8(meaning)
                 : e.type() == QSqlError::ConnectionError
                     ? QStringLiteral("A conexão com o banco de dados falhou")
                     : QStringLiteral("O banco de dados recusou a operação");
  return detail.isEmpty() ? what : what + QStringLiteral(": ") + detail;
}
