// Feeds arbitrary bytes as INTEGRACAO.dbf to the dBase table reader, as producers of every
// age and make leave it. Beyond "no crash, no hang", it checks what the dispatch relies on:
// never more rows than the header counts and the file holds, texts that are valid, dates and
// times valid or null, and changes that stay inside the records they touch.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

#include "data/Errors.h"
#include "data/TableFile.Common.h"

#include "FuzzFiles.h"

using namespace tablefile;

namespace {

uint32_t Le(const QByteArray& b, int at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void CheckRow(const TRecord& r, qsizetype recordLength) {
  for (const QString* s : {&r.Destino, &r.Texto, &r.NomeArq}) {
    Check(s->isValidUtf16());
    Check(s->size() <= recordLength);  // no code page makes a byte into two UTF-16 units
  }
  Check(r.DtProc.isNull() || r.DtProc.isValid());
  Check(r.HrProc.isNull() || r.HrProc.isValid());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  const QString path = WriteFuzzFile(QStringLiteral("INTEGRACAO.dbf"), bytes);
  const auto table = OpenDbfTable(path, QString());

  std::vector<TRecord> rows;
  try {
    rows = table->ReadAll();
  } catch (const EKpError&) {
    Check(ReadFuzzFile(path) == bytes);  // reading never writes
    return 0;
  }
  Check(ReadFuzzFile(path) == bytes);
  Check(bytes.size() >= 12);  // shapelib cannot have read a shorter header
  const uint32_t count = Le(bytes, 4, 4);
  const uint32_t headerLength = Le(bytes, 8, 2);
  const uint32_t recordLength = Le(bytes, 10, 2);
  Check(rows.size() <= count);
  if (!rows.empty()) {
    Check(recordLength > 0);
    // Only whole records that are in the file are read.
    Check(uint64_t(headerLength) + uint64_t(rows.size()) * recordLength <= uint64_t(bytes.size()));
  }
  for (const TRecord& r : rows) CheckRow(r, recordLength);

  // Odd IDs deleted, the others marked: the header, the length and every other row's bytes
  // stay as they were.
  try {
    table->Change([](const TRecord& r) -> std::optional<TEdit> {
      TEdit e;
      if (r.ID % 2 != 0) {
        e.Apagar = true;
      } else {
        e.Status = 1;
        e.DtProc = QDate(2024, 2, 29);
        e.HrProc = QTime(23, 59, 58);
        e.IncTentativas = true;
      }
      return e;
    });
  } catch (const EKpError&) {
    Check(ReadFuzzFile(path) == bytes);  // a refused change writes nothing
    return 0;
  }
  const QByteArray after = ReadFuzzFile(path);
  Check(after.size() == bytes.size());
  Check(after.left(headerLength) == bytes.left(headerLength));
  std::vector<TRecord> kept;
  for (const TRecord& r : rows)
    if (r.ID % 2 == 0) kept.push_back(r);
  const std::vector<TRecord> again = table->ReadAll();
  Check(again.size() == kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    Check(again[i].ID == kept[i].ID);
    Check(again[i].Destino == kept[i].Destino && again[i].Texto == kept[i].Texto &&
          again[i].NomeArq == kept[i].NomeArq);
  }
  return 0;
}
