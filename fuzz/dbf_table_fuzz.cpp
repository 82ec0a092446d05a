// Feeds arbitrary bytes as INTEGRACAO.dbf to the dBase table reader, as producers of every
// age and make leave it. Beyond "no crash, no hang", it checks what the dispatch relies on:
// never more rows than the header counts and the file holds, texts that are valid, dates and
// times valid or null, and changes written in place: the header and the length stay, and the
// rows kept read as before.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

#include "TableFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  const QString path = WriteFuzzFile(QStringLiteral("INTEGRACAO.dbf"), bytes);
  const auto table = tablefile::OpenDbfTable(path, QString());
  std::vector<tablefile::TRecord> rows;
  if (!ReadTable(*table, path, bytes, rows)) return 0;
  Check(bytes.size() >= 12);  // shapelib cannot have read a shorter header
  const uint32_t count = LittleEndian(bytes, 4, 4);
  const uint32_t headerLength = LittleEndian(bytes, 8, 2);
  const uint32_t recordLength = LittleEndian(bytes, 10, 2);
  Check(rows.size() <= count);
  if (!rows.empty()) {
    Check(recordLength > 0);
    // Only whole records that are in the file are read.
    Check(uint64_t(headerLength) + uint64_t(rows.size()) * recordLength <= uint64_t(bytes.size()));
  }
  for (const auto& r : rows) CheckRow(r, recordLength);

  if (!ApplyChange(*table)) {
    Check(ReadFuzzFile(path) == bytes);  // a refused change writes nothing
    return 0;
  }
  const QByteArray after = ReadFuzzFile(path);
  Check(after.size() == bytes.size());
  Check(after.left(headerLength) == bytes.left(headerLength));
  CheckChanged(*table, rows);
  return 0;
}
