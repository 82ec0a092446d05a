#pragma once

#include <QString>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "data/Model.Receipt.h"
#include "data/Model.Settings.h"
#include "dispatch/ReceiptJournal.h"

class TIntegracaoRepository;
class TConfigRepository;
struct TIncomingMessage;

// Writes receipts and replies where the batch writes, on a thread of its own, so that the
// component's events never wait for the database and a burst of receipts does not hold up
// sending (each write is one statement; the batch's statements pass in between).
// What the database cannot take now (server down) is kept in a file and written when it
// answers, after a restart too. An item the database refuses for itself (its text, its size)
// is tried kItemTries times, then set aside in a dead-letter file beside that one, and the
// items behind it go on. A receipt whose row is not marked yet (the receipt came before the
// mark) is tried once more, after the next mark or a minute; then it is given up (a message
// sent from the phone has no row). Receipts are not kept at all where they cannot land: a
// table without the receipt columns, rows deleted once sent (CleanMode=1), table files.
//
// Ceiling on the producer's server: at most kMaxStatementsPerSecond statements per second
// from receipts and replies together, and at most 4 for a receipt over its life (two tries of
// an UPDATE and a SELECT).
class TReceiptService {
 public:
  using TLogEvent = std::function<void(const QString& Msg, bool IsError)>;

  static constexpr int kMaxStatementsPerSecond = 20;
  static constexpr int kItemTries = 3;

  // AJournalPath: the file of receipts and replies not yet written (the file of earlier
  // versions, recibos-pendentes.json beside it, is read once and moved over).
  // ARetry: pause after a failure; AUnknownRetry: when a receipt without its row is tried the
  // second and last time, unless a row is marked (Wake) before.
  TReceiptService(TIntegracaoRepository& ARepository, TConfigRepository& AConfig,
                  const QString& AJournalPath,
                  std::chrono::milliseconds ARetry = std::chrono::seconds(5),
                  std::chrono::milliseconds AUnknownRetry = std::chrono::minutes(1));
  // Stops the writer (a statement in hand finishes first); what it holds, and what came
  // after its last turn, stays in the journal, and one line says how many.
  ~TReceiptService();
  TReceiptService(const TReceiptService&) = delete;
  TReceiptService& operator=(const TReceiptService&) = delete;

  // Starts the writer: set OnLog before, and call it once the data source has been
  // connected (until then, arrivals wait in memory and go to the journal when it stops).
  // Once only; any thread.
  void Start();

  // Any thread; returns at once.
  void Receive(const TReceipt& Receipt);
  void ReceiveReply(const TIncomingMessage& Msg);
  // Runs a pass now (the database answered again, a row was marked).
  void Wake();
  // The file of items set aside, beside the journal.
  QString DeadLetterPath() const;
  // Waits until a pass has run over everything received before the call (at once before
  // Start).
  void WaitIdle();
  // Receipts and replies held, not yet written.
  size_t Pending();

  TLogEvent OnLog;
  // The receipt columns are not there: the migrations look whether their work is gone (the
  // table recreated) and put it back; true when they did.
  std::function<bool()> OnColumnsMissing;

 private:
  struct TItem {
    bool IsReply = false;
    TReceipt Receipt;
    TReply Reply;
    std::chrono::steady_clock::time_point Since;
    int Failures = 0;       // refusals of the item itself
    bool Missed = false;    // a receipt that found no row once: its next try is the last
    uint64_t MissedAt = 0;  // marks counted when it missed
    uint64_t Seq = 0;       // its entry in the journal; 0: none (held in memory only)
    bool HasMedia = false;  // the reply's media waits in the journal's file, not in memory
  };
  enum class TVerdict { Done, Keep, SourceDown, Refused };
  // What a pass knows of the data source it writes to.
  struct TTarget {
    QString Driver, Folder, Source;
    bool DropReceipts = false;  // rows deleted once sent
  };

  void Loop();
  TVerdict WriteOne(TItem& Item, TTarget& Target, QString& Error);
  TVerdict WriteReceipt(TItem& Item, TTarget& Target, QString& Error);
  TVerdict WriteReply(TItem& Item, TTarget& Target, QString& Error);
  // Whether receipts can land on Target: asked once per data source (a "no" again after a
  // minute); says once on the console why not.
  bool ReceiptsLand(TTarget& Target);
  bool ColumnsDue(const TTarget& Target) const;
  void WriteReplyFile(const TReply& R, const QString& Folder);
  void SetAside(const TItem& Item, const QString& Error);
  // The items held on disk (and those of the file of earlier versions, moved over once).
  std::vector<TItem> LoadJournal();
  // Puts an arrival on disk; its media leave memory.
  void Hold(TItem& Item);
  // The item left: written, given up or set aside.
  void Release(const TItem& Item);
  // Waits, before Statements more, until the second's budget has room; false when stopping.
  bool Spend(int Statements);
  void DoLog(const QString& Msg, bool IsError);

  TIntegracaoRepository& FRepository;
  TConfigRepository& FConfig;
  const QString FJournalPath;
  const std::chrono::milliseconds FRetry;
  const std::chrono::milliseconds FUnknownRetry;
  std::unique_ptr<TReceiptJournal> FJournal;  // writer thread only; null without a path
  std::vector<TItem> FLoaded;                 // held at the start, handed to the writer
  QString FLoadError;

  // Writer thread only.
  QString FColumnsSource;  // data source whose receipt columns were asked about
  bool FColumnsThere = false;
  std::chrono::steady_clock::time_point FColumnsAsked;
  QString FToldNoColumns;  // data source the console was told about
  std::deque<std::chrono::steady_clock::time_point> FRecent;  // statements of the last second

  std::mutex FLock;
  std::condition_variable FWake;
  std::condition_variable FIdle;
  std::deque<TItem> FIncoming;  // under FLock
  size_t FHeld = 0;             // under FLock: items the writer holds
  uint64_t FAsked = 0;          // under FLock: passes asked for
  uint64_t FDone = 0;           // under FLock: passes finished
  uint64_t FMarks = 0;          // under FLock: Wake calls (rows marked)
  bool FStop = false;
  bool FStarted = false;  // under FLock
  std::thread FThread;    // last
};
