/*
 * Runs dispatch cycles so that at most one is in progress. TryStart and Finish set and clear
 * FIsProcessing under FLock, and TryStart refuses once Shutdown has set FShutdown. ProcessQueue
 * runs the cycle on the single FWorker thread, and ProcessQueueHere runs it on the caller's
 * thread. Both go through RunCycle, which rereads the settings and send policy each cycle and
 * hands over to the folder batch or the database batch. Shutdown stops the waiter so that a pause
 * ends early, then joins the worker.
 */
#include "Service.MessageQueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <functional>
#include <optional>

#include "Service.MessageQueue.Steps.h"
#include "data/Errors.h"
#include "data/Repository.Config.h"
#include "data/Repository.Dialect.h"
#include "data/Repository.Integracao.h"
#include "dispatch/SendJournal.h"
#include "dispatch/SendWindow.h"
#include "dispatch/Service.FileAttachment.h"
#include "dispatch/Waiter.h"
#include "whatsapp/Service.WhatsApp.h"

using namespace queuesteps;

// FWaiter falls back to a TConditionWaiter when none is given. The daily count file sits in the
// journal's folder, so without a journal path FDaily gets an empty path and FJournal stays null.
TMessageQueueService::TMessageQueueService(
    TWhatsAppService& AWhatsApp, TIntegracaoRepository& ARepository,
    TFileAttachmentService& AAttachment, TConfigRepository& AConfig,
    std::shared_ptr<TWaiter> AWaiter, const QString& AJournalPath, TSourceIdentity ASourceIdentity)
    : FWhatsApp(AWhatsApp),
      FRepository(ARepository),
      FAttachment(AAttachment),
      FConfigRepo(AConfig),
      FWaiter(AWaiter ? std::move(AWaiter) : std::make_shared<TConditionWaiter>()),
      FSourceIdentity(std::move(ASourceIdentity)),
      FDaily(AJournalPath.isEmpty()
                 ? QString()
                 : QFileInfo(AJournalPath).dir().filePath(QStringLiteral("envios-do-dia.txt"))) {
  if (!AJournalPath.isEmpty()) FJournal = std::make_unique<TSendJournal>(AJournalPath);
}

TMessageQueueService::~TMessageQueueService() { Shutdown(); }

// Example: driver "abc", server "host", port 5432 and database "db" give "ABC|host|5432|db". Only
// the driver is upper-cased, so the other parts compare as written.
QString TMessageQueueService::SourceIdentityOf(const TBankConfig& Bank) {
  return UpperAscii(Bank.DriverID) + QLatin1Char('|') + Bank.Server + QLatin1Char('|') +
         QString::number(Bank.Port) + QLatin1Char('|') + Bank.Database;
}

void TMessageQueueService::DoLog(const QString& Msg, bool IsError) {
  if (OnLog) OnLog(Msg, IsError);
}

// The check and the set happen under one lock, so of two simultaneous callers only one gets true.
// After Shutdown every call returns false.
bool TMessageQueueService::TryStart() {
  std::lock_guard<std::mutex> guard(FLock);
  if (FIsProcessing || FShutdown) return false;
  FIsProcessing = true;
  return true;
}

void TMessageQueueService::Finish() {
  std::lock_guard<std::mutex> guard(FLock);
  FIsProcessing = false;
}

void TMessageQueueService::ProcessQueue() {
  if (!TryStart()) return;
  // FWorkerLock serialises this join and the reassignment of FWorker with WaitForCycle.
  // Move-assigning to a std::thread that is still joinable would call std::terminate.
  std::lock_guard<std::mutex> guard(FWorkerLock);
  // The previous cycle has cleared its mark; its thread is at most finishing its return.
  if (FWorker.joinable()) FWorker.join();
  try {
    FWorker = std::thread([this] {
      try {
        RunCycle();
      } catch (...) {
        // A log subscriber that raises must not take the process down with the worker.
      }
      Finish();
    });
  } catch (const std::exception& e) {
    // Reached when the thread cannot be created. Without Finish the mark would stay set and every
    // later request would be dropped.
    Finish();
    DoLog(QStringLiteral("Erro no processamento da fila: ") + MessageOf(e), true);
  }
}

