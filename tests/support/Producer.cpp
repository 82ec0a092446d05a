/*
 * Writes and reads the INTEGRACAO test table directly through shapelib for dBase and pxlib for
 * Paradox, bypassing the store under test. AppendRow takes the table's exclusive lock through
 * TProducerLock, appends with AppendDbf or AppendParadox, then rereads the whole table and returns
 * the last row's ID. A Paradox append closes the table before RebuildPrimaryIndex rewrites the .PX
 * file from its records. TPx owns an open pxlib document and works out each field's byte offset in
 * a record buffer, which the Paradox code uses to reach raw field bytes. Every library failure
 * goes through Check, which throws runtime_error.
 */
#include "Producer.h"

extern "C" {
#include <paradox.h>
}
#include <shapefil.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Field names in the order AppendDbf's f array indexes them: 0 is ID, 4 DT_PROC, 6 STATUS and 7
// TENTATIVAS.
const char* const kNames[] = {"ID",      "DESTINO", "TEXTO",  "NOME_ARQ",
                              "DT_PROC", "HR_PROC", "STATUS", "TENTATIVAS"};

// The message names the step or field that failed, prefixed with "producer: ".
void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("producer: " + what);
}

// ---- dBase ----

void AppendDbf(const QString& path, const TProducerRow& row) {
  DBFHandle h = DBFOpen(QFile::encodeName(path).constData(), "rb+");
  Check(h != nullptr, "DBFOpen");
  int f[8];
  for (int i = 0; i < 8; ++i) f[i] = DBFGetFieldIndex(h, kNames[i]);
  // n is both the current record count and the index of the new record, so every write at row n
  // appends.
  const int n = DBFGetRecordCount(h);
  int id = 0;
  if (row.ID) {
    id = *row.ID;
  } else {
    // Deleted records are skipped, so live IDs 3 and 7 with a deleted 9 give 8; an empty table
    // gives 1.
    for (int i = 0; i < n; ++i)
      if (!DBFIsRecordDeleted(h, i)) id = std::max(id, DBFReadIntegerAttribute(h, i, f[0]));
    ++id;
  }
  // ID is always written; every other field is written only when set, and otherwise stays blank.
  Check(DBFWriteIntegerAttribute(h, n, f[0], id), "ID");
  // An empty value is not written, so the field stays blank instead of holding an empty string.
  auto text = [&](int field, const QByteArray& v) {
    if (!v.isEmpty()) Check(DBFWriteStringAttribute(h, n, f[field], v.constData()), kNames[field]);
  };
  text(1, row.Destino);
  text(2, row.Texto);
  text(3, row.NomeArq);
  // shapelib writes a date column as the number yyyymmdd
  if (!row.DtProc.isEmpty())
    Check(DBFWriteIntegerAttribute(h, n, f[4], row.DtProc.toInt()), "DT_PROC");
  text(5, row.HrProc);
  // An unset Status or Tentativas leaves the numeric field blank, which ReadDbf returns as empty
  // text.
  if (row.Status) Check(DBFWriteIntegerAttribute(h, n, f[6], *row.Status), "STATUS");
  if (row.Tentativas) Check(DBFWriteIntegerAttribute(h, n, f[7], *row.Tentativas), "TENTATIVAS");
  DBFClose(h);
}

std::vector<TRawRow> ReadDbf(const QString& path) {
  DBFHandle h = DBFOpen(QFile::encodeName(path).constData(), "rb");
  Check(h != nullptr, "DBFOpen");
  std::vector<TRawRow> rows;
  // Takes the field's bytes straight from the record buffer using shapelib's offset and width,
  // with no conversion, so a blank numeric field stays distinct from zero.
  auto raw = [&](const char* rec, const char* name) {
    const int i = DBFGetFieldIndex(h, name);
    return QByteArray(rec + h->panFieldOffset[i], h->panFieldSize[i]);
  };
  for (int r = 0; r < DBFGetRecordCount(h); ++r) {
    const char* rec = DBFReadTuple(h, r);
    Check(rec != nullptr, "DBFReadTuple");
    // A leading '*' is the dBase deletion flag; deleted records are left out, so only live rows
    // come back.
    if (rec[0] == '*') continue;
    TRawRow x;
    x.ID = raw(rec, "ID").trimmed().toInt();
    // Text fields keep leading spaces; only the trailing space padding is removed below.
    x.Destino = raw(rec, "DESTINO");
    x.Texto = raw(rec, "TEXTO");
    x.NomeArq = raw(rec, "NOME_ARQ");
    while (x.Destino.endsWith(' ')) x.Destino.chop(1);
    while (x.Texto.endsWith(' ')) x.Texto.chop(1);
    while (x.NomeArq.endsWith(' ')) x.NomeArq.chop(1);
    // Numeric and date fields are trimmed on both sides, so a blank field becomes empty text.
    x.Status = raw(rec, "STATUS").trimmed();
    x.Tentativas = raw(rec, "TENTATIVAS").trimmed();
    x.DtProc = raw(rec, "DT_PROC").trimmed();
    x.HrProc = raw(rec, "HR_PROC").trimmed();
    rows.push_back(x);
  }
  DBFClose(h);
  return rows;
}

