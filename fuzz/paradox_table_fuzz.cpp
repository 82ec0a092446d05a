// Feeds arbitrary bytes as INTEGRACAO.db to the Paradox table reader, as producers of every
// age and make leave it. Beyond "no crash, no hang", it checks what the dispatch relies on:
// never more rows than the header counts and the file holds, texts that are valid, dates and
// times valid or null, and a change that deletes and marks rows leaves the others as they were.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  const QString path = WriteFuzzFile(QStringLiteral("INTEGRACAO.db"), bytes);
  const auto table = OpenParadoxTable(path, QString());

  std::vector<TRecord> rows;
  try {
    rows = table->ReadAll();
  } catch (const EKpError&) {
    Check(ReadFuzzFile(path) == bytes);  // reading never writes
    return 0;
  }
  Check(ReadFuzzFile(path) == bytes);
  Check(bytes.size() >= 10);
  const uint32_t recordSize = Le(bytes, 0, 2);
  const uint32_t count = Le(bytes, 6, 4);
  Check(rows.size() <= count);
  // Every row read is in the file.
  Check(uint64_t(rows.size()) * recordSize <= uint64_t(bytes.size()));
  for (const TRecord& r : rows) {
    for (const QString* s : {&r.Destino, &r.Texto, &r.NomeArq}) {
      Check(s->isValidUtf16());
      Check(s->size() <= qsizetype(recordSize));
    }
    Check(r.DtProc.isNull() || r.DtProc.isValid());
    Check(r.HrProc.isNull() || r.HrProc.isValid());
  }

  // Odd IDs deleted, the others marked: the rows kept read as before.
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
    return 0;
  }
  std::vector<TRecord> kept;
  for (const TRecord& r : rows)
    if (r.ID % 2 == 0) kept.push_back(r);
  std::vector<TRecord> again;
  try {
    again = table->ReadAll();
  } catch (const EKpError& e) {
    std::fprintf(stderr, "the changed table cannot be read: %s\n", e.what());
    std::abort();
  }
  Check(again.size() == kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    Check(again[i].ID == kept[i].ID);
    Check(again[i].Destino == kept[i].Destino && again[i].Texto == kept[i].Texto &&
          again[i].NomeArq == kept[i].NomeArq);
  }
  return 0;
}
