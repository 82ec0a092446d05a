// INTEGRACAO.db with pxlib. Updates overwrite the bytes of their own record in place;
// deletes go through pxlib, which compacts the data block and writes the header, so they
// run under the same exclusive lock as every producer write. A keyed table gets its
// primary index (INTEGRACAO.PX) rewritten after a delete, because the counts of records
// per block that it keeps are no longer true; Paradox programs refuse a table whose
// index is out of date.

extern "C" {
#include <paradox.h>
}

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Errors.h"
#include "TableFile.Common.h"

namespace tablefile {
namespace {

// Days between the Paradox epoch and the serial day numbers of PX_GregorianToSdn.
constexpr long kSdnOffset = 1721425;

void OnPxError(pxdoc_t*, int Type, const char* Msg, void* Data) {
  auto* err = static_cast<std::string*>(Data);
  if (Type != PX_Warning && err->empty() && Msg != nullptr) *err = Msg;  // the first one names the cause
}

// Why the table in Fp cannot be handed to pxlib, or empty. pxlib believes the header and
// the chain of data blocks: a field list past the end of the file, an encrypted table or a
// chain that runs in a circle has it read on for ever, and more key columns than columns or
// blocks than the file holds spoil the index written after a delete.
// Records: how many rows the chain of data blocks holds.
QString DamagedTable(FILE* Fp, long& Records) {
  constexpr long kFixedHeader = 0x60;  // the fixed part, up to the key of Paradox 4 (0x5C)
  unsigned char h[kFixedHeader];
  const int64_t fileSize = platform::SizeOfStream(Fp);
  if (fileSize < kFixedHeader || std::fread(h, 1, kFixedHeader, Fp) != kFixedHeader)
    return QStringLiteral("arquivo curto demais para uma tabela Paradox");
  auto word = [&](int At) { return static_cast<long>(h[At] | (h[At + 1] << 8)); };
  const long headerSize = word(0x02);
  const long fields = word(0x21);
  if (headerSize > fileSize || headerSize < 0x58 + 2 * fields)
    return QStringLiteral("o cabeçalho declara %1 bytes e %2 colunas num arquivo de %3 bytes")
        .arg(headerSize)
        .arg(fields)
        .arg(static_cast<qint64>(fileSize));
  if (word(0x23) > fields)  // the index rewritten after a delete takes that many columns
    return QStringLiteral("o cabeçalho declara %1 colunas de chave e %2 colunas").arg(word(0x23)).arg(fields);
  // The key of Paradox 3 (0x25; 0xFF00FF00 from Paradox 4 on, version byte 0x39) and of
  // Paradox 4 and later (0x5C).
  const unsigned long key3 = static_cast<unsigned long>(word(0x25)) | static_cast<unsigned long>(word(0x27)) << 16;
  const bool v4 = h[0x39] >= 5;
  if ((key3 != 0 && key3 != 0xFF00FF00UL) || (v4 && (word(0x5C) != 0 || word(0x5E) != 0)))
    return QStringLiteral("a tabela é criptografada (protegida por senha), o que não é suportado");
  const long blockSize = h[0x05] * 1024L;
  const long blocks = word(0x0C);
  // Every block the header counts is in the file: the index written after a delete has an
  // entry for each.
  if (headerSize + blocks * blockSize > fileSize)
    return QStringLiteral("o cabeçalho declara %1 blocos de %2 bytes, além do fim do arquivo").arg(blocks).arg(blockSize);
  const long recordSize = word(0x00);
  if (recordSize <= 0) return QStringLiteral("o cabeçalho declara registros de %1 bytes").arg(recordSize);
  long steps = 0;
  Records = 0;
  for (long b = word(0x0E); b != 0; ++steps) {
    const long at = headerSize + (b - 1) * blockSize;
    unsigned char head[6];  // next block, previous block, bytes of records after the first
    if (b > blocks || steps >= blocks || std::fseek(Fp, at, SEEK_SET) != 0 || std::fread(head, 1, 6, Fp) != 6)
      return QStringLiteral("a lista de blocos de dados está corrompida");
    // Negative: no records. Otherwise they must be in the block and in the file, or pxlib
    // hands out rows made of whatever its buffer held.
    const long used = static_cast<int16_t>(head[4] | (head[5] << 8)) + recordSize;
    if (used > 0 && (6 + used > blockSize || at + 6 + used > fileSize))
      return QStringLiteral("o bloco de dados %1 declara mais registros do que contém").arg(b);
    if (used > 0) Records += used / recordSize;
    b = head[0] | (head[1] << 8);
  }
  if (std::fseek(Fp, 0, SEEK_SET) != 0) return QString::fromLocal8Bit(std::strerror(errno));
  return {};
}

// A pxlib document over a stdio stream that we own, closed on every path.
class TPxFile {
 public:
  TPxFile(const QString& Path, const char* Mode, bool Create = false) : FPath(Path) {
    FFp = platform::OpenStream(Path, Mode);
    if (FFp == nullptr) Fail(QStringLiteral("abrir"), Path, QString::fromLocal8Bit(std::strerror(errno)));
    FDoc = PX_new3(OnPxError, nullptr, nullptr, nullptr, &FError);
    if (FDoc == nullptr) {
      std::fclose(FFp);
      Fail(QStringLiteral("abrir"), Path, QStringLiteral("memória insuficiente"));
    }
    if (!Create) {
      long records = 0;
      const QString damaged = DamagedTable(FFp, records);
      if (!damaged.isEmpty()) {
        Release();
        Fail(QStringLiteral("abrir"), Path, damaged);
      }
      if (PX_open_fp(FDoc, FFp) < 0) {
        const QString detail = Error(QStringLiteral("não é um arquivo Paradox válido"));
        Release();
        Fail(QStringLiteral("abrir"), Path, detail);
      }
      HandOverStream();
      // pxlib may count otherwise (a size it reads without sign): the rows past what the
      // blocks hold would be made of whatever its buffer held.
      const int counted = PX_get_num_records(FDoc);
      if (counted != records) {
        Release();
        Fail(QStringLiteral("abrir"), Path,
             QStringLiteral("o cabeçalho declara %1 registros e os blocos de dados têm %2")
                 .arg(counted)
                 .arg(records));
      }
    }
  }