// ---- Paradox ----

struct TPx {
  pxdoc_t* Doc = nullptr;
  FILE* Fp = nullptr;
  // For each field, in field order: its byte offset in a record buffer, its width and its pxlib
  // type. Offsets are running sums of widths, so widths 8 and 30 give offsets 0 and 8.
  std::vector<int> Offset, Len, Type;
  TPx(const QString& path, const char* mode) {
    Fp = std::fopen(QFile::encodeName(path).constData(), mode);
    Check(Fp != nullptr, "fopen");
    Doc = PX_new();
    Check(PX_open_fp(Doc, Fp) == 0, "PX_open_fp");
    Doc->px_stream->close = px_true;  // PX_close closes the file and frees its wrapper
    int off = 0;
    for (int i = 0; i < PX_get_num_fields(Doc); ++i) {
      pxfield_t* fl = PX_get_field(Doc, i);
      Offset.push_back(off);
      Len.push_back(fl->px_flen);
      Type.push_back(fl->px_ftype);
      off += fl->px_flen;
    }
  }
  ~TPx() {
    PX_close(Doc);
    PX_delete(Doc);
  }
  // Linear search by exact name; an unknown name throws instead of returning an index.
  int Field(const char* name) const {
    for (int i = 0; i < PX_get_num_fields(Doc); ++i)
      if (std::strcmp(PX_get_field(Doc, i)->px_fname, name) == 0) return i;
    throw std::runtime_error(std::string("producer: no field ") + name);
  }
};

// Recreates the index beside the table on every call. The path replaces the last three characters,
// so INTEGRACAO.db becomes INTEGRACAO.PX, and "w+b" truncates any old index.
void RebuildPrimaryIndex(const QString& dbPath) {
  const QString pxPath = dbPath.left(dbPath.size() - 3) + ".PX";
  TPx db(dbPath, "rb");
  FILE* fp = std::fopen(QFile::encodeName(pxPath).constData(), "w+b");
  Check(fp != nullptr, "fopen PX");
  pxdoc_t* pi = PX_new();
  // One key field, ID, as an 8-byte number, matching how the table's ID is read as a double.
  auto* kf = static_cast<pxfield_t*>(pi->malloc(pi, sizeof(pxfield_t), "key"));
  kf->px_fname = PX_strdup(pi, "ID");
  kf->px_ftype = pxfNumber;
  kf->px_flen = 8;
  kf->px_fdc = 0;
  Check(PX_create_fp(pi, kf, 1, fp, pxfFileTypPrimIndex) == 0, "PX_create_fp index");
  pi->px_stream->close = px_true;
  // For an empty table the index is left with no records; ParadoxIndexMatches accepts that only
  // when the table is empty too.
  if (PX_get_num_records(db.Doc) > 0)
    Check(PX_write_primary_index(db.Doc, pi) == 0, "PX_write_primary_index");
  PX_close(pi);
  PX_delete(pi);
}

