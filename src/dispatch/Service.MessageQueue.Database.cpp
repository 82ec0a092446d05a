// The database batch: the rows of INTEGRACAO, claimed, paced, counted, sent and recorded.
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <functional>
#include <optional>

#include "Service.MessageQueue.h"
#include "Service.MessageQueue.Steps.h"
#include "data/Errors.h"
#include "data/Repository.Config.h"
#include "data/Repository.Integracao.h"
#include "dispatch/SendJournal.h"
#include "dispatch/Service.FileAttachment.h"
#include "dispatch/Waiter.h"
#include "whatsapp/Service.WhatsApp.h"

using namespace queuesteps;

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

  TBatch b{App, Inst, shared, guarded, eu, mode, std::nullopt, QString()};
  struct TSuspectGuard {
    std::function<void()> Done;
    ~TSuspectGuard() { Done(); }
  } suspectGuard{[&] {
    // The batch ends before a verdict: the attempt is given back, as for an outage.
    if (b.Suspect) GiveBack(b, b.Suspect->ID);
  }};
  // One row: gate, policy, claim, pause, count, send and record.
  for (size_t i = 0; i < rows.size(); ++i) {
    const TMessageModel& row = rows[i];
    if (Gate(int64_t(rows.size() - i), Inst, true, kLostDuringBatch) == TStep::Stop) return;
    const TVeredito veredito = Politica(row);
    if (veredito.Acao == TVeredito::vaAguardar) continue;
    if (veredito.Acao == TVeredito::vaParar) return;
    if (veredito.Acao == TVeredito::vaFalhar) {
      Recusar(row, App, veredito);
      continue;
    }
    const TStep claim = Claim(b, row);
    if (claim == TStep::Stop) return;
    if (claim == TStep::Skip) continue;
    if (!Pause(App, Inst) || SessionLost(kLostDuringBatch)) {
      // Shutting down, or a session lost in the pause (which would refuse the send and
      // count an attempt never tried).
      Release(b, row.ID);
      return;
    }
    const TStep count = CountAttempt(b, row);
    if (count == TStep::Stop) return;
    if (count == TStep::Skip) continue;
    if (SendAndRecord(b, row) == TStep::Stop) return;
  }
}

TMessageQueueService::TStep TMessageQueueService::Claim(TBatch& B, const TMessageModel& Row) {
  // Claimed before the pause: the row is this instance's while it waits, and the others
  // move on to the next one.
  if (!B.Shared) return TStep::Go;
  Anunciar(B.Eu);
  try {
    if (!FRepository.Reservar(Row.ID, B.App.MaxRetries, B.Eu)) return TStep::Skip;  // another has it
  } catch (const std::exception& e) {
    FStats.SourceFailed(MessageOf(e));
    DoLog(IdLine(Row.ID, QStringLiteral("Não foi possível reservar a mensagem para esta "
                                        "instância: %1. Envio interrompido até o banco "
                                        "responder.")
                             .arg(MessageOf(e))),
          true);
    return TStep::Stop;
  }
  return TStep::Go;
}

TMessageQueueService::TStep TMessageQueueService::CountAttempt(TBatch& B,
                                                              const TMessageModel& Row) {
  // Without a recorded attempt a row that keeps failing would be sent forever.
  try {
    // A named instance starting meanwhile adds the sharing columns before it claims a row.
    if (!B.Shared && !B.Guarded) B.Guarded = FRepository.TemColunasInstancia();
    if (B.Guarded) {
      if (!FRepository.IniciarEnvio(Row.ID, QString())) {
        bool columns = false;
        RefuseUnnamed(FRepository.OutrasInstancias(B.Inst.IncertoSegundos, columns));
        return TStep::Stop;
      }
    } else if (!B.Shared) {
      FRepository.IncrementarTentativas(Row.ID);
    } else if (!FRepository.IniciarEnvio(Row.ID, B.Eu.Nome)) {
      DoLog(IdLine(Row.ID, QStringLiteral("A reserva expirou e outra instância assumiu a "
                                          "mensagem; ela não é enviada por esta.")),
            false);
      return TStep::Skip;
    }
  } catch (const std::exception& e) {
    FStats.SourceFailed(MessageOf(e));
    DoLog(IdLine(Row.ID, QStringLiteral("Não foi possível registrar a tentativa: %1. "
                                        "Envio interrompido até o banco responder.")
                             .arg(MessageOf(e))),
          true);
    return TStep::Stop;
  }
  return TStep::Go;
}

