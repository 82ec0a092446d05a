#pragma once

#include <QDateTime>
#include <QString>
#include <vector>

// Messages handed over to WhatsApp whose outcome is not yet recorded in their row. A line is
// written (and synced) right after the hand-over and removed once the row is updated, so
// that a row whose update failed is recorded by a later cycle instead of being sent again.
class TSendJournal {
 public:
  enum TOutcome : char { joMarcarProcessado = 'P', joDeletar = 'D' };
  struct TEntry {
    QString Source;  // which data source the row lives in
    int ID = 0;
    TOutcome Outcome = joMarcarProcessado;
    QString IdWhatsApp{};  // recorded on the row with the mark; empty: unknown
    // When it was handed over: the row's HORA_PROCESSADO when recorded later; invalid in
    // lines of earlier versions. Not part of an entry's identity.
    QDateTime Quando{};
    bool operator==(const TEntry& o) const {
      return Source == o.Source && ID == o.ID && Outcome == o.Outcome && IdWhatsApp == o.IdWhatsApp;
    }
  };

  explicit TSendJournal(const QString& Path);

  const QString& Path() const { return FPath; }
  // The entries on disk; unreadable lines (a write cut short) are skipped.
  std::vector<TEntry> Entries() const;
  // Appends one entry and syncs it to disk. Raises EKpError.
  void Add(const TEntry& Entry);
  // Removes the first equal entry; the file goes away with its last entry. Raises EKpError.
  void Remove(const TEntry& Entry);
  bool Contains(const QString& Source, int ID) const;

 private:
  QString FPath;
};
