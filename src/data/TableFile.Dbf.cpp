// INTEGRACAO.dbf. shapelib reads the file and creates it; our changes are written straight
// into the bytes of the fields they touch. shapelib's own write path would, on close,
// put back the record count it read at open, dropping a record that the producer
// appended meanwhile; writing fields in place never touches the header at all.

#include <shapefil.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "Errors.h"
#include "TableFile.Common.h"

namespace tablefile {
namespace {

struct TDbfCloser {
  void operator()(DBFInfo* h) const {
    if (h) DBFClose(h);
  }
};
using TDbfPtr = std::unique_ptr<DBFInfo, TDbfCloser>;

// shapelib opens names in the ANSI code page on Windows; its UTF-8 hooks reach every path.
DBFInfo* OpenDbf(const QString& Path) {
#ifdef Q_OS_WIN
  SAHooks hooks;
  SASetupUtf8Hooks(&hooks);
  return DBFOpenLL(Path.toUtf8().constData(), "rb", &hooks);
#else
  return DBFOpen(QFile::encodeName(Path).constData(), "rb");
#endif
}

DBFInfo* CreateDbf(const QString& Path, const char* CodePage) {
#ifdef Q_OS_WIN
  SAHooks hooks;
  SASetupUtf8Hooks(&hooks);
  return DBFCreateLL(Path.toUtf8().constData(), CodePage, &hooks);
#else
  return DBFCreateEx(QFile::encodeName(Path).constData(), CodePage);
#endif
}

struct TColumn {
  int Index = -1;
  int Offset = 0;
  int Width = 0;
  int Decimals = 0;
  char Type = 'C';
};

struct TLayout {
  TColumn ID, Destino, Texto, NomeArq, DtProc, HrProc, Status, Tentativas;
};

class TDbfTable final : public TTableFormat {
 public:
  TDbfTable(QString Path, QString CodePage) : FPath(std::move(Path)), FConfiguredCodePage(std::move(CodePage)) {}

  std::vector<TRecord> ReadAll() override {
    TFileLock lock(FPath, TFileLock::lmShared);
    std::vector<TRecord> rows;
    Scan([&](int, const char*, const TRecord& r) { rows.push_back(r); });
    return rows;
  }

  // Change works in two passes. Scan first finds each record's bytes and builds a list of
  // positions and replacement bytes. The DBF handle is closed when Scan returns, and only then is
  // the file reopened for writing. A field's file position is header length plus record index
  // times record length plus field offset. For example, with a header of 321 bytes and records of
  // 393, the Status field (offset 300) of record 2 is at 321 + 786 + 300 = 1407.
  void Change(const TDecide& Decide) override {
    TFileLock lock(FPath, TFileLock::lmExclusive);
    struct TWrite {
      int64_t Pos;
      QByteArray Bytes;
    };
    std::vector<TWrite> writes;
    Scan([&](int, const char*, const TRecord& r) {
      const std::optional<TEdit> e = Decide(r);
      if (!e) return;
      const int64_t base =
          static_cast<int64_t>(FHeaderLength) + static_cast<int64_t>(FCurrent) * FRecordLength;
      // Byte 0 of a record is the dBase deletion flag. Writing '*' there makes Scan skip the
      // record from then on, and it leaves the record count and every other byte as they were.
      if (e->Apagar) {
        writes.push_back({base, QByteArray(1, '*')});
        return;
      }
      if (e->Status) writes.push_back({base + FLayout.Status.Offset, FormatInt(FLayout.Status, *e->Status)});
      if (e->DtProc)
        writes.push_back({base + FLayout.DtProc.Offset, FormatText(FLayout.DtProc, e->DtProc->toString(QStringLiteral("yyyyMMdd")).toLatin1())});
      if (e->HrProc)
        writes.push_back({base + FLayout.HrProc.Offset, FormatText(FLayout.HrProc, e->HrProc->toString(QStringLiteral("hh:mm:ss")).toLatin1())});
      // The counter saturates instead of growing past what the column can print. In a 2-digit
      // numeric column MaxOf gives 99, so a record already at 99 is written as 99 again.
      if (e->IncTentativas) {
        const int next = r.Tentativas < MaxOf(FLayout.Tentativas) ? r.Tentativas + 1 : MaxOf(FLayout.Tentativas);
        writes.push_back({base + FLayout.Tentativas.Offset, FormatInt(FLayout.Tentativas, next)});
      }
      if (e->DecTentativas && r.Tentativas > 0)
        writes.push_back({base + FLayout.Tentativas.Offset, FormatInt(FLayout.Tentativas, r.Tentativas - 1)});
    });
    // With nothing to change, the file is never opened for writing, so its bytes and timestamps
    // stay as they were.
    if (writes.empty()) return;

    platform::TFile f;
    if (!f.Open(FPath, platform::TFile::ForWrite))
      Fail(QStringLiteral("gravar"), FPath, f.Error().Text);
    for (const TWrite& w : writes)
      if (f.WriteAt(w.Bytes.constData(), w.Bytes.size(), w.Pos) != w.Bytes.size())
        Fail(QStringLiteral("gravar"), FPath, f.Error().Text);
    // The sync runs while the exclusive lock is still held, so a producer that takes the lock next
    // sees every write on disk.
    if (!f.Sync()) Fail(QStringLiteral("gravar"), FPath, f.Error().Text);
  }