  // From here on PX_close closes the stream and frees pxlib's wrapper around it.
  void HandOverStream() {
    if (FDoc->px_stream != nullptr) {
      FDoc->px_stream->close = px_true;
      FStreamHandedOver = true;
    }
  }
  ~TPxFile() { Release(); }
  TPxFile(const TPxFile&) = delete;
  TPxFile& operator=(const TPxFile&) = delete;

  pxdoc_t* Doc() const { return FDoc; }
  FILE* Fp() const { return FFp; }
  QString Error(const QString& Fallback) const {
    return FError.empty() ? Fallback : QString::fromLocal8Bit(FError.c_str());
  }

  // Flushes stdio and the file system; raises on failure.
  void Sync(const QString& Action) {
    if (std::fflush(FFp) != 0 || !platform::SyncStream(FFp))
      Fail(Action, FPath, QString::fromLocal8Bit(std::strerror(errno)));
  }

 private:
  void Release() {
    if (FDoc) {
      PX_close(FDoc);
      PX_delete(FDoc);
      FDoc = nullptr;
    }
    if (FFp && !FStreamHandedOver) std::fclose(FFp);
    FFp = nullptr;
  }

  QString FPath;
  FILE* FFp = nullptr;
  pxdoc_t* FDoc = nullptr;
  bool FStreamHandedOver = false;
  std::string FError;
};

struct TColumn {
  int Offset = 0;
  int Len = 0;
  int Type = pxfAlpha;
};

class TParadoxTable final : public TTableFormat {
 public:
  TParadoxTable(QString Path, QString CodePage) : FPath(std::move(Path)), FConfiguredCodePage(std::move(CodePage)) {}

