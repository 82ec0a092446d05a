#pragma once
// A QSqlQuery whose bound values reach an ODBC driver with their true lengths.
//
// Qt 6.4's ODBC driver binds a QString in its wide-character path with a length that counts
// the 0 it appends (qsql_odbc.cpp, QODBCResult::exec, the unicode branch): MariaDB's and
// Microsoft's drivers take that 0 as data, so a stored text gains a character and an "="
// comparison with a bound text finds nothing (psqlODBC stops at the 0 and hides it). On an
// ODBC connection this query hands Qt the statement with positional markers and no values,
// and binds the values itself with SQLBindParameter before Qt executes it; on any other
// connection it is a plain QSqlQuery.
//
// The names of prepare, bindValue and exec hide QSqlQuery's: call them on a TBoundQuery (or a
// TBoundQuery&), never through a QSqlQuery&, or the value goes to Qt and is lost.

#include <QByteArray>
#include <QHash>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <deque>
#include <vector>

class TBoundQuery : public QSqlQuery {
 public:
  explicit TBoundQuery(const QSqlDatabase& Db);

  bool prepare(const QString& Sql);
  void bindValue(const QString& Placeholder, const QVariant& Value);
  using QSqlQuery::exec;
  bool exec();

  // Qt's rule for named markers (":Name", not inside quotes, not after another ':'): the
  // statement with '?' for each, and the names in the order of the markers.
  static QString ToPositional(const QString& Sql, QStringList& Names);

 private:
  bool BindOdbc();

  bool FOdbc = false;
  QStringList FNames;                  // one per '?', in order
  QHash<QString, QVariant> FValues;    // by name, as bound
  std::deque<QByteArray> FBuffers;     // what the driver reads at execute time
  std::vector<int64_t> FLengths;       // one length or null indicator per marker
};
