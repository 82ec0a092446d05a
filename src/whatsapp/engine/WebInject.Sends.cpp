#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <map>
#include <utility>
#include <vector>

#include "data/Errors.h"
#include "whatsapp/engine/CdpPipe.h"
#include "whatsapp/engine/WebInject.Internal.h"

// The settling of sends: a send waits for its result; one without answer is looked up in its
// chat by its id, one whose page went away is looked up by the next page that is ready.

using namespace kpweb;

namespace {

// The digits of a WhatsApp address ("5511999998888@c.us"); raises for anything else.
QString AddressDigits(const QString& Address) {
  QString digits = Address.section(QLatin1Char('@'), 0, 0).trimmed();
  QString domain = Address.section(QLatin1Char('@'), 1);
  bool ok = !digits.isEmpty() && (domain.isEmpty() || domain == QStringLiteral("c.us"));
  for (QChar c : digits) ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
  if (!ok) throw EKpError(QStringLiteral("Destino inválido para o WhatsApp: %1").arg(Address));
  return digits;
}

// WhatsApp's own refusal (SendMsgResult, or a negative ack) in the operator's words.
QString RefusalText(const QString& Code) {
  static const std::map<QString, QString> known{
      {QStringLiteral("ERROR_NETWORK"), QStringLiteral("falha de rede")},
      {QStringLiteral("ERROR_EXPIRED"), QStringLiteral("prazo de envio expirado")},
      {QStringLiteral("ERROR_CANCELLED"), QStringLiteral("envio cancelado")},
      {QStringLiteral("ERROR_UPLOAD"), QStringLiteral("falha ao enviar o arquivo")},
      {QStringLiteral("ERROR_UNKNOWN"), QStringLiteral("erro desconhecido")}};
  auto it = known.find(Code);
  if (it != known.end()) return it->second;
  if (Code.startsWith(QStringLiteral("ack ")))
    return QStringLiteral("mensagem não aceita (ACK %1)").arg(Code.mid(4));
  return Code;
}

}  // namespace

QString TWebInject::SendOptions() const {
  return QString::fromUtf8(
      QJsonDocument(QJsonObject{{QStringLiteral("linkPreview"), FOpt.LinkPreview},
                                {QStringLiteral("markIsRead"), FOpt.MarkIsRead}})
          .toJson(QJsonDocument::Compact));
}

QString TWebInject::Send(const QString& PNumberPhone, const QString& PMessage,
                         const QString& /*PEtapa*/) {
  const QString digits = AddressDigits(PNumberPhone);
  auto req = std::make_shared<TRequest>();
  req->Address = PNumberPhone;
  req->Method = QStringLiteral("sendText");
  req->Args = Js(digits) + QLatin1Char(',') + Js(PMessage) + QLatin1Char(',') + SendOptions();
  return SendRequest(req);
}

QString TWebInject::SendFile(const QString& PNumberPhone, const QString& PFileName,
                             const QString& PMessage) {
  const QString digits = AddressDigits(PNumberPhone);
  const QFileInfo info(PFileName);
  QFile f(PFileName);
  // Opened only to tell a missing or unreadable file now; the browser reads it itself.
  if (!info.isFile() || !f.open(QIODevice::ReadOnly))
    throw EKpError(
        QStringLiteral("Não foi possível ler o arquivo %1: %2").arg(PFileName, f.errorString()));
  const QString mime = QMimeDatabase().mimeTypeForFileNameAndData(PFileName, &f).name();
  f.close();
  auto req = std::make_shared<TRequest>();
  req->Address = PNumberPhone;
  req->Method = QStringLiteral("sendFile");
  req->FilePath = info.absoluteFilePath();
  req->Args = Js(digits) + QLatin1Char(',') + Js(info.fileName()) + QLatin1Char(',') + Js(mime) +
              QLatin1Char(',') + Js(PMessage) + QLatin1Char(',') + SendOptions();
  return SendRequest(req);
}

