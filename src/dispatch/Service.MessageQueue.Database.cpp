// The database batch: the rows of INTEGRACAO found, then claimed, paced, counted, sent and
// recorded on the rows' one path (Service.MessageQueue.Rows.cpp).
#include <algorithm>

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
  // Another file at the path: the migrations look at its table, as at a connect.
  if (FRepository.ConferirArquivo() && OnTableDoubt) OnTableDoubt();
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

  TMessageSource::TCan can;
  try {
    can = FRepository.Can();
  } catch (const std::exception& e) {
    FStats.SourceFailed(MessageOf(e));
    DoLog(QStringLiteral("Erro ao consultar mensagens pendentes: ") + MessageOf(e), true);
    return;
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

  TBatch b{App, Inst, can};
  b.LostLine = kLostDuringBatch;
  b.Shared = shared;
  b.Guarded = guarded;
  b.Eu = eu;
  b.Mode = mode;
  RunRows(b, rows);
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
    // WhatsApp would deliver a blank message, or nothing at all.
    if (staged.isEmpty() && Row.Texto.trimmed().isEmpty())
      throw EKpError(QStringLiteral("TEXTO vazio e sem anexo: não há o que enviar."));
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