  std::vector<TRecord> ReadAll() override {
    TFileLock lock(FPath, TFileLock::lmShared);
    TPxFile px(FPath, "rb");
    ReadLayout(px);
    std::vector<TRecord> rows;
    std::vector<char> buf(static_cast<size_t>(FRecordSize));
    const int n = PX_get_num_records(px.Doc());
    for (int i = 0; i < n; ++i) {
      if (PX_get_record(px.Doc(), i, buf.data()) == nullptr)
        Fail(QStringLiteral("ler"), FPath, px.Error(QStringLiteral("registro %1 ilegível").arg(i)));
      rows.push_back(Decode(px.Doc(), buf.data()));
    }
    return rows;
  }

  void Change(const TDecide& Decide) override {
    TFileLock lock(FPath, TFileLock::lmExclusive);
    std::vector<int> deletes;
    {
      TPxFile px(FPath, "r+b");
      ReadLayout(px);
      std::vector<char> buf(static_cast<size_t>(FRecordSize));
      bool wrote = false;
      const int n = PX_get_num_records(px.Doc());
      for (int i = 0; i < n; ++i) {
        int deleted = 0;
        pxdatablockinfo_t info{};
        if (PX_get_record2(px.Doc(), i, buf.data(), &deleted, &info) == nullptr)
          Fail(QStringLiteral("ler"), FPath, px.Error(QStringLiteral("registro %1 ilegível").arg(i)));
        const TRecord r = Decode(px.Doc(), buf.data());
        const std::optional<TEdit> e = Decide(r);
        if (!e) continue;
        if (e->Apagar) {
          deletes.push_back(i);
          continue;
        }
        char* rec = buf.data();
        if (e->Status) PutInt(px.Doc(), rec, FStatus, *e->Status);
        if (e->DtProc) PutDate(px.Doc(), rec, FDtProc, *e->DtProc);
        if (e->HrProc) PutTime(px.Doc(), rec, FHrProc, *e->HrProc);
        if (e->IncTentativas)
          PutInt(px.Doc(), rec, FTentativas, r.Tentativas < MaxOf(FTentativas) ? r.Tentativas + 1 : MaxOf(FTentativas));
        if (e->DecTentativas && r.Tentativas > 0) PutInt(px.Doc(), rec, FTentativas, r.Tentativas - 1);
        if (std::fseek(px.Fp(), info.recordpos, SEEK_SET) != 0 ||
            std::fwrite(rec, static_cast<size_t>(FRecordSize), 1, px.Fp()) != 1)
          Fail(QStringLiteral("gravar"), FPath, QString::fromLocal8Bit(std::strerror(errno)));
        wrote = true;
      }
      if (wrote) px.Sync(QStringLiteral("gravar"));
    }
    if (deletes.empty()) return;
    {
      // A fresh document: nothing read above is cached in it. Highest first, so the
      // numbers of the rows still to go do not move.
      TPxFile px(FPath, "r+b");
      for (auto it = deletes.rbegin(); it != deletes.rend(); ++it)
        if (PX_delete_record(px.Doc(), *it) < 0)
          Fail(QStringLiteral("apagar registros"), FPath, px.Error(QStringLiteral("registro %1").arg(*it)));
      px.Sync(QStringLiteral("apagar registros"));
    }
    WritePrimaryIndex(FPath);
  }