// The table is opened in an inner scope so its TPx is closed before RebuildPrimaryIndex reopens it
// read-only.
void AppendParadox(const QString& path, const TProducerRow& row) {
  {
    TPx px(path, "r+b");
    const int n = PX_get_num_records(px.Doc);
    std::vector<char> buf(static_cast<size_t>(PX_get_recordsize(px.Doc)));
    int id = 0;
    if (row.ID) {
      id = *row.ID;
    } else {
      for (int i = 0; i < n; ++i) {
        Check(PX_get_record(px.Doc, i, buf.data()) != nullptr, "PX_get_record");
        double d = 0;
        // Paradox ID is an 8-byte number, read as a double and truncated to int. Unlike dBase,
        // every record counts here.
        PX_get_data_double(px.Doc, buf.data() + px.Offset[px.Field("ID")], 8, &d);
        id = std::max(id, static_cast<int>(d));
      }
      ++id;
    }
    // The buffer still holds the last scanned record; zeroing it makes every unset field all zero
    // bytes, which ReadParadox reads as blank.
    std::memset(buf.data(), 0, buf.size());
    PX_put_data_double(px.Doc, buf.data() + px.Offset[px.Field("ID")], 8, id);
    auto text = [&](const char* name, const QByteArray& v) {
      if (v.isEmpty()) return;
      const int i = px.Field(name);
      // A copy, because PX_put_data_alpha takes a non-const char pointer.
      QByteArray c = v;
      PX_put_data_alpha(px.Doc, buf.data() + px.Offset[i], px.Len[i], c.data());
    };
    text("DESTINO", row.Destino);
    text("TEXTO", row.Texto);
    text("NOME_ARQ", row.NomeArq);
    text("HR_PROC", row.HrProc);
    if (!row.DtProc.isEmpty()) {
      // The date is stored as a day count: the Gregorian serial day minus 1721425, and ReadParadox
      // adds the same offset back.
      const QDate d = QDate::fromString(QString::fromLatin1(row.DtProc), "yyyyMMdd");
      PX_put_data_long(px.Doc, buf.data() + px.Offset[px.Field("DT_PROC")], 4,
                       PX_GregorianToSdn(d.year(), d.month(), d.day()) - 1721425);
    }
    if (row.Status)
      PX_put_data_short(px.Doc, buf.data() + px.Offset[px.Field("STATUS")], 2, *row.Status);
    if (row.Tentativas)
      PX_put_data_short(px.Doc, buf.data() + px.Offset[px.Field("TENTATIVAS")], 2, *row.Tentativas);
    // Index n is one past the last record, so the record is appended.
    Check(PX_put_recordn(px.Doc, buf.data(), n) >= 0, "PX_put_recordn");
  }
  // Rebuilt after every append, so the .PX stays in step with the record count.
  RebuildPrimaryIndex(path);
}

std::vector<TRawRow> ReadParadox(const QString& path) {
  TPx px(path, "rb");
  std::vector<TRawRow> rows;
  std::vector<char> buf(static_cast<size_t>(PX_get_recordsize(px.Doc)));
  // A text field ends at its first NUL byte or at its width, whichever comes first.
  auto alpha = [&](const char* name) {
    const int i = px.Field(name);
    const char* p = buf.data() + px.Offset[i];
    return QByteArray(p, static_cast<int>(strnlen(p, static_cast<size_t>(px.Len[i]))));
  };
  auto shortText = [&](const char* name) {
    short v = 0;
    const int i = px.Field(name);
    // The first-byte check applies only when the library reports no value and v is zero; otherwise
    // the number's decimal text is returned.
    if (PX_get_data_short(px.Doc, buf.data() + px.Offset[i], 2, &v) <= 0 && v == 0) {
      // Zero bytes are NULL; a stored 0 has the sign bit set.
      if (static_cast<unsigned char>(buf[static_cast<size_t>(px.Offset[i])]) == 0)
        return QByteArray();
    }
    return QByteArray::number(v);
  };
  for (int r = 0; r < PX_get_num_records(px.Doc); ++r) {
    Check(PX_get_record(px.Doc, r, buf.data()) != nullptr, "PX_get_record");
    TRawRow x;
    double d = 0;
    PX_get_data_double(px.Doc, buf.data() + px.Offset[px.Field("ID")], 8, &d);
    x.ID = static_cast<int>(d);
    x.Destino = alpha("DESTINO");
    x.Texto = alpha("TEXTO");
    x.NomeArq = alpha("NOME_ARQ");
    x.HrProc = alpha("HR_PROC");
    x.Status = shortText("STATUS");
    x.Tentativas = shortText("TENTATIVAS");
    long days = 0;
    // DT_PROC stays empty when no day count can be read (return of zero or less).
    if (PX_get_data_long(px.Doc, buf.data() + px.Offset[px.Field("DT_PROC")], 4, &days) > 0) {
      int y = 0, m = 0, dd = 0;
      PX_SdnToGregorian(days + 1721425, &y, &m, &dd);
      x.DtProc = QDate(y, m, dd).toString("yyyyMMdd").toLatin1();
    }
    rows.push_back(x);
  }
  return rows;
}

}  // namespace

// "DBF" maps to INTEGRACAO.dbf; any other driver name maps to INTEGRACAO.db.
QString TablePath(const QString& Driver, const QString& Folder) {
  return QDir(Folder).filePath(Driver == "DBF" ? "INTEGRACAO.dbf" : "INTEGRACAO.db");
}

