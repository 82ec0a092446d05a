/*
 * Rewrites the named markers of a statement to '?' when it is prepared on an ODBC connection,
 * keeps the bound values by name, and at exec binds each marker itself through SQLBindParameter
 * before handing execution to QSqlQuery. The ODBC functions are looked up in the driver manager
 * that Qt's driver has already loaded. The calls run in order: prepare fills the marker names,
 * bindValue fills the values, and exec binds them. The bind buffers and length indicators stay in
 * the members because the driver reads them when the statement executes. On any other driver each
 * call goes straight to QSqlQuery.
 */
#include "BoundQuery.h"

#include <QDate>
#include <QDateTime>
#include <QSqlDriver>
#include <QSqlResult>
#include <QTime>
#include <cstring>

#include "Errors.h"
#include "platform/Platform.Library.h"

namespace {

// The ODBC definitions used here (sql.h, sqlext.h), written out: the headers drag the
// system's own in with them. Their values are fixed by the ODBC 3 standard.
using SqlReturn = int16_t;
using SqlLen = int64_t;  // SQLLEN/SQLULEN of a 64-bit driver manager
constexpr int16_t kParamInput = 1;
constexpr int16_t kCChar = 1, kVarChar = 12;
constexpr int16_t kCWChar = -8, kWVarChar = -9, kWLongVarChar = -10;
constexpr int16_t kCSLong = -16, kInteger = 4;
constexpr int16_t kCSBigInt = -25, kBigInt = -5;
constexpr int16_t kCDouble = 8, kDouble = 8;
constexpr int16_t kCBinary = -2, kLongVarBinary = -4;
// The C type code and the SQL type code are the same number for these three, so one constant
// serves both arguments of the bind.
constexpr int16_t kTypeDate = 91, kTypeTime = 92, kTypeTimestamp = 93;  // C and SQL alike
constexpr SqlLen kNullData = -1;
constexpr int16_t kHandleStmt = 3;
// Longest text SQL Server takes as nvarchar(n); longer goes as nvarchar(max).
constexpr qsizetype kMaxWVarChar = 4000;

// Laid out field for field as the ODBC date structure; BindOdbc copies it byte for byte into the
// bind buffer.
struct TDate {
  int16_t year;
  uint16_t month, day;
};
struct TTime {
  uint16_t hour, minute, second;
};
// Copied byte for byte like TDate, so the field order and widths must match the ODBC timestamp
// structure.
struct TTimestamp {
  int16_t year;
  uint16_t month, day, hour, minute, second;
  uint32_t fraction;  // nanoseconds
};

using TBindParameter = SqlReturn (*)(void*, uint16_t, int16_t, int16_t, int16_t, uint64_t,
                                     int16_t, void*, SqlLen, SqlLen*);
using TGetDiagRec = SqlReturn (*)(int16_t, void*, int16_t, char16_t*, int32_t*, char16_t*,
                                  int16_t, int16_t*);

#ifdef _WIN32
constexpr const char* kOdbcLibrary = "odbc32.dll";
#else
constexpr const char* kOdbcLibrary = "libodbc.so.2";
#endif

// Loaded by Qt's ODBC driver before any ODBC connection opens.
template <class F>
F OdbcFunction(const char* Name) {
  // Returns null when the library or symbol is absent; each caller checks for null before calling.
  return reinterpret_cast<F>(platform::LoadedLibrarySymbol(kOdbcLibrary, Name));
}

// Only ASCII letters, digits and '_' continue a marker name, so a non-ASCII letter ends it.
bool IsAlnum(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
         u == u'_';
}

// NULL as Qt's drivers take it: an empty variant, or a null text, byte array, date or time.
bool IsNullValue(const QVariant& v) {
  // An invalid or null variant is NULL whatever its type; the switch then catches values that are
  // null only inside, such as a default-constructed QString held in a valid variant.
  if (v.isNull()) return true;
  switch (v.metaType().id()) {
    case QMetaType::QString:
      return static_cast<const QString*>(v.constData())->isNull();
    case QMetaType::QByteArray:
      return static_cast<const QByteArray*>(v.constData())->isNull();
    case QMetaType::QDate:
      return static_cast<const QDate*>(v.constData())->isNull();
    case QMetaType::QTime:
      return static_cast<const QTime*>(v.constData())->isNull();
    case QMetaType::QDateTime:
      return static_cast<const QDateTime*>(v.constData())->isNull();
    default:
      return false;
  }
}

QString DiagText(void* Stmt) {
  auto getDiag = OdbcFunction<TGetDiagRec>("SQLGetDiagRecW");
  if (!getDiag) return {};
  char16_t state[6] = {};
  char16_t text[512] = {};
  int32_t native = 0;
  int16_t len = 0;
  // Reads only the first diagnostic record of the statement handle, with a text buffer of 511
  // characters plus a terminator; 0 and 1 are the two success codes.
  const SqlReturn r = getDiag(kHandleStmt, Stmt, 1, state, &native, text, 511, &len);
  if (r != 0 && r != 1) return {};
  // A truncated message reports its full length, so the length is clamped to what the buffer
  // holds.
  return QString::fromUtf16(text, qMin<qsizetype>(len, 511));
}

}  // namespace