  // Rewrites the primary index of a keyed table from its data blocks.
  static void WritePrimaryIndex(const QString& DbPath) {
    TPxFile db(DbPath, "rb");
    float keys = 0;
    if (PX_get_value(db.Doc(), "numprimkeys", &keys) < 0 || keys < 1) return;
    const int nkeys = static_cast<int>(keys);
    const QFileInfo fi(DbPath);
    const QString pxPath = FindInFolder(fi.absolutePath(), fi.completeBaseName() + QStringLiteral(".PX"));
    const QString tmpPath = pxPath + QStringLiteral(".novo");
    {
      TPxFile pi(tmpPath, "w+b", /*Create=*/true);
      auto* fields = static_cast<pxfield_t*>(pi.Doc()->malloc(pi.Doc(), sizeof(pxfield_t) * static_cast<size_t>(nkeys), "index fields"));
      if (fields == nullptr) Fail(QStringLiteral("gravar o índice da"), DbPath, QStringLiteral("memória insuficiente"));
      for (int k = 0; k < nkeys; ++k) {
        const pxfield_t* src = PX_get_field(db.Doc(), k);
        fields[k].px_fname = PX_strdup(pi.Doc(), src->px_fname);
        fields[k].px_ftype = src->px_ftype;
        fields[k].px_flen = src->px_flen;
        fields[k].px_fdc = src->px_fdc;
      }
      const bool created = PX_create_fp(pi.Doc(), fields, nkeys, pi.Fp(), pxfFileTypPrimIndex) == 0;
      if (created) pi.HandOverStream();
      if (!created || (PX_get_num_records(db.Doc()) > 0 && PX_write_primary_index(db.Doc(), pi.Doc()) < 0)) {
        const QString detail = pi.Error(db.Error(QStringLiteral("falha desconhecida")));
        QFile::remove(tmpPath);
        Fail(QStringLiteral("gravar o índice da"), DbPath, detail);
      }
      pi.Sync(QStringLiteral("gravar o índice da"));
    }
    platform::TFileError err;
    if (!platform::MoveReplacing(tmpPath, pxPath, err)) {
      QFile::remove(tmpPath);
      Fail(QStringLiteral("gravar o índice da"), DbPath, err.Text);
    }
  }

 private:
  void ReadLayout(const TPxFile& px) {
    FRecordSize = PX_get_recordsize(px.Doc());
    if (FRecordSize <= 0)
      Fail(QStringLiteral("ler"), FPath, QStringLiteral("o cabeçalho declara registros de %1 bytes").arg(FRecordSize));
    const int cp = px.Doc()->px_head->px_doscodepage;
    FCodePage = cp > 0 ? QByteArray("CP") + QByteArray::number(cp) : QByteArray();
    const int nf = PX_get_num_fields(px.Doc());
    auto column = [&](const char* name) {
      int offset = 0;
      for (int i = 0; i < nf; ++i) {
        const pxfield_t* f = PX_get_field(px.Doc(), i);
        if (f->px_fname != nullptr && QString::fromLatin1(f->px_fname).compare(QLatin1String(name), Qt::CaseInsensitive) == 0) {
          const TColumn c{offset, f->px_flen, static_cast<unsigned char>(f->px_ftype)};
          // pxlib takes the header's word for both: a damaged one would have us read and
          // write past the record, and its number getters read their type's size whatever
          // the length says.
          if (c.Len < 0 || c.Offset + c.Len > FRecordSize)
            Fail(QStringLiteral("ler"), FPath,
                 QStringLiteral("a coluna %1 não cabe no registro de %2 bytes").arg(QLatin1String(name)).arg(FRecordSize));
          const int size = SizeOfType(c.Type);
          if (size > 0 && c.Len != size)
            Fail(QStringLiteral("ler"), FPath,
                 QStringLiteral("a coluna %1 tem tamanho inválido (%2 bytes)").arg(QLatin1String(name)).arg(c.Len));
          return c;
        }
        offset += f->px_flen;
      }
      Fail(QStringLiteral("ler"), FPath, QStringLiteral("a coluna %1 não existe").arg(QLatin1String(name)));
    };
    FID = column(kID);
    FDestino = column(kDestino);
    FTexto = column(kTexto);
    FNomeArq = column(kNomeArq);
    FDtProc = column(kDtProc);
    FHrProc = column(kHrProc);
    FStatus = column(kStatus);
    FTentativas = column(kTentativas);
  }

  // Bytes of a column of a fixed-size type; 0 for the others.
  static int SizeOfType(int Type) {
    switch (Type) {
      case pxfShort: return 2;
      case pxfLong:
      case pxfAutoInc:
      case pxfDate:
      case pxfTime: return 4;
      case pxfNumber:
      case pxfCurrency: return 8;
      default: return 0;
    }
  }

