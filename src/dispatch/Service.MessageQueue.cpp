#include "Service.MessageQueue.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <functional>
#include <optional>

#include "data/Errors.h"
#include "data/Repository.Config.h"
#include "data/Repository.Dialect.h"
#include "data/Repository.Integracao.h"
#include "dispatch/MessageFile.h"
#include "dispatch/SendJournal.h"
#include "dispatch/SendWindow.h"
#include "dispatch/Service.FileAttachment.h"
#include "dispatch/Waiter.h"
#include "platform/Platform.File.h"
#include "whatsapp/Service.WhatsApp.h"

namespace {

constexpr std::chrono::milliseconds kWaitBeforeCleanup{3000};
// A producer may open, append and close a message file several times; a file changed this
// recently may not be whole yet.
constexpr std::chrono::seconds kMessageFileSettle{2};

QString MessageOf(const std::exception& e) { return ExceptionMessage(e); }

QString IdLine(int ID, const QString& rest) { return QStringLiteral("[ID %1] ").arg(ID) + rest; }

bool IsKnownCleanMode(TCleanMode m) {
  return m == cmManterHistorico || m == cmApagarImediato || m == cmApagarAposXDias;
}

// Journal name of a message file that went out but could not be deleted: its path and its
// message, so that a new message written under the same name is not taken for it.
QString IniJournalSource(const QString& path, const TMessageFile& m) {
  const QByteArray message = (m.Destino + QChar(0) + m.Texto + QChar(0) + m.Arquivo).toUtf8();
  return QStringLiteral("INI|%1|%2")
      .arg(path, QString::fromLatin1(
                     QCryptographicHash::hash(message, QCryptographicHash::Sha256).toHex()));
}

}  // namespace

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

QString TMessageQueueService::SourceIdentityOf(const TBankConfig& Bank) {
  return UpperAscii(Bank.DriverID) + QLatin1Char('|') + Bank.Server + QLatin1Char('|') +
         QString::number(Bank.Port) + QLatin1Char('|') + Bank.Database;
}

void TMessageQueueService::DoLog(const QString& Msg, bool IsError) {
  if (OnLog) OnLog(Msg, IsError);
}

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
    Finish();
    DoLog(QStringLiteral("Erro no processamento da fila: ") + MessageOf(e), true);
  }
}