 private:
  // Opens the file read-only and calls Visit for every record not marked deleted.
  template <class F>
  void Scan(F&& Visit) {
    TDbfPtr h(OpenDbf(FPath));
    if (!h) Fail(QStringLiteral("abrir"), FPath, QStringLiteral("não é um arquivo dBase válido"));
    ReadLayout(h.get());
    // The record count comes from the header as read at open, so records appended after that are
    // not visited in this scan. FCurrent is a member so that the Change lambda can compute each
    // record's file position.
    for (FCurrent = 0; FCurrent < h->nRecords; ++FCurrent) {
      const char* raw = DBFReadTuple(h.get(), FCurrent);
      if (raw == nullptr) break;  // the producer is still writing the last record
      // '*' in the flag byte marks a deleted record.
      if (raw[0] == '*') continue;
      Visit(FCurrent, raw, Decode(raw));
    }
  }

  // The layout is read again on every Scan, so offsets and widths always match the file opened at
  // that moment. A missing column fails the whole operation.
  void ReadLayout(DBFHandle h) {
    FHeaderLength = h->nHeaderLength;
    FRecordLength = h->nRecordLength;
    FCodePage = CodePageOf(h);
    auto column = [&](const char* name) {
      TColumn c;
      c.Index = DBFGetFieldIndex(h, name);
      if (c.Index < 0)
        Fail(QStringLiteral("ler"), FPath, QStringLiteral("a coluna %1 não existe").arg(QLatin1String(name)));
      c.Offset = h->panFieldOffset[c.Index];
      c.Width = h->panFieldSize[c.Index];
      c.Decimals = h->panFieldDecimals[c.Index];
      c.Type = h->pachFieldType[c.Index];
      return c;
    };
    FLayout.ID = column(kID);
    FLayout.Destino = column(kDestino);
    FLayout.Texto = column(kTexto);
    FLayout.NomeArq = column(kNomeArq);
    FLayout.DtProc = column(kDtProc);
    FLayout.HrProc = column(kHrProc);
    FLayout.Status = column(kStatus);
    FLayout.Tentativas = column(kTentativas);
  }

  // The language driver byte in the header is tried first. After that, only names that do not
  // begin with "LDID/" are matched. For example, " cp1252 " trims and upper-cases to "CP1252", and
  // "utf-8" becomes "UTF-8". Any other name gives nullptr, which means the file declares no code
  // page.
  static const char* CodePageOf(DBFHandle h) {
    if (const char* cp = CodePageOfLanguageDriver(h->iLanguageDriver)) return cp;
    // A .cpg file beside the table may name it instead.
    if (h->pszCodePage != nullptr && std::strncmp(h->pszCodePage, "LDID/", 5) != 0) {
      const QByteArray cpg = QByteArray(h->pszCodePage).trimmed().toUpper();
      if (cpg.contains("UTF")) return "UTF-8";
      if (cpg == "1252" || cpg == "ANSI 1252" || cpg == "CP1252") return "CP1252";
      if (cpg == "850" || cpg == "CP850") return "CP850";
      if (cpg == "437" || cpg == "CP437") return "CP437";
    }
    return nullptr;
  }

  // Exactly Width bytes are copied from the field. Trailing spaces and NULs are stripped, so an
  // all-blank field gives an empty array.
  static QByteArray Raw(const char* rec, const TColumn& c) {
    QByteArray b(rec + c.Offset, c.Width);
    qsizetype end = b.size();
    while (end > 0 && (b[end - 1] == ' ' || b[end - 1] == '\0')) --end;
    b.truncate(end);
    return b;
  }

  QString Text(const char* rec, const TColumn& c) const { return DecodeText(Raw(rec, c), FCodePage, FConfiguredCodePage); }