QString TWebInject::SendRequest(const std::shared_ptr<TRequest>& Req) {
  if (std::this_thread::get_id() == FThreadId)
    throw EKpError(
        QStringLiteral("Envio pedido dentro de um evento do WhatsApp; use a fila de envio."));
  if (!FAuthenticated || !FThread.joinable())
    throw EWhatsAppUnavailable(QStringLiteral("WhatsApp não está pronto para envio."));

  struct TInFlight {
    std::atomic<int>& Count;
    explicit TInFlight(std::atomic<int>& C) : Count(C) { ++Count; }
    ~TInFlight() { --Count; }
  } inFlight(FSendsInFlight);
  if (!Post([this, Req] { Deliver(Req); }))
    throw EWhatsAppUnavailable(QStringLiteral("WhatsApp não está pronto para envio."));
  std::unique_lock lock(Req->Lock);
  const auto done = [&] { return Req->Done; };
  const auto started = TClock::now();
  bool answered = Req->Signal.wait_for(lock, FOpt.SendTimeout, done);
  while (!answered && !Req->Orphaned) {
    // No answer in time: the chat decides whether the message left, unless wa-js still holds
    // the send (it answers itself then).
    Req->Busy = false;
    lock.unlock();
    const bool asked = Post([this, Req] { Settle(Req); });
    lock.lock();
    if (!asked) break;
    Req->Signal.wait_for(lock, FOpt.CheckTimeout, [&] { return Req->Done || Req->Busy; });
    answered = Req->Done;
    if (answered || !Req->Busy) break;
    if (TClock::now() - started >= FOpt.BusyTimeout) {
      // Stuck in wa-js: a reload ends the send, and the next page looks the message up.
      lock.unlock();
      Post([this, Req] { CutOff(Req); });
      lock.lock();
      answered = Req->Signal.wait_for(lock, FOpt.CheckTimeout,
                                      [&] { return Req->Done || Req->Orphaned; }) &&
                 Req->Done;
      break;
    }
    answered = Req->Signal.wait_for(lock, FOpt.SendTimeout, done);
  }
  // Its page went away meanwhile: the next page that is ready looks the message up.
  if (!answered && Req->Orphaned) answered = Req->Signal.wait_for(lock, FOpt.RecoverTimeout, done);
  if (!answered || Req->Unconfirmed || Req->Error == QStringLiteral("unconfirmed")) {
    lock.unlock();
    Post([this, Req] { FRequests.erase(Req->Id); });
    // The message may have left: it counts as handed over and is never sent again.
    Warn(QStringLiteral(
             "Sem confirmação do WhatsApp Web para o envio a %1; a mensagem pode ter sido "
             "entregue e não será repetida.")
             .arg(Req->Address));
    std::lock_guard keyLock(Req->Lock);
    return Req->KeyId;
  }
  if (Req->Ok) return Req->KeyId;
  const auto seconds = [](std::chrono::milliseconds D) {
    return std::chrono::duration_cast<std::chrono::seconds>(D).count();
  };
  if (Req->Error == QStringLiteral("not_on_whatsapp"))
    throw EWhatsAppRefused(QStringLiteral("Número não está no WhatsApp: %1").arg(Req->Address));
  if (Req->Error == QStringLiteral("not_ready"))
    throw EWhatsAppUnavailable(QStringLiteral("WhatsApp não está pronto para envio."));
  // Nothing reached wa-js, or what did went with the session's data: the attempt is given back.
  if (Req->Error == QStringLiteral("not_handed"))
    throw EWhatsAppUnavailable(
        QStringLiteral("O pedido de envio para %1 não chegou ao WhatsApp Web; a mensagem será "
                       "enviada depois.")
            .arg(Req->Address));
  if (Req->Error == QStringLiteral("logged_out"))
    throw EWhatsAppUnavailable(
        QStringLiteral("A sessão do WhatsApp terminou antes de a mensagem para %1 sair; ela será "
                       "enviada depois de um novo login.")
            .arg(Req->Address));
  // Nothing left: the batch judges whether WhatsApp or this number is the trouble.
  if (Req->Error == QStringLiteral("lookup_failed"))
    throw EWhatsAppUnavailable(
        QStringLiteral("O WhatsApp não respondeu à consulta do número %1; a mensagem será "
                       "enviada depois.")
            .arg(Req->Address));
  if (Req->Error == QStringLiteral("lookup_hung"))
    throw EWhatsAppUnavailable(
        QStringLiteral("O WhatsApp não respondeu à consulta do número %1 em %2 s; a mensagem "
                       "será enviada depois.")
            .arg(Req->Address)
            .arg(seconds(FOpt.SendTimeout)));
  // Above WhatsApp's limit for the file's kind: no attempt will change that.
  if (Req->Error == QStringLiteral("too_large"))
    throw EWhatsAppRefusedForGood(
        QStringLiteral("O arquivo para %1 passa do limite do WhatsApp: %2").arg(Req->Address, Req->Detail));
  if (Req->Error == QStringLiteral("refused"))
    throw EWhatsAppRefused(QStringLiteral("O WhatsApp recusou o envio para %1: %2")
                               .arg(Req->Address, RefusalText(Req->Detail)));
  if (Req->Error == QStringLiteral("upload_died"))
    throw EKpError(QStringLiteral("O arquivo para %1 não terminou de subir ao WhatsApp; será "
                                  "tentado de novo.")
                       .arg(Req->Address));
  if (Req->Error == QStringLiteral("absent"))
    throw EKpError(QStringLiteral("A mensagem para %1 não chegou ao WhatsApp em %2 s; será "
                                  "tentada de novo.")
                       .arg(Req->Address)
                       .arg(seconds(FOpt.SendTimeout)));
  throw EKpError(QStringLiteral("Falha no envio pelo WhatsApp para %1%2")
                     .arg(Req->Address,
                          Req->Detail.isEmpty() ? QString() : QStringLiteral(": ") + Req->Detail));
}