// The driver name is checked once, here, and decides for the whole life of the query whether the
// ODBC path is taken.
TBoundQuery::TBoundQuery(const QSqlDatabase& Db)
    : QSqlQuery(Db), FOdbc(Db.driverName() == QLatin1String("QODBC")) {}

QString TBoundQuery::ToPositional(const QString& Sql, QStringList& Names) {
  Names.clear();
  QString out;
  out.reserve(Sql.size());
  QChar closing;
  const qsizetype n = Sql.size();
  for (qsizetype i = 0; i < n;) {
    const QChar c = Sql.at(i);
    // Inside a quoted run, every character is copied unchanged until the same quote character
    // appears, so 'a:b' keeps its ':b'.
    if (!closing.isNull()) {
      if (c == closing) closing = QChar();
      out += c;
      ++i;
    } else if (c == u':' && (i == 0 || Sql.at(i - 1) != u':') && i + 1 < n &&
               IsAlnum(Sql.at(i + 1))) {
      // The scan starts at i + 2 because the character at i + 1 is already known to belong to the
      // name.
      qsizetype end = i + 2;
      while (end < n && IsAlnum(Sql.at(end))) ++end;
      // The name keeps its leading ':', the same spelling bindValue receives, so FValues lookups
      // by this name match. For example, ":a1 = 2" gives ":a1" and "? = 2".
      Names << Sql.mid(i, end - i);
      out += u'?';
      i = end;
    } else {
      if (c == u'\'' || c == u'"' || c == u'`') closing = c;
      out += c;
      ++i;
    }
  }
  return out;
}

bool TBoundQuery::prepare(const QString& Sql) {
  if (!FOdbc) return QSqlQuery::prepare(Sql);
  // Values bound before this prepare are dropped, so a value from the previous statement cannot
  // reach this one.
  FValues.clear();
  return QSqlQuery::prepare(ToPositional(Sql, FNames));
}

void TBoundQuery::bindValue(const QString& Placeholder, const QVariant& Value) {
  if (!FOdbc) return QSqlQuery::bindValue(Placeholder, Value);
  // The value is only stored here and is applied at exec; binding the same name again replaces it.
  FValues.insert(Placeholder, Value);
}

bool TBoundQuery::exec() {
  // This needs a prepared statement, because the statement handle exists only after prepare. Qt
  // itself binds nothing here, since it was given no values.
  if (FOdbc && !BindOdbc()) return false;
  return QSqlQuery::exec();
}