TMessageQueueService::TStep TMessageQueueService::SendAndRecord(TBatch& B,
                                                               const TMessageModel& Row) {
  const TAppConfig& App = B.App;
  bool handedOver = false;
  QString idWhatsApp, falha;
  try {
    handedOver = ProcessMessage(Row, App, idWhatsApp, falha);
  } catch (const EWhatsAppUnavailable& e) {
    // Nothing left. The next row tells whether WhatsApp or this row is the trouble.
    DoLog(IdLine(Row.ID, MessageOf(e)), true);
    if (!B.Suspect && !SessionLost(kLostDuringBatch)) {
      B.Suspect = Row;
      B.SuspectWhy = MessageOf(e);
      return TStep::Skip;
    }
    // Two in a row, or the session is gone: both go again later, their attempts given back.
    GiveBack(B, Row.ID);
    DoLog(QStringLiteral("WhatsApp indisponível: envio interrompido até o próximo ciclo."), true);
    return TStep::Stop;
  } catch (const EWhatsAppRefused& e) {
    RowsOwnFailure(B);
    FStats.Failed();
    DoLog(IdLine(Row.ID, QStringLiteral("Erro ao enviar: ") + MessageOf(e)), true);
    GravarMotivo(Row.ID, MotivoDaRecusa(MessageOf(e)));
    if (dynamic_cast<const EWhatsAppRefusedForGood*>(&e))
      MarkForGood(Row);
    else
      MaximumTest(Row, App);
    Release(B, Row.ID);
    return TStep::Skip;
  } catch (const std::exception& e) {
    FStats.Failed();
    DoLog(IdLine(Row.ID, QStringLiteral("Erro ao enviar: ") + MessageOf(e)), true);
    GravarMotivo(Row.ID, MessageOf(e));
    MaximumTest(Row, App);
    Release(B, Row.ID);
    return TStep::Skip;
  }
  FStats.Progress();
  if (handedOver) {
    RowsOwnFailure(B);
    if (B.Inst.LimiteDiario > 0) {
      try {
        FDaily.Add();
      } catch (const std::exception& e) {
        DoLog(QStringLiteral("Aviso: contagem diária não gravada: ") + MessageOf(e), true);
      }
    }
    RecordOutcome(Row, App, B.Mode, idWhatsApp);
  } else {
    GravarMotivo(Row.ID, falha);
    MaximumTest(Row, App);
    Release(B, Row.ID);
  }
  return TStep::Go;
}

void TMessageQueueService::Release(TBatch& B, int Id) {
  if (!B.Shared && !B.Guarded) return;
  try {
    FRepository.Liberar(Id, B.Eu.Nome);
  } catch (const std::exception& e) {
    // The claim runs out by itself after its lease.
    DoLog(IdLine(Id, QStringLiteral("Não foi possível liberar a reserva: ") + MessageOf(e)), true);
  }
}

void TMessageQueueService::GiveBack(TBatch& B, int Id) {
  try {
    FRepository.DevolverTentativa(Id);
  } catch (const std::exception& ex) {
    DoLog(IdLine(Id, QStringLiteral("Não foi possível devolver a tentativa: ") + MessageOf(ex)),
          true);
  }
  Release(B, Id);
}

// A row whose send met a temporary failure (WhatsApp could not look its number up, or did
// not answer) waits for the next row's verdict: if WhatsApp answers that one, the failure
// was this row's own and counts; if the next meets it too, WhatsApp itself is the trouble.
void TMessageQueueService::RowsOwnFailure(TBatch& B) {
  if (!B.Suspect) return;
  const TMessageModel s = *B.Suspect;
  B.Suspect.reset();
  FStats.Failed();
  DoLog(IdLine(s.ID, QStringLiteral("A falha é só desta mensagem: o WhatsApp atendeu a "
                                    "seguinte. Tentativa contada.")),
        true);
  GravarMotivo(s.ID, B.SuspectWhy);
  MaximumTest(s, B.App);
  Release(B, s.ID);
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
    if (!Row.NomeArquivo.isEmpty() && !blob.isEmpty()) {
      CheckAttachmentSize(blob.size(), Row.NomeArquivo);
      staged = FAttachment.ExtractToTemp(blob, Row.NomeArquivo);
      if (staged.isEmpty()) {
        FStats.Failed();
        Falha = QStringLiteral("Falha ao extrair anexo \"%1\".").arg(Row.NomeArquivo);
        DoLog(IdLine(Row.ID, Falha), true);
        return false;
      }
    }
    const bool sent = SendTo(destino, Row.Texto, staged, &IdWhatsApp);
    if (sent) {
      FStats.Sent();
      if (FJournal) {
        const TSendJournal::TEntry entry{FSource, Row.ID,
                                         App.CleanMode == cmApagarImediato
                                             ? TSendJournal::joDeletar
                                             : TSendJournal::joMarcarProcessado,
                                         IdWhatsApp, Agora()};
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
        // The time of the send, not of this late recording.
        FRepository.MarcarProcessado(e.ID, e.IdWhatsApp,
                                     (e.Quando.isValid() ? e.Quando : Agora()).toLocalTime());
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