// A send without answer: the bridge either stops it before it reaches wa-js or looks for the
// message (by its id) in the chat and answers with a result.
void TWebInject::Settle(const std::shared_ptr<TRequest>& Req) {
  if (Req->Id.isEmpty() || FRequests.find(Req->Id) == FRequests.end()) return;
  QString msgId;
  {
    std::lock_guard lock(Req->Lock);
    if (Req->Orphaned) return;  // settled when a page is ready again
    msgId = Req->MsgId;
  }
  QString state;
  try {
    state =
        EvaluateValue(
            QStringLiteral("(function(){var b=window.__kpBridge;return b?b.settle(%1,%2):'';})()")
                .arg(Js(Req->Id), Js(msgId)))
            .toString();
  } catch (const std::exception&) {
    // The question went unanswered (the browser went away, or the page is stuck): that says
    // nothing of the send. A page that went away leaves it to the next one; otherwise its
    // sender ends the wait as unconfirmed.
    return;
  }
  // Still looking the number or its chat up: nothing was handed to wa-js, and now never is.
  if (state == QStringLiteral("cancelled"))
    FinishRequest(Req->Id, false, QStringLiteral("lookup_hung"), {});
  // The page that runs the calls in order never saw this one, and the engine has no id of
  // it: nothing reached wa-js.
  else if (state == QStringLiteral("unknown") && msgId.isEmpty())
    FinishRequest(Req->Id, false, QStringLiteral("not_handed"), {});
  // No answer from the page at all: what it did with the send cannot be told. ("answered":
  // its result is already on its way here, read after this call.)
  else if (state != QStringLiteral("checking") && state != QStringLiteral("answered"))
    FinishRequest(Req->Id, false, QStringLiteral("unconfirmed"), {});
}

// Not in its chat yet while wa-js still holds the send (a document being prepared or
// uploaded): it may still leave, so its sender waits on.
void TWebInject::HandleBusy(const QString& ReqId) {
  auto it = FRequests.find(ReqId);
  if (it == FRequests.end()) return;
  std::lock_guard lock(it->second->Lock);
  it->second->Busy = true;
  it->second->Signal.notify_all();
}

void TWebInject::OrphanSends() {
  // One not handed to wa-js yet never leaves: WhatsApp was not ready for it.
  QStringList notHanded;
  for (const auto& [id, req] : FRequests) {
    std::lock_guard lock(req->Lock);
    if (req->MsgId.isEmpty()) {
      notHanded << id;
    } else {
      req->Orphaned = true;
      req->Checking = false;
      req->Signal.notify_all();
    }
  }
  for (const QString& id : notHanded) FinishRequest(id, false, QStringLiteral("not_ready"), {});
}

void TWebInject::EndSends(bool OnlyOrphans) {
  std::vector<std::pair<QString, bool>> ended;
  for (const auto& [id, req] : FRequests) {
    std::lock_guard lock(req->Lock);
    if (OnlyOrphans && !req->Orphaned) continue;
    ended.emplace_back(id, req->Ack >= 1);
  }
  for (const auto& [id, left] : ended)
    FinishRequest(id, left, left ? QString() : QStringLiteral("logged_out"), {});
}

void TWebInject::CutOff(const std::shared_ptr<TRequest>& Req) {
  if (FRequests.find(Req->Id) == FRequests.end()) return;
  Warn(QStringLiteral("O envio para %1 continua no WhatsApp Web após %2 s; a página é recarregada "
                      "para encerrá-lo, e a mensagem é procurada em seguida.")
           .arg(Req->Address)
           .arg(std::chrono::duration_cast<std::chrono::seconds>(FOpt.BusyTimeout).count()));
  Navigate(false);
}

