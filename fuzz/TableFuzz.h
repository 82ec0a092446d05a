#pragma once

// What the dBase and Paradox harnesses share: the header's numbers, the properties of every
// row read and the change each applies (odd IDs deleted, the others marked).

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QTime>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "data/Errors.h"
#include "data/TableFile.Common.h"

#include "FuzzFiles.h"

// The little-endian number of N bytes at At.
inline uint32_t LittleEndian(const QByteArray& Bytes, int At, int N) {
  uint32_t v = 0;
  for (int i = N - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(Bytes[At + i]);
  return v;
}

// Texts valid and no longer than the record (no code page makes a byte into two UTF-16
// units); dates and times valid or null.
inline void CheckRow(const tablefile::TRecord& R, qsizetype RecordLength) {
  for (const QString* s : {&R.Destino, &R.Texto, &R.NomeArq}) {
    Check(s->isValidUtf16());
    Check(s->size() <= RecordLength);
  }
  Check(R.DtProc.isNull() || R.DtProc.isValid());
  Check(R.HrProc.isNull() || R.HrProc.isValid());
}

// Reads the table written at Path from Bytes into Rows; false when it was refused. Reading
// never writes.
inline bool ReadTable(tablefile::TTableFormat& Table, const QString& Path, const QByteArray& Bytes,
                      std::vector<tablefile::TRecord>& Rows) {
  bool read = true;
  try {
    Rows = Table.ReadAll();
  } catch (const EKpError&) {
    read = false;
  }
  Check(ReadFuzzFile(Path) == Bytes);
  return read;
}

inline bool Kept(const tablefile::TRecord& R) { return R.ID % 2 == 0; }

// Deletes the odd IDs and marks the others; false when the table refused the change.
inline bool ApplyChange(tablefile::TTableFormat& Table) {
  try {
    Table.Change([](const tablefile::TRecord& r) -> std::optional<tablefile::TEdit> {
      tablefile::TEdit e;
      if (!Kept(r)) {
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
    return false;
  }
  return true;
}

// After ApplyChange: the table reads as Before without the deleted rows, texts untouched.
inline void CheckChanged(tablefile::TTableFormat& Table, const std::vector<tablefile::TRecord>& Before) {
  std::vector<tablefile::TRecord> kept;
  for (const auto& r : Before)
    if (Kept(r)) kept.push_back(r);
  std::vector<tablefile::TRecord> again;
  try {
    again = Table.ReadAll();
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
}
