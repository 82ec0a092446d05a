#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <map>
#include <vector>

// The receipts and replies the database has not taken yet, on disk: one checksummed line per
// item added, one per item done, so that each arrival costs its own line and no more; a
// reply's media waits in a file of its own beside it, never in memory. The file starts with
// its version mark, and is written anew with only the items still held (or removed) once
// the lines of items done outweigh them, which bounds it to about twice what it holds.
class TReceiptJournal {
 public:
  struct TEntry {
    uint64_t Seq = 0;
    QByteArray Json;  // the item, compact JSON
    bool HasMedia = false;
  };

  // APath: the journal; its media go to the folder APath + "-midia".
  explicit TReceiptJournal(const QString& APath);

  // The items held, in the order they came; drops media left without their item. Raises
  // EKpError when the file cannot be read or written anew.
  std::vector<TEntry> Load();
  // Appends an item (Media, when not empty, to its own file first); its sequence number.
  // Sync false: the line waits for Flush, so that a burst costs one synced write. Raises
  // EKpError.
  uint64_t Add(const QByteArray& Json, const QByteArray& Media, bool Sync = true);
  // Writes the lines Add left waiting. Raises EKpError (they wait on).
  void Flush();
  // The item is written (or set aside): its media file goes away. Sync false: the line waits
  // for Flush (lost in a crash, the item is only written once more). Raises EKpError.
  void Done(uint64_t Seq, bool Sync = true);
  QByteArray Media(uint64_t Seq) const;
  QString MediaPath(uint64_t Seq) const;
  const QString& Path() const { return FPath; }

 private:
  void Rewrite();

  const QString FPath;
  const QString FMediaDir;
  uint64_t FNext = 1;
  std::map<uint64_t, QByteArray> FLive;  // seq -> its line
  qint64 FLiveBytes = 0;
  qint64 FFileBytes = 0;
  QByteArray FWaiting;  // lines of Add not yet written
};