void TWebInject::SettleOrphans() {
  for (const auto& [id, req] : FRequests) {
    QString msgId;
    {
      std::lock_guard lock(req->Lock);
      if (!req->Orphaned || req->Checking) continue;
      req->Checking = true;
      msgId = req->MsgId;
    }
    // This page never saw the request: it looks the message up by its id and answers.
    Evaluate(QStringLiteral("(function(){var b=window.__kpBridge;return b?b.settle(%1,%2):'';})()")
                 .arg(Js(id), Js(msgId)));
  }
}

void TWebInject::Deliver(const std::shared_ptr<TRequest>& Req) {
  Req->Id = QStringLiteral("send-%1").arg(FNextReq++);
  if (!FAuthenticated || !FPipe || FSessionId.isEmpty()) {
    std::lock_guard lock(Req->Lock);
    Req->Done = true;
    Req->Error = QStringLiteral("not_ready");
    Req->Signal.notify_all();
    return;
  }
  FRequests[Req->Id] = Req;
  bool called = false;
  try {
    if (!Req->FilePath.isEmpty() && !AttachFile(Req)) return;
    called = Evaluate(QStringLiteral("(function(){var b=window.__kpBridge;if(!b)return false;b.") +
                      Req->Method + QLatin1Char('(') + Js(Req->Id) + QLatin1Char(',') + Req->Args +
                      QStringLiteral(");return true;})()"));
    if (!Req->FilePath.isEmpty()) ReleaseFile(Req);
  } catch (const std::exception&) {
    // The call may have reached the page; its result (or the time-out) decides.
    return;
  }
  if (!called) FinishRequest(Req->Id, false, QStringLiteral("not_ready"), {});
}

// The file goes into a file input of the page's, from which the browser reads it from disk:
// its bytes never pass through this process nor the DevTools pipe. False when the request
// was finished here: nothing was handed to wa-js then.
bool TWebInject::AttachFile(const std::shared_ptr<TRequest>& Req) {
  QString objectId;
  try {
    objectId = FPipe
                   ->Call(QStringLiteral("Runtime.evaluate"),
                          {{QStringLiteral("expression"),
                            QStringLiteral("(function(){var b=window.__kpBridge;return b&&"
                                           "b.fileInput?b.fileInput(") +
                                Js(Req->Id) + QStringLiteral("):null;})()")},
                           {QStringLiteral("objectGroup"), FileGroup(Req)}},
                          FSessionId)
                   .value(QStringLiteral("result"))
                   .toObject()
                   .value(QStringLiteral("objectId"))
                   .toString();
  } catch (const std::exception&) {
  }
  if (objectId.isEmpty()) {
    FinishRequest(Req->Id, false, QStringLiteral("not_ready"), {});
    return false;
  }
  try {
    FPipe->Call(QStringLiteral("DOM.setFileInputFiles"),
                {{QStringLiteral("files"), QJsonArray{Req->FilePath}},
                 {QStringLiteral("objectId"), objectId}},
                FSessionId);
  } catch (const std::exception& e) {
    ReleaseFile(Req);
    FinishRequest(Req->Id, false, QStringLiteral("send_failed"),
                  QStringLiteral("o navegador não aceitou o arquivo: ") + ExceptionMessage(e));
    return false;
  }
  return true;
}

QString TWebInject::FileGroup(const std::shared_ptr<TRequest>& Req) {
  return QStringLiteral("kp-file-") + Req->Id;
}

// The page's own reference keeps the file for its send; ours would keep it for the page's
// whole life.
void TWebInject::ReleaseFile(const std::shared_ptr<TRequest>& Req) {
  try {
    FPipe->Call(QStringLiteral("Runtime.releaseObjectGroup"),
                {{QStringLiteral("objectGroup"), FileGroup(Req)}}, FSessionId);
  } catch (const std::exception&) {
  }
}

void TWebInject::FinishRequest(const QString& ReqId, bool Ok, const QString& Error,
                               const QString& Detail) {
  auto it = FRequests.find(ReqId);
  if (it == FRequests.end()) {
    if (!Ok) Warn(QStringLiteral("Resultado tardio do WhatsApp Web (%1): %2").arg(ReqId, Error));
    return;
  }
  auto req = it->second;
  FRequests.erase(it);
  std::lock_guard lock(req->Lock);
  req->Done = true;
  req->Ok = Ok;
  req->Error = Error;
  req->Detail = Detail;
  req->Signal.notify_all();
}