  QString Text(const char* rec, const TColumn& c) const {
    return DecodeText(Alpha(rec, c), FCodePage.isEmpty() ? nullptr : FCodePage.constData(), FConfiguredCodePage);
  }

  static QByteArray Alpha(const char* rec, const TColumn& c) {
    const char* p = rec + c.Offset;
    QByteArray b(p, static_cast<qsizetype>(strnlen(p, static_cast<size_t>(c.Len))));
    while (b.endsWith(' ')) b.chop(1);
    return b;
  }

  static long long Number(pxdoc_t* doc, char* rec, const TColumn& c) {
    char* p = rec + c.Offset;
    switch (c.Type) {
      case pxfShort: {
        short v = 0;
        PX_get_data_short(doc, p, c.Len, &v);
        return v;
      }
      case pxfLong:
      case pxfAutoInc: {
        long v = 0;
        PX_get_data_long(doc, p, c.Len, &v);
        return v;
      }
      case pxfNumber:
      case pxfCurrency: {
        double v = 0;
        PX_get_data_double(doc, p, c.Len, &v);
        return std::isfinite(v) ? std::llround(v) : 0;
      }
      case pxfAlpha:
        return Alpha(rec, c).trimmed().toLongLong();
      default:
        return 0;
    }
  }

  static int Int(pxdoc_t* doc, char* rec, const TColumn& c) {
    return static_cast<int>(std::clamp(Number(doc, rec, c), static_cast<long long>(INT_MIN), static_cast<long long>(INT_MAX)));
  }

  static QDate Date(pxdoc_t* doc, char* rec, const TColumn& c) {
    if (c.Type == pxfAlpha) return ParseDbfDate(Alpha(rec, c));
    if (c.Type != pxfDate) return {};
    long days = 0;
    if (PX_get_data_long(doc, rec + c.Offset, c.Len, &days) <= 0 || days <= 0) return {};
    int y = 0, m = 0, d = 0;
    PX_SdnToGregorian(days + kSdnOffset, &y, &m, &d);
    return QDate(y, m, d);
  }

  static QTime Time(pxdoc_t* doc, char* rec, const TColumn& c) {
    if (c.Type == pxfTime) {
      long ms = 0;
      if (PX_get_data_long(doc, rec + c.Offset, c.Len, &ms) <= 0) return {};
      return QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms));
    }
    return QTime::fromString(QString::fromLatin1(Alpha(rec, c).trimmed()), QStringLiteral("hh:mm:ss"));
  }

  TRecord Decode(pxdoc_t* doc, char* rec) const {
    TRecord r;
    r.ID = Int(doc, rec, FID);
    r.Destino = Text(rec, FDestino);
    r.Texto = Text(rec, FTexto);
    r.NomeArq = Text(rec, FNomeArq);
    r.DtProc = Date(doc, rec, FDtProc);
    r.HrProc = Time(doc, rec, FHrProc);
    r.Status = Int(doc, rec, FStatus);
    r.Tentativas = Int(doc, rec, FTentativas);
    return r;
  }

  static int MaxOf(const TColumn& c) { return c.Type == pxfShort ? SHRT_MAX : INT_MAX; }

  static void PutAlpha(char* rec, const TColumn& c, const QByteArray& v) {
    std::memset(rec + c.Offset, 0, static_cast<size_t>(c.Len));
    std::memcpy(rec + c.Offset, v.constData(), static_cast<size_t>(std::min<qsizetype>(v.size(), c.Len)));
  }

  void PutInt(pxdoc_t* doc, char* rec, const TColumn& c, int v) const {
    char* p = rec + c.Offset;
    switch (c.Type) {
      case pxfShort: PX_put_data_short(doc, p, c.Len, static_cast<short>(std::min(v, static_cast<int>(SHRT_MAX)))); break;
      case pxfLong: PX_put_data_long(doc, p, c.Len, v); break;
      case pxfNumber:
      case pxfCurrency: PX_put_data_double(doc, p, c.Len, v); break;
      case pxfAlpha: PutAlpha(rec, c, QByteArray::number(v)); break;
      default: Fail(QStringLiteral("gravar"), FPath, QStringLiteral("tipo de coluna numérica não suportado"));
    }
  }

