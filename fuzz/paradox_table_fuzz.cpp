// Feeds arbitrary bytes as INTEGRACAO.db to the Paradox table reader, as producers of every
// age and make leave it. Beyond "no crash, no hang", it checks what the dispatch relies on:
// never more rows than the header counts and the file holds, texts that are valid, dates and
// times valid or null, and a change that deletes and marks rows leaves the others as they were.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

#include "TableFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  const QString path = WriteFuzzFile(QStringLiteral("INTEGRACAO.db"), bytes);
  const auto table = tablefile::OpenParadoxTable(path, QString());
  std::vector<tablefile::TRecord> rows;
  if (!ReadTable(*table, path, bytes, rows)) return 0;
  Check(bytes.size() >= 10);
  const uint32_t recordSize = LittleEndian(bytes, 0, 2);
  Check(rows.size() <= LittleEndian(bytes, 6, 4));
  Check(uint64_t(rows.size()) * recordSize <= uint64_t(bytes.size()));  // every row is in the file
  for (const auto& r : rows) CheckRow(r, recordSize);

  if (ApplyChange(*table)) CheckChanged(*table, rows);
  return 0;
}
