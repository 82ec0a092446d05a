// The one path of a row, for both batches: each named step says go on, skip the row for now,
// or stop the batch; what differs between the sources is what the source can do (TCan).
#include <functional>
#include <optional>

#include "Service.MessageQueue.h"
#include "Service.MessageQueue.Steps.h"
#include "data/Errors.h"
#include "data/Repository.Integracao.h"
#include "dispatch/MessageFolderSource.h"
#include "dispatch/Waiter.h"
#include "whatsapp/Service.WhatsApp.h"

using namespace queuesteps;

void TMessageQueueService::RunRows(TBatch& B, std::vector<TMessageModel>& Rows) {
  struct TSuspectGuard {
    std::function<void()> Done;
    ~TSuspectGuard() { Done(); }
  } suspectGuard{[&] {
    // The batch ends before a verdict: the attempt is given back, as for an outage.
    if (B.Suspect) GiveBack(B, B.Suspect->ID);
  }};
  for (size_t i = 0; i < Rows.size(); ++i) {
    TMessageModel& row = Rows[i];
    TStep step = Gate(int64_t(Rows.size() - i), B.Inst, B.Can.CountsAttempts, B.LostLine);
    if (step == TStep::Go) step = ReadFile(B, row);
    if (step == TStep::Go) step = Policy(B, row);
    if (step == TStep::Go) step = Claim(B, row);
    if (step == TStep::Go) step = PauseBefore(B, row);
    if (step == TStep::Go) step = CountAttempt(B, row);
    if (step == TStep::Go) step = SendAndRecord(B, row);
    if (step == TStep::Stop) return;
  }
}

TMessageQueueService::TStep TMessageQueueService::Gate(int64_t Left, const TInstanceConfig& Inst,
                                                      bool Daily, const QString& LostLine) {
  FStats.Progress();
  if (FShutdown) return TStep::Stop;
  if (SessionLost(LostLine)) return TStep::Stop;
  if (Daily && LimitReached(Inst)) return TStep::Stop;
  if (JanelaFechada(Left)) return TStep::Stop;
  return TStep::Go;
}

bool TMessageQueueService::SessionLost(const QString& LostLine) {
  if (FWhatsApp.IsAuthenticated()) return false;
  DoLog(LostLine, true);
  return true;
}

bool TMessageQueueService::SendTo(const QString& Address, const QString& Text,
                                  const QString& FilePath, QString* IdWhatsApp) {
  return FilePath.isEmpty() ? FWhatsApp.SendText(Address, Text, IdWhatsApp)
                            : FWhatsApp.SendFile(Address, FilePath, Text, IdWhatsApp);
}

TMessageQueueService::TStep TMessageQueueService::Policy(TBatch& B, const TMessageModel& Row) {
  const TVeredito veredito = Politica(Row, B.Can.CountsAttempts);
  switch (veredito.Acao) {
    case TVeredito::vaEnviar:
      return TStep::Go;
    case TVeredito::vaAguardar:
      return TStep::Skip;
    case TVeredito::vaParar:
      return TStep::Stop;
    case TVeredito::vaFalhar:
      break;
  }
  if (B.Folder) {
    // Like a rejected file, an expired or unreadable one stays and is told again each cycle.
    DoLog(QStringLiteral("Arquivo INI \"%1\" não enviado: %2.")
              .arg(B.Folder->File(Row.ID).fileName(), veredito.Motivo),
          true);
  } else {
    Recusar(Row, B.App, veredito);
  }
  return TStep::Skip;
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

TMessageQueueService::TStep TMessageQueueService::PauseBefore(TBatch& B,
                                                             const TMessageModel& Row) {
  // A session lost in the pause would refuse the send and count an attempt never tried.
  if (Pause(B.App, B.Inst) && !(B.Can.CountsAttempts && SessionLost(B.LostLine)))
    return TStep::Go;
  Release(B, Row.ID);
  return TStep::Stop;
}

TMessageQueueService::TStep TMessageQueueService::CountAttempt(TBatch& B,
                                                              const TMessageModel& Row) {
  if (!B.Can.CountsAttempts) return TStep::Go;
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
  return B.Folder ? SendFileAndRecord(B, Row) : SendRowAndRecord(B, Row);
}

TMessageQueueService::TStep TMessageQueueService::SendRowAndRecord(TBatch& B,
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
    if (B.Inst.LimiteDiario > 0 && B.Can.CountsAttempts) {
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

