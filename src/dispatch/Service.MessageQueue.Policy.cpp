// The sending policy: the send window, the rows' own time limits, the per-number limits and
// the duplicate guard, judged row by row before a send; and the reason a row failed.
#include <QCryptographicHash>
#include <optional>

#include "Service.MessageQueue.h"
#include "data/Errors.h"
#include "data/Repository.Integracao.h"
#include "dispatch/SendWindow.h"
#include "dispatch/Waiter.h"

namespace {

QString IdLine(int ID, const QString& rest) { return QStringLiteral("[ID %1] ").arg(ID) + rest; }

}  // namespace

// Reads the clock through FWaiter, the same source AgoraNoFuso uses, so every check in one
// judgement sees the same time.
QDateTime TMessageQueueService::Agora() const { return QuandoDe(FWaiter->Now()); }

TParede TMessageQueueService::AgoraNoFuso() {
  // Rows judged within the same second share one conversion.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(FWaiter->Now());
  // The zone is compared too, so a change to FFuso is never served with the old wall time.
  if (now != FParedeEm || FParedeFuso != FFuso) {
    FParedeEm = now;
    FParedeFuso = FFuso;
    FParede = ParedeDe(QuandoDe(now).toTimeZone(FFuso));
  }
  return FParede;
}

// Every row is checked against its own time limits first. The duplicate guard and the per-number
// limits run only when CountsSent is set; otherwise the row gets the default verdict.
TMessageQueueService::TVeredito TMessageQueueService::Politica(const TMessageModel& Row,
                                                               bool CountsSent) {
  const TPrazo prazo = AvaliarPrazos(Row.EnviarApos, Row.EnviarAte, AgoraNoFuso());
  switch (prazo.Estado) {
    case TPrazo::peAguardar:
      return {TVeredito::vaAguardar, {}, {}, false};
    case TPrazo::peExpirada:
      return {TVeredito::vaFalhar, prazo.Motivo,
              prazo.Motivo + QStringLiteral(": não será enviada."), false};
    // An unreadable limit counts an attempt, so MaximumTest can end it. An expired one is marked
    // as an error without counting.
    case TPrazo::peIlegivel:
      return {TVeredito::vaFalhar, prazo.Motivo,
              prazo.Motivo + QStringLiteral(". Tentativa contada."), true};
    case TPrazo::peEnviar:
      break;
  }
  if (!CountsSent) return {};
  try {
    // The duplicate guard runs before the per-number limits, so a duplicate fails at once instead
    // of waiting for its number's turn.
    if (FPolicy.DuplicadaMinutos > 0) {
      if (const int original = Duplicada(Row)) {
        const QString motivo = QStringLiteral("Duplicada de [ID %1]").arg(original);
        return {TVeredito::vaFalhar, motivo, motivo + QStringLiteral(": não será enviada."), false};
      }
    }
    if ((FPolicy.MaxPorDestinoHora > 0 || FPolicy.MaxPorDestinoDia > 0) && Retida(Row))
      return {TVeredito::vaAguardar, {}, {}, false};
  } catch (const std::exception& e) {
    FStats.SourceFailed(ExceptionMessage(e));
    DoLog(IdLine(Row.ID, QStringLiteral("Não foi possível consultar os envios anteriores: %1. "
                                        "Envio interrompido até o banco responder.")
                             .arg(ExceptionMessage(e))),
          true);
    return {TVeredito::vaParar, {}, {}, false};
  }
  return {};
}

// Looks back DuplicadaMinutos from now over the newest 50 rows sent to the same Destino. For
// example, 10 at 14:30 reaches back to 14:20. It returns the first one with the same text and
// attachment flag, comparing attachments by SHA-256 of their stored bytes, or 0 when none matches.
int TMessageQueueService::Duplicada(const TMessageModel& Row) {
  const QDateTime agora = Agora().toLocalTime();
  // The newest few are enough: a producer's loop writes its copies one after another.
  constexpr int kAnteriores = 50;
  const auto anteriores = FRepository.EnviadasPara(
      Row.Destino, agora.addSecs(-60 * qint64(FPolicy.DuplicadaMinutos)), kAnteriores);
  // The row's own attachment is hashed only once, and only after some earlier row matches its
  // text.
  std::optional<QByteArray> hash;
  const auto hashOf = [this](int ID) {
    return QCryptographicHash::hash(FRepository.GetArquivo(ID), QCryptographicHash::Sha256);
  };
  for (const TIntegracaoRepository::TEnviada& a : anteriores) {
    if (a.ID == Row.ID || a.Texto != Row.Texto || a.ComAnexo != Row.AnexoNaTabela) continue;
    if (!a.ComAnexo) return a.ID;
    if (!hash) hash = hashOf(Row.ID);
    if (hashOf(a.ID) == *hash) return a.ID;
  }
  return 0;
}

