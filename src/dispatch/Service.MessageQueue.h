#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "data/Model.AppConfig.h"
#include "data/Model.BankConfig.h"
#include "data/Model.InstanceConfig.h"
#include "data/Model.Message.h"
#include "data/Model.SendPolicy.h"
#include "data/Repository.Source.h"
#include "dispatch/DailyCount.h"
#include "dispatch/DispatchStats.h"

class TWhatsAppService;
class TIntegracaoRepository;
class TFileAttachmentService;
class TConfigRepository;
class TWaiter;
class TSendJournal;
class TMessageFolderSource;

// A log line: plain Portuguese text and an error flag, no time stamp.
using TLogEvent = std::function<void(const QString& Msg, bool IsError)>;

// Turns the periodic request into at most one running dispatch cycle, on a worker thread.
// The cycle sends from the integration table or from a drop folder of message files.
class TMessageQueueService {
 public:
  // Names the database that the integration repository works on (for the journal).
  using TSourceIdentity = std::function<QString()>;

  // AWaiter paces the sends; empty: a real waiter. AJournalPath is the file that remembers
  // messages handed over whose outcome is not yet recorded; empty: no journal. The day's
  // count of sends for a daily limit is kept beside it (envios-do-dia.txt).
  // ASourceIdentity names the database in journal lines; empty: the configured one.
  TMessageQueueService(TWhatsAppService& AWhatsApp, TIntegracaoRepository& ARepository,
                       TFileAttachmentService& AAttachment, TConfigRepository& AConfig,
                       std::shared_ptr<TWaiter> AWaiter = nullptr,
                       const QString& AJournalPath = QString(),
                       TSourceIdentity ASourceIdentity = nullptr);

  // The name of a data source in journal lines: driver, server, port and database.
  static QString SourceIdentityOf(const TBankConfig& Bank);
  // Stops a running cycle at its next pause and waits for it (Shutdown).
  ~TMessageQueueService();

  TMessageQueueService(const TMessageQueueService&) = delete;
  TMessageQueueService& operator=(const TMessageQueueService&) = delete;

  // Starts a cycle on a worker unless one runs; returns at once. A dropped request logs nothing.
  void ProcessQueue();
  // Runs one cycle on the calling thread, unless one runs already (then false).
  bool ProcessQueueHere();
  bool IsProcessing() const { return FIsProcessing.load(); }
  // Blocks until no cycle runs.
  void WaitForCycle();
  // Cuts the current pause short, lets the message in hand be recorded, waits for the
  // cycle to end, and refuses every later cycle.
  void Shutdown();

  // Counters and progress of the dispatch, read by the operator's tools.
  TDispatchStats& Stats() { return FStats; }

  TLogEvent OnLog;
  // A row was marked with its WhatsApp id (receipts that came before the mark can land now).
  std::function<void()> OnRowMarked;
  // The table refused the pending query for itself (not a source that did not answer), or
  // its file was replaced; true when something was put back and the batch may go again.
  std::function<bool()> OnTableDoubt;

 private:
  // ---- one batch: the rows of a source, each through the same named steps ----
  // Each step says go on, skip the row for now, or stop the batch.
  enum class TStep { Go, Skip, Stop };
  // The batch in hand: its source and what that source can do, who claims its rows, and the
  // row whose temporary failure waits for the next row's verdict.
  struct TBatch {
    TBatch(const TAppConfig& AApp, const TInstanceConfig& AInst, TMessageSource::TCan ACan)
        : App(AApp), Inst(AInst), Can(ACan) {}
    const TAppConfig& App;
    const TInstanceConfig& Inst;
    TMessageSource::TCan Can;
    TMessageFolderSource* Folder = nullptr;  // the drop folder's batch
    QString LostLine;                        // what a session lost during the batch logs
    bool Shared = false;
    bool Guarded = false;  // without a name, on a table with the sharing columns
    TInstancia Eu;
    TCleanMode Mode = cmManterHistorico;
    std::optional<TMessageModel> Suspect;
    QString SuspectWhy;
    bool FileUnavailable = false;  // the previous file met WhatsApp unavailable
  };
  // The one loop of both batches: gate, read, policy, claim, pause, count, send and record.
  void RunRows(TBatch& B, std::vector<TMessageModel>& Rows);
  // Shutdown, the session, the daily limit (Daily: the batch counts its sends) and the
  // send window, with Left rows to go. LostLine: what a lost session logs.
  TStep Gate(int64_t Left, const TInstanceConfig& Inst, bool Daily, const QString& LostLine);
  bool SessionLost(const QString& LostLine);
  // A message file is read when its turn comes; a row is read already.
  TStep ReadFile(TBatch& B, TMessageModel& Row);
  TStep Policy(TBatch& B, const TMessageModel& Row);
  TStep Claim(TBatch& B, const TMessageModel& Row);
  TStep PauseBefore(TBatch& B, const TMessageModel& Row);
  TStep CountAttempt(TBatch& B, const TMessageModel& Row);
  TStep SendAndRecord(TBatch& B, const TMessageModel& Row);
  TStep SendRowAndRecord(TBatch& B, const TMessageModel& Row);
  TStep SendFileAndRecord(TBatch& B, const TMessageModel& Row);
  // Hands a message to WhatsApp; FilePath empty: text alone.
  bool SendTo(const QString& Address, const QString& Text, const QString& FilePath,
              QString* IdWhatsApp);
  void Release(TBatch& B, int Id);
  // Gives back the attempt of a row that never reached WhatsApp.
  void GiveBack(TBatch& B, int Id);
  // The next row went out: the suspect's failure was its own.
  void RowsOwnFailure(TBatch& B);
  // A message file that went out: deleted, or journaled when it cannot be.
  void RecordFile(TMessageFolderSource& Folder, int ID);

