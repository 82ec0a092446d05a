#pragma once

#include <QString>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "data/Model.Receipt.h"

class TIniFile;
class TIntegracaoRepository;
class TConfigRepository;
struct TIncomingMessage;

// [Respostas] of Config.ini: whether incoming messages are stored, and up to which size
// their media comes with them.
struct TRepliesSettings {
  bool Guardar = false;                    // Guardar=1
  qint64 MidiaMaxBytes = 5 * 1024 * 1024;  // MidiaMaxKB
};
TRepliesSettings LoadRepliesSettings(const TIniFile& Ini);

// Writes receipts and replies where the batch writes, on a thread of its own, so that the
// component's events never wait for the database and a burst of receipts does not hold up
// sending (each write is one statement; the batch's statements pass in between).
// What the database cannot take now (server down) is kept in a file and written when it
// answers, after a restart too. A receipt whose row is not marked yet (the receipt came
// before the mark) is tried again for a while.
class TReceiptService {
 public:
  using TLogEvent = std::function<void(const QString& Msg, bool IsError)>;

  // AJournalPath: the file of receipts and replies not yet written; AConfigIni: Config.ini.
  TReceiptService(TIntegracaoRepository& ARepository, TConfigRepository& AConfig,
                  const QString& AJournalPath, const QString& AConfigIni,
                  std::chrono::milliseconds ARetry = std::chrono::seconds(5),
                  std::chrono::milliseconds AUnknownFor = std::chrono::minutes(10));
  // Writes what it holds into the journal and stops.
  ~TReceiptService();
  TReceiptService(const TReceiptService&) = delete;
  TReceiptService& operator=(const TReceiptService&) = delete;

  // Any thread; returns at once.
  void Receive(const TRecibo& Recibo);
  void ReceiveReply(const TIncomingMessage& Msg);
  // Runs a pass now (the database answered again, a row was marked).
  void Wake();
  // Waits until a pass has run over everything received before the call.
  void WaitIdle();
  // Receipts and replies held, not yet written.
  size_t Pending();

  TLogEvent OnLog;

 private:
  struct TItem {
    bool IsReply = false;
    TRecibo Recibo;
    TResposta Resposta;
    std::chrono::steady_clock::time_point Since;
  };

  void Loop();
  // False when the data source did not answer (the rest waits for the next pass).
  bool WriteOne(TItem& Item, const QString& Driver, const QString& Folder, bool& Done);
  void WriteReplyFile(const TResposta& R, const QString& Folder);
  void SaveJournal(const std::vector<TItem>& Items);
  std::vector<TItem> LoadJournal();
  void DoLog(const QString& Msg, bool IsError);

  TIntegracaoRepository& FRepository;
  TConfigRepository& FConfig;
  const QString FJournalPath;
  const QString FConfigIni;
  const std::chrono::milliseconds FRetry;
  const std::chrono::milliseconds FUnknownFor;

  std::mutex FLock;
  std::condition_variable FWake;
  std::condition_variable FIdle;
  std::deque<TItem> FIncoming;  // under FLock
  size_t FHeld = 0;             // under FLock: items the writer holds
  uint64_t FAsked = 0;          // under FLock: passes asked for
  uint64_t FDone = 0;           // under FLock: passes finished
  bool FStop = false;
  std::thread FThread;  // last
};