// The lock the reader's TFileLock takes (platform::TFile: flock, or LockFileEx on
// Windows), waited for as the producer's own flock(LOCK_EX) would.
TProducerLock::TProducerLock(const QString& Path) {
  // Opened read-only; the lock is taken on this handle, so it lasts as long as FFile.
  Check(FFile.Open(Path, platform::TFile::ForRead), "open for lock");
  for (;;) {
    const platform::TFile::TLock r = FFile.TryLock(true);
    if (r == platform::TFile::TLock::Locked) break;
    // Any result other than Locked or Busy throws; Busy retries every 5 ms with no upper bound.
    Check(r == platform::TFile::TLock::Busy, "lock");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TProducerLock::~TProducerLock() = default;

int AppendRow(const QString& Driver, const QString& Folder, const TProducerRow& Row,
              bool TakeLock) {
  const QString path = TablePath(Driver, Folder);
  // When taken, the lock is held until return, so it also covers the readback.
  std::optional<TProducerLock> lock;
  if (TakeLock) lock.emplace(path);
  if (Driver == "DBF")
    AppendDbf(path, Row);
  else
    AppendParadox(path, Row);
  // The ID comes from a full reread: for dBase it is the last live row's ID, which is the row just
  // appended.
  const std::vector<TRawRow> rows = Driver == "DBF" ? ReadDbf(path) : ReadParadox(path);
  return rows.back().ID;
}

std::vector<TRawRow> ReadRaw(const QString& Driver, const QString& Folder) {
  const QString path = TablePath(Driver, Folder);
  return Driver == "DBF" ? ReadDbf(path) : ReadParadox(path);
}

// False when the .PX is missing or has the wrong file type, field count or key type, or when its
// entries cannot be read.
bool ParadoxIndexMatches(const QString& Folder) {
  const QString db = TablePath("PARADOX", Folder);
  const QString px = QDir(Folder).filePath("INTEGRACAO.PX");
  if (!QFile::exists(px)) return false;
  TPx table(db, "rb");
  TPx index(px, "rb");
  if (index.Doc->px_head->px_filetype != pxfFileTypPrimIndex || PX_get_num_fields(index.Doc) != 1 ||
      PX_get_field(index.Doc, 0)->px_ftype != pxfNumber)
    return false;
  if (PX_get_num_records(index.Doc) == 0) return PX_get_num_records(table.Doc) == 0;
  if (PX_read_primary_index(index.Doc) != 0) return false;
  // The index counts the records of each data block; they must add up to the table's.
  auto* entries = static_cast<pxpindex_t*>(index.Doc->px_data);
  // Only level-1 entries are summed. For example, blocks of 10 and 3 records match a table of 13.
  int covered = 0;
  for (int i = 0; i < index.Doc->px_datalen; ++i) {
    if (entries[i].level == 1) covered += entries[i].numrecords;
    index.Doc->free(index.Doc, entries[i].data);  // pxlib leaves these to the caller
    entries[i].data = nullptr;
  }
  return covered == PX_get_num_records(table.Doc);
}

void DeclareCodePage(const QString& Driver, const QString& Folder, int CodePage) {
  const QString path = TablePath(Driver, Folder);
  const bool dbf = Driver == "DBF";
  // dBase: the language-driver byte of each code page; Paradox 4 and later: the code page
  // itself, little-endian.
  const int ldid = CodePage == 850 ? 0x02 : CodePage == 437 ? 0x01 : CodePage == 1252 ? 0x57 : 0;
  // For dBase only 850, 437, 1252 and 0 pass; 0 writes language byte 0.
  Check(!dbf || CodePage == 0 || ldid != 0, "no language driver for that code page");
  const char le[2] = {char(CodePage & 0xFF), char(CodePage >> 8)};
  const QByteArray bytes = dbf ? QByteArray(1, char(ldid)) : QByteArray(le, 2);
  {
    // The lock covers only the raw write and is released before the read-back.
    TProducerLock lock(path);
    QFile f(path);
    Check(f.open(QIODevice::ReadWrite) && f.seek(dbf ? 29 : 0x6A) && f.write(bytes) == bytes.size(),
          "write the code page");
  }
  // Read back through the libraries, so a wrong offset cannot pass unseen.
  if (dbf) {
    DBFHandle h = DBFOpen(QFile::encodeName(path).constData(), "rb");
    Check(h != nullptr, "DBFOpen");
    const int got = h->iLanguageDriver;
    DBFClose(h);
    Check(got == ldid, "language driver not where shapelib reads it");
  } else {
    // The temporary TPx lives until the end of this full expression, so its header is read while
    // the file is open.
    Check(TPx(path, "rb").Doc->px_head->px_doscodepage == CodePage, "code page not where pxlib reads it");
  }
}

void MarkDeletedDbf(const QString& Folder, int Position) {
  const QString path = TablePath("DBF", Folder);
  TProducerLock lock(path);
  DBFHandle h = DBFOpen(QFile::encodeName(path).constData(), "rb+");
  Check(h != nullptr, "DBFOpen");
  // Position is a raw record index that counts deleted records, unlike the live-only order ReadRaw
  // returns.
  Check(DBFMarkRecordDeleted(h, Position, 1), "DBFMarkRecordDeleted");
  DBFClose(h);
}