bool TBoundQuery::BindOdbc() {
  // The result's handle is used only when it holds a void*, taken here as the ODBC statement
  // handle; anything else leaves stmt null.
  const QVariant handle = result() ? result()->handle() : QVariant();
  void* stmt = handle.metaType() == QMetaType::fromType<void*>()
                   ? *static_cast<void* const*>(handle.constData())
                   : nullptr;
  auto bind = OdbcFunction<TBindParameter>("SQLBindParameter");
  if (!stmt || !bind) {
    // With no markers there is nothing to bind, so a missing handle or library does not stop
    // execution.
    if (FNames.isEmpty()) return true;
    throw EKpError(QStringLiteral("Driver ODBC: comando não preparado ou gerenciador ODBC "
                                  "(%1) não carregado.")
                       .arg(QLatin1String(kOdbcLibrary)));
  }
  // The buffers of the previous exec are released only now, after the driver has finished with
  // them.
  FBuffers.clear();
  // The vector is sized before the loop and never grows afterwards, so each pointer handed to the
  // driver stays valid. FBuffers is a deque because emplace_back on a deque does not move the
  // buffers already added.
  FLengths.assign(size_t(FNames.size()), 0);
  for (qsizetype i = 0; i < FNames.size(); ++i) {
    // A name never bound is NULL, as Qt leaves it.
    const QVariant v = FValues.value(FNames[i]);
    const bool null = IsNullValue(v);
    SqlLen* ind = &FLengths[size_t(i)];
    QByteArray& buf = FBuffers.emplace_back();
    int16_t cType = kCWChar, sqlType = kWVarChar, digits = 0;
    uint64_t columnSize = 1;
    switch (v.metaType().id()) {
      // A name that was never bound gives an invalid variant. It goes as narrow text and, being
      // null, with the NULL indicator.
      case QMetaType::UnknownType:
        cType = kCChar;
        sqlType = kVarChar;
        break;
      case QMetaType::Bool:
      case QMetaType::Int:
      case QMetaType::Short:
      case QMetaType::UShort:
      case QMetaType::Char:
      case QMetaType::UChar:
      case QMetaType::SChar: {
        // These types all fit in 32 bits; UInt and the wider types below go as BIGINT instead.
        const int32_t x = v.toInt();
        buf = QByteArray(reinterpret_cast<const char*>(&x), sizeof x);
        cType = kCSLong;
        sqlType = kInteger;
        columnSize = 10;
        break;
      }
      case QMetaType::UInt:
      case QMetaType::Long:
      case QMetaType::ULong:
      case QMetaType::LongLong:
      case QMetaType::ULongLong: {
        const int64_t x = v.toLongLong();
        buf = QByteArray(reinterpret_cast<const char*>(&x), sizeof x);
        cType = kCSBigInt;
        sqlType = kBigInt;
        columnSize = 19;
        break;
      }
      case QMetaType::Float:
      case QMetaType::Double: {
        const double x = v.toDouble();
        buf = QByteArray(reinterpret_cast<const char*>(&x), sizeof x);
        cType = kCDouble;
        sqlType = kDouble;
        columnSize = 15;
        break;
      }
      case QMetaType::QDate: {
        const QDate d = v.toDate();
        const TDate x{int16_t(d.year()), uint16_t(d.month()), uint16_t(d.day())};
        buf = QByteArray(reinterpret_cast<const char*>(&x), sizeof x);
        cType = sqlType = kTypeDate;
        columnSize = 10;
        break;
      }
      case QMetaType::QTime: {
        const QTime t = v.toTime();
        const TTime x{uint16_t(t.hour()), uint16_t(t.minute()), uint16_t(t.second())};
        buf = QByteArray(reinterpret_cast<const char*>(&x), sizeof x);
        cType = sqlType = kTypeTime;
        columnSize = 8;
        break;
      }
      case QMetaType::QDateTime: {
        const QDateTime dt = v.toDateTime();
        const QDate d = dt.date();
        const QTime t = dt.time();
        const TTimestamp x{int16_t(d.year()),   uint16_t(d.month()),  uint16_t(d.day()),
                           uint16_t(t.hour()),  uint16_t(t.minute()), uint16_t(t.second()),
                           uint32_t(t.msec()) * 1000000u};
        buf = QByteArray(reinterpret_cast<const char*>(&x), sizeof x);
        cType = sqlType = kTypeTimestamp;
        columnSize = 23;  // yyyy-mm-dd hh:mm:ss.fff
        digits = 3;
        break;
      }
      case QMetaType::QByteArray:
        buf = v.toByteArray();
        cType = kCBinary;
        sqlType = kLongVarBinary;
        // An empty byte array still declares a column size of 1.
        columnSize = uint64_t(qMax<qsizetype>(1, buf.size()));
        break;
      default: {
        // Text: UTF-16 (SQLWCHAR on Windows and in unixODBC), its length without a terminator.
        const QString s = v.toString();
        // The byte length is twice the character count; for example, "abc" gives 6 bytes and a
        // column size of 3.
        buf = QByteArray(reinterpret_cast<const char*>(s.utf16()), s.size() * 2);
        columnSize = uint64_t(qMax<qsizetype>(1, s.size()));
        // A text of 4001 characters or more is declared as a long wide varchar.
        if (s.size() > kMaxWVarChar) sqlType = kWLongVarChar;
        break;
      }
    }
    *ind = null ? kNullData : SqlLen(buf.size());
    if (buf.isEmpty()) buf = QByteArray(8, '\0');  // a valid address for an empty value
    // Parameter numbers start at 1, hence i + 1.
    const SqlReturn r = bind(stmt, uint16_t(i + 1), kParamInput, cType, sqlType, columnSize,
                             digits, buf.data(), SqlLen(buf.size()), ind);
    // Any code other than success (0) or success with information (1) stops the exec and throws,
    // with the driver's first diagnostic message.
    if (r != 0 && r != 1)
      throw EKpError(QStringLiteral("Driver ODBC: o valor de %1 não pôde ser associado: %2")
                         .arg(FNames[i], DiagText(stmt)));
  }
  return true;
}