  bool TryStart();
  void Finish();
  void RunCycle();
  void ProcessDatabaseQueue(const TAppConfig& App, const TBankConfig& Bank,
                            const TInstanceConfig& Inst);
  // Own rows left handed over by an earlier run go back to the queue unless the journal
  // has them; other instances' rows past IncertoSegundos go to the operator. False when the
  // database failed.
  bool RecoverShared(const TInstanceConfig& Inst);
  // Notes in the table that this instance runs (see TIntegracaoRepository::Anunciar).
  void Anunciar(const TInstancia& Eu);
  // An instance without a name found others sending from its table; says so once.
  void RefuseUnnamed(const QStringList& Others);
  // The daily limit is reached; says so once a day.
  bool LimitReached(const TInstanceConfig& Inst);
  // The send window of FPolicy is closed now: Pendentes wait, no attempt counted. Says so
  // once when it closes and once when it opens again.
  bool JanelaFechada(int64_t Pendentes);
  // The dispatch clock's now.
  QDateTime Agora() const;
  // The same on the wall clock of the policy's zone, to the second.
  qint64 AgoraNoFuso();
  // What the sending policy says of a row before it is claimed: send it, leave it for a
  // later cycle (no attempt), or fail it with its reason. CountsSent: the source keeps its
  // sent rows, which the per-number limits and the duplicate guard count.
  struct TVeredito {
    enum TAcao { vaEnviar, vaAguardar, vaFalhar, vaParar };
    TAcao Acao = vaEnviar;
    QString Motivo;               // for MOTIVO
    QString Linha;                // for the console
    bool ContaTentativa = false;  // an attempt (the producer may fix it), else marked as error
  };
  TVeredito Politica(const TMessageModel& Row, bool CountsSent);
  // The row equals one sent to its number in the last DuplicadaMinutos: that row's ID, else 0.
  int Duplicada(const TMessageModel& Row);
  // Its number had its MaxPorDestinoHora / MaxPorDestinoDia sends already.
  bool Retida(const TMessageModel& Row);
  void Recusar(const TMessageModel& Row, const TAppConfig& App, const TVeredito& V);
  // MOTIVO of a row; a failure to write it is only a warning.
  void GravarMotivo(int ID, const QString& Motivo);
  // A refusal no attempt changes: the row is marked as an error now.
  void MarkForGood(const TMessageModel& Row);
  static QString MotivoDaRecusa(const QString& Mensagem);
  // IdWhatsApp receives the id WhatsApp gave the message handed over; Falha why it was not,
  // when the send was refused without an exception.
  bool ProcessMessage(const TMessageModel& Row, const TAppConfig& App, QString& IdWhatsApp,
                      QString& Falha);
  void ProcessIniFolder(const TAppConfig& App, const TBankConfig& Bank,
                        const TInstanceConfig& Inst);
  void RecordOutcome(const TMessageModel& Row, const TAppConfig& App, TCleanMode Mode,
                     const QString& IdWhatsApp);
  // Raises the row's own error for an attachment above [WhatsApp] AnexoMaxMB.
  void CheckAttachmentSize(qint64 Bytes, const QString& Name);
  void MaximumTest(const TMessageModel& Row, const TAppConfig& App);
  void ReplayJournal();
  bool Pause(const TAppConfig& App, const TInstanceConfig& Inst);
  void DoLog(const QString& Msg, bool IsError);

  TDispatchStats FStats;
  std::atomic<bool> FIsProcessing{false};
  std::mutex FLock;
  TWhatsAppService& FWhatsApp;
  TIntegracaoRepository& FRepository;
  TFileAttachmentService& FAttachment;
  TConfigRepository& FConfigRepo;
  std::shared_ptr<TWaiter> FWaiter;
  std::unique_ptr<TSendJournal> FJournal;
  TSourceIdentity FSourceIdentity;
  QString FSource;       // data source of the batch in hand, for the journal
  bool FShared = false;  // the batch in hand is shared with other instances
  TDailyCount FDaily;
  QDate FLimitAnnounced;          // the day the daily limit was announced
  TSendPolicy FPolicy;            // read at the start of each cycle
  bool FJanelaAnunciada = false;  // the closed window was told and has not opened since
  QTimeZone FFuso;                // FPolicy's zone
  std::chrono::system_clock::time_point FParedeEm;  // AgoraNoFuso's last second, its zone,
  QTimeZone FParedeFuso;                            // and its answer
  qint64 FParede = 0;
  bool FAvisoApagar = false;      // told that CleanMode=1 leaves nothing to count
  QSet<QString> FRetidosNoCiclo;  // numbers at their limit in the cycle in hand
  QSet<QString> FRetidosDitos;    // numbers whose limit was told and that got nothing since
  bool FTableDoubt = false;       // this cycle's pending query was refused by the table
  bool FDoubtAsked = false;       // OnTableDoubt asked since the pending query last worked
  bool FRefusedUnnamed = false;   // the refusal above was told and still holds
  std::atomic<bool> FShutdown{false};
  std::thread FWorker;
  std::mutex FWorkerLock;  // guards FWorker
};