bool TMessageQueueService::ProcessQueueHere() {
  if (!TryStart()) return false;
  try {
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
    const TAppConfig App = FConfigRepo.LoadAppConfig();
    const TBankConfig Bank = FConfigRepo.LoadBankConfig();
    const TInstanceConfig Inst = FConfigRepo.LoadInstanceConfig();
    FPolicy = FConfigRepo.LoadSendPolicy();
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

// ---- database batch ----

void TMessageQueueService::ProcessDatabaseQueue(const TAppConfig& App, const TBankConfig& Bank,
                                                const TInstanceConfig& Inst) {
  FSource = FSourceIdentity ? FSourceIdentity() : SourceIdentityOf(Bank);
  // Messages sent by an earlier cycle whose row could not be updated are recorded first.
  if (FJournal) ReplayJournal();
  const bool shared = Inst.Compartilhado();
  FShared = shared;
  TInstancia eu;
  if (shared) {
    eu = {Inst.Nome, SomenteDigitos(FWhatsApp.ConnectedNumber()), Inst.ReservaSegundos};
    Anunciar(eu);
    if (!RecoverShared(Inst)) return;
  }

  if (App.CleanMode == cmApagarAposXDias) {
    try {
      FRepository.LimparAntigos(App.CleanDays);
    } catch (const std::exception& e) {
      DoLog(QStringLiteral("Aviso: falha ao limpar registros antigos — ") + MessageOf(e), true);
    }
  }

  std::vector<TMessageModel> rows;
  try {
    rows = shared ? FRepository.GetPendentes(App.MaxRetries, eu)
                  : FRepository.GetPendentes(App.MaxRetries);
  } catch (const std::exception& e) {
    FStats.SourceFailed(MessageOf(e));
    FTableDoubt = !IsSourceUnavailable(e);
    DoLog(QStringLiteral("Erro ao consultar mensagens pendentes: ") + MessageOf(e), true);
    return;
  }
  FDoubtAsked = false;
  FStats.Progress();
  // A journaled row was already sent: it waits for its record, never for a second send.
  if (FJournal && !rows.empty()) {
    const std::vector<TSendJournal::TEntry> sent = FJournal->Entries();
    std::erase_if(rows, [&](const TMessageModel& r) {
      for (const auto& e : sent)
        if (e.ID == r.ID && e.Source == FSource) return true;
      return false;
    });
  }
  FStats.SourceAnswered(int64_t(rows.size()));
  if (rows.empty() || LimitReached(Inst) || JanelaFechada(int64_t(rows.size()))) return;

  // Without a name, on a table with the sharing columns: each row is taken only while no
  // instance holds it, and the instance stops once it finds others at work there. Asked
  // only with rows in hand, so that an idle cycle costs what it did.
  bool guarded = false;
  if (!shared) {
    QStringList others;
    try {
      others = FRepository.OutrasInstancias(Inst.IncertoSegundos, guarded);
    } catch (const std::exception& e) {
      FStats.SourceFailed(MessageOf(e));
      DoLog(QStringLiteral("Erro ao consultar mensagens pendentes: ") + MessageOf(e), true);
      return;
    }
    if (!others.isEmpty()) return RefuseUnnamed(others);
    FRefusedUnnamed = false;
    if (guarded && !RecoverShared(Inst)) return;
  }

  TCleanMode mode = App.CleanMode;
  if (!IsKnownCleanMode(mode)) {
    // Left as it is, the row would stay pending and go out again with every cycle.
    DoLog(QStringLiteral("CleanMode %1 desconhecido em Config.ini: as mensagens enviadas serão "
                         "marcadas como processadas (manter histórico).")
              .arg(int(mode)),
          true);
    mode = cmManterHistorico;
  }

  const bool contaEnviadas =
      FPolicy.DuplicadaMinutos > 0 || FPolicy.MaxPorDestinoHora > 0 || FPolicy.MaxPorDestinoDia > 0;
  if (contaEnviadas && mode == cmApagarImediato && !FAvisoApagar) {
    FAvisoApagar = true;
    DoLog(QStringLiteral("MaxPorDestinoHora, MaxPorDestinoDia e DuplicadaMinutos contam as "
                         "mensagens enviadas que ficam na tabela; com CleanMode=1 (apagar após o "
                         "envio) elas não ficam e esses limites não valem."),
          true);
  }
  DoLog(QStringLiteral("%1 mensagem(ns) pendente(s).").arg(rows.size()), false);

  const auto sessionLost = [this] {
    if (FWhatsApp.IsAuthenticated()) return false;
    DoLog(QStringLiteral("WhatsApp desconectado durante processamento."), true);
    return true;
  };
  const auto releaseId = [&](int Id) {
    if (!shared && !guarded) return;
    try {
      FRepository.Liberar(Id, eu.Nome);
    } catch (const std::exception& e) {
      // The claim runs out by itself after its lease.
      DoLog(IdLine(Id, QStringLiteral("Não foi possível liberar a reserva: ") + MessageOf(e)),
            true);
    }
  };
  const auto giveBack = [&](int Id) {
    try {
      FRepository.DevolverTentativa(Id);
    } catch (const std::exception& ex) {
      DoLog(IdLine(Id, QStringLiteral("Não foi possível devolver a tentativa: ") + MessageOf(ex)),
            true);
    }
    releaseId(Id);
  };
  // A row whose send met a temporary failure (WhatsApp could not look its number up, or did
  // not answer) waits for the next row's verdict: if WhatsApp answers that one, the failure
  // was this row's own and counts; if the next meets it too, WhatsApp itself is the trouble.
  std::optional<TMessageModel> suspect;
  QString suspectWhy;
  struct TSuspectGuard {
    std::function<void()> Done;
    ~TSuspectGuard() { Done(); }
  } suspectGuard{[&] {
    // The batch ends before a verdict: the attempt is given back, as for an outage.
    if (suspect) giveBack(suspect->ID);
  }};
  const auto rowsOwnFailure = [&] {
    if (!suspect) return;
    const TMessageModel s = *suspect;
    suspect.reset();
    FStats.Failed();
    DoLog(IdLine(s.ID, QStringLiteral("A falha é só desta mensagem: o WhatsApp atendeu a "
                                      "seguinte. Tentativa contada.")),
          true);
    GravarMotivo(s.ID, suspectWhy);
    MaximumTest(s, App);
    releaseId(s.ID);
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const TMessageModel& row = rows[i];
    FStats.Progress();
    if (FShutdown) return;
    if (sessionLost()) return;
    if (LimitReached(Inst)) return;
    if (JanelaFechada(int64_t(rows.size() - i))) return;
    const TVeredito veredito = Politica(row);
    if (veredito.Acao == TVeredito::vaAguardar) continue;
    if (veredito.Acao == TVeredito::vaParar) return;
    if (veredito.Acao == TVeredito::vaFalhar) {
      Recusar(row, App, veredito);
      continue;
    }
    // Claimed before the pause: the row is this instance's while it waits, and the others
    // move on to the next one.
    if (shared) {
      Anunciar(eu);
      try {
        if (!FRepository.Reservar(row.ID, App.MaxRetries, eu)) continue;  // another has it
      } catch (const std::exception& e) {
        FStats.SourceFailed(MessageOf(e));
        DoLog(IdLine(row.ID, QStringLiteral("Não foi possível reservar a mensagem para esta "
                                            "instância: %1. Envio interrompido até o banco "
                                            "responder.")
                                 .arg(MessageOf(e))),
              true);
        return;
      }
    }
    const auto release = [&] { releaseId(row.ID); };
    if (!Pause(App, Inst) || sessionLost()) {
      // Shutting down, or a session lost in the pause (which would refuse the send and
      // count an attempt never tried).
      release();
      return;
    }

    // Without a recorded attempt a row that keeps failing would be sent forever.
    try {
      // A named instance starting meanwhile adds the sharing columns before it claims a row.
      if (!shared && !guarded) guarded = FRepository.TemColunasInstancia();
      if (guarded) {
        if (!FRepository.IniciarEnvio(row.ID, QString())) {
          bool columns = false;
          RefuseUnnamed(FRepository.OutrasInstancias(Inst.IncertoSegundos, columns));
          return;
        }
      } else if (!shared) {
        FRepository.IncrementarTentativas(row.ID);
      } else if (!FRepository.IniciarEnvio(row.ID, eu.Nome)) {
        DoLog(IdLine(row.ID, QStringLiteral("A reserva expirou e outra instância assumiu a "
                                            "mensagem; ela não é enviada por esta.")),
              false);
        continue;
      }
    } catch (const std::exception& e) {
      FStats.SourceFailed(MessageOf(e));
      DoLog(IdLine(row.ID, QStringLiteral("Não foi possível registrar a tentativa: %1. "
                                          "Envio interrompido até o banco responder.")
                               .arg(MessageOf(e))),
            true);
      return;
    }

    bool handedOver = false;
    QString idWhatsApp, falha;
    try {
      handedOver = ProcessMessage(row, App, idWhatsApp, falha);
    } catch (const EWhatsAppUnavailable& e) {
      // Nothing left. The next row tells whether WhatsApp or this row is the trouble.
      DoLog(IdLine(row.ID, MessageOf(e)), true);
      if (!suspect && !sessionLost()) {
        suspect = row;
        suspectWhy = MessageOf(e);
        continue;
      }
      // Two in a row, or the session is gone: both go again later, their attempts given back.
      giveBack(row.ID);
      DoLog(QStringLiteral("WhatsApp indisponível: envio interrompido até o próximo ciclo."), true);
      return;
    } catch (const EWhatsAppRefused& e) {
      rowsOwnFailure();
      FStats.Failed();
      DoLog(IdLine(row.ID, QStringLiteral("Erro ao enviar: ") + MessageOf(e)), true);
      GravarMotivo(row.ID, MotivoDaRecusa(MessageOf(e)));
      if (dynamic_cast<const EWhatsAppRefusedForGood*>(&e))
        MarkForGood(row);
      else
        MaximumTest(row, App);
      release();
      continue;
    } catch (const std::exception& e) {
      FStats.Failed();
      DoLog(IdLine(row.ID, QStringLiteral("Erro ao enviar: ") + MessageOf(e)), true);
      GravarMotivo(row.ID, MessageOf(e));
      MaximumTest(row, App);
      release();
      continue;
    }
    FStats.Progress();
    if (handedOver) {
      rowsOwnFailure();
      if (Inst.LimiteDiario > 0) {
        try {
          FDaily.Add();
        } catch (const std::exception& e) {
          DoLog(QStringLiteral("Aviso: contagem diária não gravada: ") + MessageOf(e), true);
        }
      }
      RecordOutcome(row, App, mode, idWhatsApp);
    } else {
      GravarMotivo(row.ID, falha);
      MaximumTest(row, App);
      release();
    }
  }
}

bool TMessageQueueService::RecoverShared(const TInstanceConfig& Inst) {
  try {
    const std::vector<TSendJournal::TEntry> sent =
        FJournal ? FJournal->Entries() : std::vector<TSendJournal::TEntry>{};
    for (const int id : FRepository.EnviosInterrompidos(Inst.Nome)) {
      // Sent, its record still owed: the journal replay records it.
      if (std::any_of(sent.begin(), sent.end(), [&](const TSendJournal::TEntry& e) {
            return e.ID == id && e.Source == FSource;
          }))
        continue;
      // Not in the journal: this instance stopped before WhatsApp confirmed the send, as a
      // single instance stopped then; the row goes again with its attempt counted.
      FRepository.Liberar(id, Inst.Nome);
      DoLog(IdLine(id, QStringLiteral("Envio interrompido antes da confirmação do WhatsApp; a "
                                      "mensagem volta para a fila.")),
            true);
    }
    // Without a name it has no claims to judge other instances by.
    if (!Inst.Compartilhado()) return true;
    for (const auto& [id, owner] : FRepository.MarcarIncertos(Inst.Nome, Inst.IncertoSegundos))
      DoLog(IdLine(id, QStringLiteral("A instância \"%1\" parou durante o envio e não voltou em "
                                      "%2 s: não se sabe se a mensagem saiu. Marcada com STATUS "
                                      "3 para o operador verificar; não será reenviada.")
                           .arg(owner)
                           .arg(Inst.IncertoSegundos)),
            true);
  } catch (const std::exception& e) {
    FStats.SourceFailed(MessageOf(e));
    FTableDoubt = !IsSourceUnavailable(e);
    DoLog(QStringLiteral("Erro ao consultar mensagens pendentes: ") + MessageOf(e), true);
    return false;
  }
  return true;
}

void TMessageQueueService::Anunciar(const TInstancia& Eu) {
  try {
    FRepository.Anunciar(Eu);
  } catch (const std::exception&) {
    // Sending does not depend on it: unnoted, this instance's routed rows are reported as
    // waiting for nobody, which tells the operator.
  }
}

void TMessageQueueService::RefuseUnnamed(const QStringList& Others) {
  if (FRefusedUnnamed) return;
  FRefusedUnnamed = true;
  DoLog(QStringLiteral("Outras instâncias enviam desta tabela INTEGRACAO (%1) e esta não tem "
                       "nome: para não repetir mensagens, ela não envia nada. Dê um nome a esta "
                       "instância em [Instancia] Nome no Config.ini.")
            .arg(Others.isEmpty() ? QStringLiteral("uma delas reservou a próxima mensagem")
                                  : Others.join(QStringLiteral(", "))),
        true);
}

bool TMessageQueueService::LimitReached(const TInstanceConfig& Inst) {
  if (Inst.LimiteDiario <= 0) return false;
  const QDate hoje = QDate::currentDate();
  if (FDaily.Today(hoje) < Inst.LimiteDiario) return false;
  if (FLimitAnnounced != hoje) {
    FLimitAnnounced = hoje;
    DoLog(QStringLiteral("Limite diário de %1 mensagem(ns) atingido%2; %3 até amanhã.")
              .arg(Inst.LimiteDiario)
              .arg(Inst.Compartilhado() ? QStringLiteral(" pela instância \"%1\"").arg(Inst.Nome)
                                        : QString())
              .arg(Inst.Compartilhado() ? QStringLiteral("as próximas mensagens ficam para as "
                                                         "outras instâncias")
                                        : QStringLiteral("as próximas mensagens aguardam")),
          false);
  }
  return true;
}

bool TMessageQueueService::ProcessMessage(const TMessageModel& Row, const TAppConfig& App,
                                          QString& IdWhatsApp, QString& Falha) {
  QString staged;
  // Runs on every way out: the staged file stays 3 s for the component to read it.
  auto finish = [&] {
    if (staged.isEmpty()) return;
    FWaiter->Wait(kWaitBeforeCleanup);
    FAttachment.CleanupFile(staged);
  };
  try {
    // Without a digit the address would be "55@c.us" or "@c.us": nobody's number.
    if (SomenteDigitos(Row.Destino).isEmpty())
      throw EKpError(QStringLiteral("DESTINO sem número de telefone: \"%1\"").arg(Row.Destino));
    const QString destino = Row.DestinoFormatado(App.Add55);
    // The attachment is read only now, so that only the row in hand holds its bytes.
    const QByteArray blob = Row.AnexoNaTabela && Row.ArquivoBlob.isEmpty()
                                ? FRepository.GetArquivo(Row.ID)
                                : Row.ArquivoBlob;
    bool sent;
    if (!Row.NomeArquivo.isEmpty() && !blob.isEmpty()) {
      CheckAttachmentSize(blob.size(), Row.NomeArquivo);
      staged = FAttachment.ExtractToTemp(blob, Row.NomeArquivo);
      if (staged.isEmpty()) {
        FStats.Failed();
        Falha = QStringLiteral("Falha ao extrair anexo \"%1\".").arg(Row.NomeArquivo);
        DoLog(IdLine(Row.ID, Falha), true);
        return false;
      }
      sent = FWhatsApp.SendFile(destino, staged, Row.Texto, &IdWhatsApp);
    } else {
      sent = FWhatsApp.SendText(destino, Row.Texto, &IdWhatsApp);
    }
    if (sent) {
      FStats.Sent();
      if (FJournal) {
        const TSendJournal::TEntry entry{FSource, Row.ID,
                                         App.CleanMode == cmApagarImediato
                                             ? TSendJournal::joDeletar
                                             : TSendJournal::joMarcarProcessado,
                                         IdWhatsApp};
        try {
          FJournal->Add(entry);
        } catch (const std::exception& e) {
          DoLog(
              IdLine(Row.ID, QStringLiteral("Aviso: envio não anotado no diário: ") + MessageOf(e)),
              true);
        }
      }
      DoLog(IdLine(Row.ID, QStringLiteral("Mensagem enviada → ") + Row.Destino), false);
      finish();
      return true;
    }
    FStats.Failed();
    Falha = QStringLiteral("Falha no envio");
    DoLog(IdLine(Row.ID, QStringLiteral("Falha no envio → ") + Row.Destino), true);
    finish();
    return false;
  } catch (...) {
    finish();
    throw;
  }
}

void TMessageQueueService::RecordOutcome(const TMessageModel& Row, const TAppConfig& App,
                                         TCleanMode Mode, const QString& IdWhatsApp) {
  const TSendJournal::TEntry entry{
      FSource, Row.ID,
      Mode == cmApagarImediato ? TSendJournal::joDeletar : TSendJournal::joMarcarProcessado,
      IdWhatsApp};
  try {
    if (entry.Outcome == TSendJournal::joDeletar)
      FRepository.Deletar(Row.ID);
    else
      FRepository.MarcarProcessado(Row.ID, IdWhatsApp, Agora().toLocalTime());
  } catch (const std::exception& e) {
    if (!FJournal || !FJournal->Contains(entry.Source, entry.ID)) {
      // Without the journal (or its line) the row can only be counted as a failed attempt.
      FStats.Failed();
      DoLog(IdLine(Row.ID, QStringLiteral("Erro ao enviar: ") + MessageOf(e)), true);
      MaximumTest(Row, App);
      return;
    }
    DoLog(IdLine(Row.ID, QStringLiteral("Mensagem enviada, mas o registro no banco falhou: %1. "
                                        "Ela não será reenviada; o registro será refeito "
                                        "no próximo ciclo.")
                             .arg(MessageOf(e))),
          true);
    return;
  }
  FStats.RowDone();
  if (entry.Outcome == TSendJournal::joMarcarProcessado && OnRowMarked) OnRowMarked();
  if (!FJournal) return;
  try {
    FJournal->Remove(entry);
  } catch (const std::exception& e) {
    DoLog(IdLine(Row.ID, QStringLiteral("Aviso: diário de envios não atualizado: ") + MessageOf(e)),
          true);
  }
}

void TMessageQueueService::CheckAttachmentSize(qint64 Bytes, const QString& Name) {
  const qint64 limit = FConfigRepo.LoadAnexoMaxBytes();
  if (Bytes <= limit) return;
  constexpr double kMB = 1024.0 * 1024.0;
  throw EKpError(QStringLiteral("Anexo \"%1\" grande demais para o WhatsApp: %2 MB, o limite é "
                                "%3 MB ([WhatsApp] AnexoMaxMB no Config.ini).")
                     .arg(Name)
                     .arg(double(Bytes) / kMB, 0, 'f', 1)
                     .arg(limit / (1024 * 1024)));
}

void TMessageQueueService::MarkForGood(const TMessageModel& Row) {
  try {
    FRepository.MarcarErro(Row.ID);
  } catch (const std::exception&) {
    return;  // counted as an attempt already; the next one marks it
  }
  DoLog(IdLine(Row.ID, QStringLiteral("O WhatsApp nunca aceitará esta mensagem. Marcado como "
                                      "erro.")),
        true);
  FStats.MarkedError(Row.ID, Row.Destino);
}

void TMessageQueueService::MaximumTest(const TMessageModel& Row, const TAppConfig& App) {
  if (FShared) {
    // Other instances count attempts of the same row too: the count in the row decides, not
    // the one read at the start of the batch.
    try {
      if (!FRepository.MarcarErroSeEsgotada(Row.ID, App.MaxRetries)) return;
    } catch (const std::exception&) {
      return;
    }
  } else {
    if (int64_t(Row.Tentativas) + 1 < int64_t(App.MaxRetries)) return;
    try {
      FRepository.MarcarErro(Row.ID);
    } catch (const std::exception&) {
      return;
    }
  }
  DoLog(IdLine(Row.ID, QStringLiteral("Máximo de tentativas atingido. Marcado como erro.")), true);
  FStats.MarkedError(Row.ID, Row.Destino);
}

void TMessageQueueService::ReplayJournal() {
  for (const TSendJournal::TEntry& e : FJournal->Entries()) {
    if (e.Source != FSource) continue;
    try {
      if (e.Outcome == TSendJournal::joDeletar)
        FRepository.Deletar(e.ID);
      else
        FRepository.MarcarProcessado(e.ID, e.IdWhatsApp, Agora().toLocalTime());
    } catch (const std::exception& ex) {
      DoLog(IdLine(e.ID, QStringLiteral("Mensagem já enviada ainda sem registro no banco: ") +
                             MessageOf(ex)),
            true);
      continue;
    }
    DoLog(IdLine(e.ID, QStringLiteral("Envio anterior registrado no banco (sem reenvio).")), false);
    if (e.Outcome == TSendJournal::joMarcarProcessado && OnRowMarked) OnRowMarked();
    try {
      FJournal->Remove(e);
    } catch (const std::exception& ex) {
      DoLog(
          IdLine(e.ID, QStringLiteral("Aviso: diário de envios não atualizado: ") + MessageOf(ex)),
          true);
    }
  }
}

// ---- drop folder ----

void TMessageQueueService::ProcessIniFolder(const TAppConfig& App, const TBankConfig& Bank,
                                            const TInstanceConfig& Inst) {
  // "C:\Dados\Saida" as a Windows user writes it in Config.ini.
  const QString folder = QDir::fromNativeSeparators(Bank.Database);
  if (Inst.Compartilhado()) {
    // Nothing in a folder can be claimed by one instance: every instance would send each file.
    FStats.SourceFailed(QStringLiteral("Pasta INI com várias instâncias"));
    DoLog(QStringLiteral("Várias instâncias ([Instancia] Nome em Config.ini) exigem um banco SQL; "
                         "a pasta INI não é enviada enquanto o nome estiver definido."),
          true);
    return;
  }
  const QFileInfo folderInfo(folder);
  if (folder.isEmpty() || !folderInfo.isDir()) {
    const QString why =
        QStringLiteral("Pasta INI não encontrada: ") + QDir::toNativeSeparators(folder);
    FStats.SourceFailed(why);
    DoLog(why, true);
    return;
  }
  // QDir lists an unreadable folder as empty; that is a failure, not "nothing to send".
  if (!platform::CanListFolder(folder)) {
    const QString why =
        QStringLiteral("Não foi possível listar a pasta ") + QDir::toNativeSeparators(folder);
    FStats.SourceFailed(why);
    throw EKpError(why);
  }

  QDir dir(folder);
  // Entries of message files that are gone by now (removed by hand) are dropped.
  if (FJournal) {
    for (const TSendJournal::TEntry& e : FJournal->Entries()) {
      if (!e.Source.startsWith(QStringLiteral("INI|"))) continue;
      const QString path = e.Source.mid(4).section(QLatin1Char('|'), 0, -2);
      if (QFileInfo(path).dir() == dir && !QFileInfo::exists(path)) {
        try {
          FJournal->Remove(e);
        } catch (const std::exception&) {
        }
      }
    }
  }
  // "*.ini" by hand: a name filter is a regular expression, and the MinGW runtime crashes
  // when a thread that used one ends (Windows).
  QFileInfoList files;
  for (const QFileInfo& f : dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Unsorted))
    if (f.fileName().endsWith(QLatin1String(".ini"), Qt::CaseInsensitive)) files.append(f);
  FStats.SourceAnswered(int64_t(files.size()));
  if (files.isEmpty() || JanelaFechada(files.size())) return;
  DoLog(QStringLiteral("%1 arquivo(s) INI encontrado(s).").arg(files.size()), false);

  bool unavailableBefore = false;  // the previous file met WhatsApp unavailable
  for (qsizetype i = 0; i < files.size(); ++i) {
    const QFileInfo& file = files[i];
    FStats.Progress();
    if (FShutdown) return;
    if (JanelaFechada(files.size() - i)) return;
    if (!FWhatsApp.IsAuthenticated()) {
      DoLog(QStringLiteral("WhatsApp desconectado durante processamento INI."), true);
      return;
    }
    const QString name = file.fileName();
    const QString path = file.filePath();
    TMessageFile msg;
    TMessageFileState state;
    try {
      msg = ReadMessageFile(path, &state);
    } catch (const std::exception& e) {
      DoLog(QStringLiteral("Erro ao ler arquivo INI \"%1\": %2").arg(name, MessageOf(e)), true);
      continue;
    }
    const auto age = FWaiter->Now() - state.Modified;
    if (age < kMessageFileSettle && age > -kMessageFileSettle) {
      DoLog(QStringLiteral("Arquivo INI \"%1\" alterado há menos de %2 segundos; fica para o "
                           "próximo ciclo.")
                .arg(name)
                .arg(kMessageFileSettle.count()),
            false);
      continue;
    }
    const QString journalSource = IniJournalSource(path, msg);
    if (FJournal && FJournal->Contains(journalSource, 0)) {
      // Already sent by an earlier cycle: only its deletion is still owed.
      if (QFile::remove(path) || !QFileInfo::exists(path)) {
        try {
          FJournal->Remove({journalSource, 0, TSendJournal::joDeletar, QString()});
        } catch (const std::exception&) {
        }
      } else {
        DoLog(QStringLiteral("Arquivo INI já enviado, mas não pôde ser apagado: \"%1\" (não será "
                             "reenviado).")
                  .arg(name),
              true);
      }
      continue;
    }
    const QString digits = SomenteDigitos(msg.Destino);
    if (digits.isEmpty()) {
      DoLog(QStringLiteral("Arquivo INI sem DESTINO válido: ") + name, true);
      continue;
    }
    // Like a rejected file, an expired or unreadable one stays and is told again each cycle.
    const TPrazo prazo = AvaliarPrazos(msg.EnviarApos, msg.EnviarAte, AgoraNoFuso());
    if (prazo.Estado == TPrazo::peAguardar) continue;
    if (prazo.Estado != TPrazo::peEnviar) {
      DoLog(QStringLiteral("Arquivo INI \"%1\" não enviado: %2.").arg(name, prazo.Motivo), true);
      continue;
    }
    const QString texto = ExpandLineBreaks(msg.Texto);
    const QString address = WhatsAppAddress(digits, App.Add55);

    if (!Pause(App, Inst)) return;  // shutting down

    try {
      const QFileInfo attachment(msg.Arquivo);
      const bool withFile = !msg.Arquivo.isEmpty() && attachment.isFile();
      if (withFile) CheckAttachmentSize(attachment.size(), attachment.fileName());
      const bool sent = withFile ? FWhatsApp.SendFile(address, msg.Arquivo, texto)
                                 : FWhatsApp.SendText(address, texto);
      if (sent) {
        FStats.Sent();
        FStats.RowDone();
        DoLog(QStringLiteral("INI enviado → %1 (%2)").arg(msg.Destino, name), false);
        unavailableBefore = false;
        QFile removal(path);
        if (!IsSameMessageFile(path, state)) {
          // The producer wrote a new message under this name while we sent the old one.
          if (QFileInfo::exists(path))
            DoLog(QStringLiteral("Arquivo INI \"%1\" foi substituído durante o envio; a nova "
                                 "mensagem fica para o próximo ciclo.")
                      .arg(name),
                  false);
        } else if (!removal.remove() && QFileInfo::exists(path)) {
          // Left as it is, the file would go out again with every cycle.
          QString why = removal.errorString();
          if (FJournal) {
            try {
              // An earlier message under the same name was overwritten by this one.
              const QString samePath =
                  journalSource.left(journalSource.lastIndexOf(QLatin1Char('|')) + 1);
              for (const TSendJournal::TEntry& e : FJournal->Entries())
                if (e.Source.startsWith(samePath)) FJournal->Remove(e);
              FJournal->Add({journalSource, 0, TSendJournal::joDeletar, QString()});
              why += QStringLiteral("; ele não será reenviado");
            } catch (const std::exception& e) {
              why += QStringLiteral("; diário de envios não gravado: ") + MessageOf(e);
            }
          }
          DoLog(QStringLiteral("Não foi possível apagar o arquivo INI \"%1\" após o envio: %2.")
                    .arg(name, why),
                true);
        }
      } else {
        FStats.Failed();
        DoLog(QStringLiteral("Falha ao enviar INI → ") + msg.Destino, true);
      }
    } catch (const EWhatsAppUnavailable& e) {
      // The file stays for a later cycle. One file's trouble must not hold the others back:
      // the batch stops only when the next file meets it too.
      DoLog(QStringLiteral("Erro ao processar INI \"%1\": %2").arg(name, MessageOf(e)), true);
      if (!unavailableBefore && FWhatsApp.IsAuthenticated()) {
        unavailableBefore = true;
        continue;
      }
      DoLog(QStringLiteral("WhatsApp indisponível: envio interrompido até o próximo ciclo."), true);
      return;
    } catch (const std::exception& e) {
      FStats.Failed();
      DoLog(QStringLiteral("Erro ao processar INI \"%1\": %2").arg(name, MessageOf(e)), true);
    }
  }
}