  // The value is parsed as a double, so "3.00" and "12.5" are accepted. llround rounds halves away
  // from zero, turning 12.5 into 13. Empty, unparsable or infinite text gives 0, and the result is
  // clamped to the int range.
  static int Int(const char* rec, const TColumn& c) {
    const QByteArray t = Raw(rec, c).trimmed();
    if (t.isEmpty()) return 0;
    bool ok = false;
    const double v = t.toDouble(&ok);
    if (!ok || !std::isfinite(v)) return 0;
    return static_cast<int>(std::clamp(std::llround(v), static_cast<long long>(INT_MIN), static_cast<long long>(INT_MAX)));
  }

  TRecord Decode(const char* rec) const {
    TRecord r;
    r.ID = Int(rec, FLayout.ID);
    r.Destino = Text(rec, FLayout.Destino);
    r.Texto = Text(rec, FLayout.Texto);
    r.NomeArq = Text(rec, FLayout.NomeArq);
    r.DtProc = ParseDbfDate(Raw(rec, FLayout.DtProc));
    // Text not in hh:mm:ss form yields a null QTime.
    r.HrProc = QTime::fromString(QString::fromLatin1(Raw(rec, FLayout.HrProc).trimmed()), QStringLiteral("hh:mm:ss"));
    r.Status = Int(rec, FLayout.Status);
    r.Tentativas = Int(rec, FLayout.Tentativas);
    return r;
  }

  // The largest whole number the column can hold.
  static int MaxOf(const TColumn& c) {
    if (c.Type != 'N' && c.Type != 'F') return INT_MAX;
    const int digits = c.Width - (c.Decimals > 0 ? c.Decimals + 1 : 0);
    long long m = 1;
    for (int i = 0; i < digits && m <= INT_MAX; ++i) m *= 10;
    return static_cast<int>(std::min(m - 1, static_cast<long long>(INT_MAX)));
  }

  // Numeric columns are right-justified, with decimals padded. For example, 7 in a width-6 column
  // with 2 decimals becomes "  7.00". A value wider than the column fails instead of being cut,
  // since a truncated number would change its value.
  QByteArray FormatInt(const TColumn& c, int v) const {
    if (c.Type != 'N' && c.Type != 'F') return FormatText(c, QByteArray::number(v));
    QByteArray t = c.Decimals > 0 ? QByteArray::number(static_cast<double>(v), 'f', c.Decimals) : QByteArray::number(v);
    if (t.size() > c.Width)
      Fail(QStringLiteral("gravar"), FPath, QStringLiteral("o valor %1 não cabe na coluna").arg(v));
    return t.rightJustified(c.Width, ' ');
  }

  // The text is cut or space-padded to exactly Width bytes, so a write never spills into the next
  // field.
  static QByteArray FormatText(const TColumn& c, const QByteArray& t) { return t.left(c.Width).leftJustified(c.Width, ' '); }

  QString FPath;
  QString FConfiguredCodePage;
  TLayout FLayout;
  int FHeaderLength = 0;
  int FRecordLength = 0;
  // This is the index of the record being visited. It has meaning only while Scan runs.
  int FCurrent = 0;
  const char* FCodePage = nullptr;  // declared by the file; nullptr: none
};

}  // namespace

// Nothing is opened here. Each ReadAll or Change opens the file under its own lock.
std::unique_ptr<TTableFormat> OpenDbfTable(const QString& Path, const QString& CodePage) {
  return std::make_unique<TDbfTable>(Path, CodePage);
}

// If creation or any field fails, the partly written file is removed before failing. FTInteger
// columns are stored as numeric 'N' columns with no decimals. Status and Tentativas, at width 2,
// therefore reach 99 at most through MaxOf.
void CreateDbfTable(const QString& Path) {
  ReserveNewFile(Path, QFileInfo(Path).fileName());
  // Language driver 0x57: Windows ANSI (code page 1252), what the producers write.
  TDbfPtr h(CreateDbf(Path, "LDID/87"));
  if (!h) {
    QFile::remove(Path);
    Fail(QStringLiteral("criar"), Path, QStringLiteral("o arquivo não pôde ser escrito"));
  }
  struct TDef {
    const char* Name;
    DBFFieldType Type;
    int Width;
  };
  static const TDef defs[] = {
      {kID, FTInteger, 10},     {kDestino, FTString, 20}, {kTexto, FTString, 254}, {kNomeArq, FTString, 100},
      {kDtProc, FTDate, 8},     {kHrProc, FTString, 8},   {kStatus, FTInteger, 2}, {kTentativas, FTInteger, 2},
  };
  for (const TDef& d : defs) {
    if (DBFAddField(h.get(), d.Name, d.Type, d.Width, 0) < 0) {
      // The handle is closed before the file is removed.
      h.reset();
      QFile::remove(Path);
      Fail(QStringLiteral("criar"), Path, QStringLiteral("a coluna %1 não pôde ser criada").arg(QLatin1String(d.Name)));
    }
  }
}

}  // namespace tablefile