bool TMessageQueueService::ProcessQueueHere() {
  if (!TryStart()) return false;
  try {
    // RunCycle catches its own errors. Whatever still escapes, such as a throw from a log
    // subscriber, clears the mark before it reaches the caller.
    RunCycle();
  } catch (...) {
    Finish();
    throw;
  }
  Finish();
  return true;
}

void TMessageQueueService::WaitForCycle() {
  std::lock_guard<std::mutex> guard(FWorkerLock);
  if (FWorker.joinable()) FWorker.join();
}

void TMessageQueueService::Shutdown() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FShutdown = true;
  }
  FWaiter->Stop();
  WaitForCycle();
}

void TMessageQueueService::RunCycle() {
  // The guard's destructor calls CycleEnd on every way out, including the early return when
  // WhatsApp is not authenticated and the caught exceptions below.
  FStats.CycleBegin();
  struct TCycleEnd {
    TDispatchStats& Stats;
    ~TCycleEnd() { Stats.CycleEnd(); }
  } cycleEnd{FStats};
  try {
    if (!FWhatsApp.IsAuthenticated()) {
      DoLog(QStringLiteral("WhatsApp não autenticado. Aguardando conexão..."), false);
      return;
    }
    const TSettings Settings = FConfigRepo.LoadSettings();
    const TAppConfig App = Settings.App;
    const TBankConfig Bank = Settings.Bank;
    const TInstanceConfig Inst = Settings.Instance;
    FPolicy = Settings.Policy;
    FFuso = FPolicy.Fuso();
    FRetidosNoCiclo.clear();
    const TJanela janela = AvaliarJanela(FPolicy, Agora());
    FStats.Janela(FPolicy.TemJanela(), janela.Aberta, janela.Abre);
    if (IsMessageFolderKind(Bank.DriverID))
      ProcessIniFolder(App, Bank, Inst);
    else {
      FTableDoubt = false;
      ProcessDatabaseQueue(App, Bank, Inst);
      // The table refused what its columns should take: once per stretch of such cycles, the
      // migrations look whether their work is gone (the table recreated) and put it back.
      if (FTableDoubt && !FDoubtAsked && OnTableDoubt) {
        FDoubtAsked = true;
        // The batch runs a second time only when the handler reports that something was put back.
        // FDoubtAsked limits this to one ask.
        if (OnTableDoubt()) ProcessDatabaseQueue(App, Bank, Inst);
      }
    }
  } catch (const std::exception& e) {
    DoLog(QStringLiteral("Erro no processamento da fila: ") + MessageOf(e), true);
  } catch (...) {
    DoLog(QStringLiteral("Erro no processamento da fila: erro desconhecido"), true);
  }
}

bool TMessageQueueService::Pause(const TAppConfig& App, const TInstanceConfig& Inst) {
  // A fixed PausaMs above zero wins over the random delay. Example: DelayAleatorio returning 7
  // gives 7000 ms. Returning 0 skips the wait, but a stopped waiter still yields false so the
  // batch can end.
  int64_t ms = Inst.PausaMs;
  if (ms > 0) {
    DoLog(QStringLiteral("Aguardando %1 ms (pausa fixa de teste)...").arg(ms), false);
  } else {
    const int32_t seconds = App.DelayAleatorio();
    ms = int64_t(seconds) * 1000;
    if (ms <= 0) return !FWaiter->Stopped();
    DoLog(QStringLiteral("Aguardando %1s (anti-ban)...").arg(seconds), false);
  }
  FStats.PauseBegin();
  const bool go = FWaiter->Wait(std::chrono::milliseconds(ms));
  FStats.Progress();
  return go;
}


void TMessageQueueService::CheckAttachmentSize(qint64 Bytes, const QString& Name) {
  const qint64 limit = FConfigRepo.LoadAnexoMaxBytes();
  if (Bytes <= limit) return;
  // Example: with a limit of 16777216 bytes, a 20971520-byte file logs "20.0 MB" against "16 MB".
  // The limit is divided as an integer, so a 16.5 MB limit shows as 16.
  constexpr double kMB = 1024.0 * 1024.0;
  throw EKpError(QStringLiteral("Anexo \"%1\" grande demais para o WhatsApp: %2 MB, o limite é "
                                "%3 MB ([WhatsApp] AnexoMaxMB no Config.ini).")
                     .arg(Name)
                     .arg(double(Bytes) / kMB, 0, 'f', 1)
                     .arg(limit / (1024 * 1024)));
}