  void PutDate(pxdoc_t* doc, char* rec, const TColumn& c, const QDate& d) const {
    if (c.Type == pxfAlpha) return PutAlpha(rec, c, d.toString(QStringLiteral("yyyyMMdd")).toLatin1());
    if (c.Type != pxfDate) Fail(QStringLiteral("gravar"), FPath, QStringLiteral("tipo da coluna DT_PROC não suportado"));
    PX_put_data_long(doc, rec + c.Offset, c.Len, static_cast<int>(PX_GregorianToSdn(d.year(), d.month(), d.day()) - kSdnOffset));
  }

  void PutTime(pxdoc_t* doc, char* rec, const TColumn& c, const QTime& t) const {
    if (c.Type == pxfTime) return PX_put_data_long(doc, rec + c.Offset, c.Len, t.msecsSinceStartOfDay() / 1000 * 1000);
    if (c.Type != pxfAlpha) Fail(QStringLiteral("gravar"), FPath, QStringLiteral("tipo da coluna HR_PROC não suportado"));
    PutAlpha(rec, c, t.toString(QStringLiteral("hh:mm:ss")).toLatin1());
  }

  QString FPath;
  QString FConfiguredCodePage;
  int FRecordSize = 0;
  QByteArray FCodePage;  // declared by the file; empty: none
  TColumn FID, FDestino, FTexto, FNomeArq, FDtProc, FHrProc, FStatus, FTentativas;
};

}  // namespace

std::unique_ptr<TTableFormat> OpenParadoxTable(const QString& Path, const QString& CodePage) {
  return std::make_unique<TParadoxTable>(Path, CodePage);
}

void CreateParadoxTable(const QString& Path) {
  ReserveNewFile(Path, QFileInfo(Path).fileName());
  try {
    TPxFile px(Path, "w+b", /*Create=*/true);
    struct TDef {
      const char* Name;
      int Type;
      int Len;
    };
    static const TDef defs[] = {
        {kID, pxfNumber, 8},    {kDestino, pxfAlpha, 20}, {kTexto, pxfAlpha, 255}, {kNomeArq, pxfAlpha, 100},
        {kDtProc, pxfDate, 4},  {kHrProc, pxfAlpha, 8},   {kStatus, pxfShort, 2},  {kTentativas, pxfShort, 2},
    };
    constexpr int n = static_cast<int>(sizeof(defs) / sizeof(defs[0]));
    auto* fields = static_cast<pxfield_t*>(px.Doc()->malloc(px.Doc(), sizeof(pxfield_t) * n, "fields"));
    if (fields == nullptr) Fail(QStringLiteral("criar"), Path, QStringLiteral("memória insuficiente"));
    for (int i = 0; i < n; ++i) {
      fields[i].px_fname = PX_strdup(px.Doc(), defs[i].Name);
      fields[i].px_ftype = static_cast<char>(defs[i].Type);
      fields[i].px_flen = defs[i].Len;
      fields[i].px_fdc = 0;
    }
    // Keyed on its first field, ID, like CREATE UNIQUE INDEX P_KEY ON INTEGRACAO (ID).
    const bool created = PX_create_fp(px.Doc(), fields, n, px.Fp(), pxfFileTypIndexDB) == 0;
    if (created) px.HandOverStream();
    if (!created || PX_set_tablename(px.Doc(), "INTEGRACAO") < 0 || PX_set_value(px.Doc(), "numprimkeys", 1) < 0)
      Fail(QStringLiteral("criar"), Path, px.Error(QStringLiteral("falha desconhecida")));
    px.Sync(QStringLiteral("criar"));
  } catch (...) {
    QFile::remove(Path);
    throw;
  }
  try {
    TParadoxTable::WritePrimaryIndex(Path);
  } catch (...) {
    QFile::remove(Path);
    throw;
  }
}

}  // namespace tablefile