bool TMessageQueueService::Retida(const TMessageModel& Row) {
  // Once a number is held in this cycle, every later row to it is held without querying again.
  if (FRetidosNoCiclo.contains(Row.Destino)) return true;
  const QDateTime agora = Agora().toLocalTime();
  // Counts sends since one hour ago and since local midnight. For example, with
  // MaxPorDestinoHora=5 and 5 sent in the last hour, the row waits.
  const auto [hora, dia] = FRepository.ContarEnviadas(Row.Destino, agora.addSecs(-3600),
                                                      QDateTime(agora.date(), QTime(0, 0)));
  const bool porHora = FPolicy.MaxPorDestinoHora > 0 && hora >= FPolicy.MaxPorDestinoHora;
  const bool porDia = FPolicy.MaxPorDestinoDia > 0 && dia >= FPolicy.MaxPorDestinoDia;
  if (!porHora && !porDia) {
    // Forgetting the number here makes the next hold for it log again.
    FRetidosDitos.remove(Row.Destino);
    return false;
  }
  // Later rows to the same number wait too, so they keep their order.
  FRetidosNoCiclo.insert(Row.Destino);
  // A hold is logged once until the number falls under its limits, not once per row or cycle.
  if (!FRetidosDitos.contains(Row.Destino)) {
    FRetidosDitos.insert(Row.Destino);
    DoLog(porHora ? QStringLiteral("%1 já recebeu %2 mensagem(ns) na última hora "
                                   "(MaxPorDestinoHora=%3); as próximas aguardam a vez.")
                        .arg(Row.Destino)
                        .arg(hora)
                        .arg(FPolicy.MaxPorDestinoHora)
                  : QStringLiteral("%1 já recebeu %2 mensagem(ns) hoje (MaxPorDestinoDia=%3); as "
                                   "próximas aguardam até amanhã.")
                        .arg(Row.Destino)
                        .arg(dia)
                        .arg(FPolicy.MaxPorDestinoDia),
          false);
  }
  return true;
}

void TMessageQueueService::Recusar(const TMessageModel& Row, const TAppConfig& App,
                                   const TVeredito& V) {
  FStats.Failed();
  DoLog(IdLine(Row.ID, V.Linha), true);
  // If the failure cannot be recorded, the method returns before the reason, MaximumTest or the
  // error statistic are written.
  try {
    if (V.ContaTentativa)
      FRepository.IncrementarTentativas(Row.ID);
    else
      FRepository.MarcarErro(Row.ID);
  } catch (const std::exception& e) {
    DoLog(IdLine(Row.ID,
                 QStringLiteral("Não foi possível registrar a falha: ") + ExceptionMessage(e)),
          true);
    return;
  }
  GravarMotivo(Row.ID, V.Motivo);
  if (V.ContaTentativa)
    MaximumTest(Row, App);
  else
    FStats.MarkedError(Row.ID, Row.Destino);
}

void TMessageQueueService::GravarMotivo(int ID, const QString& Motivo) {
  // An empty reason is not stored. A failure to store one is only logged and does not stop the
  // caller.
  if (Motivo.isEmpty()) return;
  FStats.Motivo(ID, Motivo);
  try {
    FRepository.GravarMotivo(ID, Motivo);
  } catch (const std::exception& e) {
    DoLog(IdLine(ID, QStringLiteral("Aviso: motivo da falha não gravado: ") + ExceptionMessage(e)),
          true);
  }
}

QString TMessageQueueService::MotivoDaRecusa(const QString& Mensagem) {
  // The engine's own words for a number WhatsApp does not know, without the address.
  static const QString kSemWhatsApp = QStringLiteral("Número não está no WhatsApp");
  // Anything after the known prefix, such as the address, is dropped, so such rows all share one
  // reason.
  if (Mensagem.startsWith(kSemWhatsApp)) return kSemWhatsApp;
  return QStringLiteral("Recusada pelo WhatsApp: ") + Mensagem;
}

// FJanelaAnunciada makes each closing and each reopening log once, not on every cycle. The method
// returns true while the window is closed.
bool TMessageQueueService::JanelaFechada(int64_t Pendentes) {
  const TJanela janela = AvaliarJanela(FPolicy, Agora());
  FStats.Janela(FPolicy.TemJanela(), janela.Aberta, janela.Abre);
  if (janela.Aberta) {
    if (FJanelaAnunciada) {
      FJanelaAnunciada = false;
      DoLog(QStringLiteral("Horário de envio aberto: as mensagens voltam a ser enviadas."), false);
    }
    return false;
  }
  if (FJanelaAnunciada) return true;
  FJanelaAnunciada = true;
  // A policy error is logged instead of the opening time.
  if (!FPolicy.Erro.isEmpty()) {
    DoLog(FPolicy.Erro, true);
    return true;
  }
  QString quando = QStringLiteral("nenhum dia permitido em DiasSemana");
  // An invalid Abre keeps the text about no allowed day.
  if (janela.Abre.isValid()) {
    // Now is converted into the opening time's zone, so both dates compare in one zone. For
    // example, at 22:00 with an opening at 08:00 the next day, the log shows "08:00".
    const QDateTime local = Agora().toTimeZone(janela.Abre.timeZone());
    // Beyond tomorrow the hour alone would mislead.
    quando = janela.Abre.date() <= local.date().addDays(1)
                 ? janela.Abre.toString(QStringLiteral("HH:mm"))
                 : janela.Abre.toString(QStringLiteral("dd/MM HH:mm"));
  }
  DoLog(
      QStringLiteral("%1 mensagem(ns) aguardam o horário de envio, %2").arg(Pendentes).arg(quando),
      false);
  return true;
}
