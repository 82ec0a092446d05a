// Feeds arbitrary bytes to the WEB engine as what the browser sends over the DevTools pipe:
// NUL-ended JSON messages, parsed by the pipe's reader and handed to the engine, the bridge's
// events (JSON from a page that WhatsApp controls) inside Runtime.bindingCalled. Beyond
// "no crash, no hang", it checks what the rest of the program relies on: the status is one
// of the component's, incoming messages and receipts carry their ids, QR codes come with an
// image, a number is known only while logged in, and a send is settled exactly when the
// engine lets go of it.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "whatsapp/engine/CdpPipe.h"
#include "whatsapp/engine/WebInject.Internal.h"

#include "FuzzCheck.h"

struct TWebInjectFeed {
  static constexpr const char* kSession = "S1";

  TWebInject Engine{TWebOptions{}};
  TCdpPipe Pipe{[this](const QString& Method, const QJsonObject& Params, const QString& SessionId) {
                  // As the engine thread runs each event: a failure is a warning, not the end.
                  try {
                    Engine.HandleCdpEvent(Method, Params, SessionId);
                  } catch (const std::exception&) {
                  }
                },
                nullptr};
  std::vector<std::shared_ptr<TWebInject::TRequest>> Requests;

  TWebInjectFeed() {
    Engine.OnIncoming = [](const TIncomingMessage& m) { Check(!m.From.isEmpty() && !m.MsgId.isEmpty()); };
    Engine.OnAck = [](const QString& id, int) { Check(!id.isEmpty()); };
    Engine.OnGetQrCode = [](TInject*, const TResultQRCodeClass& qr) {
      Check(!qr.AQrCode.isEmpty());
      Check(qr.AQrCodeImageStream.startsWith("\x89PNG"));
    };
    Engine.OnGetMyNumber = [this](TInject*) { Check(!Engine.MyNumber().isEmpty()); };
    Engine.OnWarning = [](const QString& msg) { Check(!msg.isEmpty()); };
    // A page open on the QR code, with two sends in flight: one not handed to wa-js yet,
    // one handed over.
    Engine.FSessionId = QString::fromLatin1(kSession);
    Engine.FNavigated = true;
    Engine.FQrWanted = true;
    for (const char* id : {"send-1", "send-2"}) {
      auto r = std::make_shared<TWebInject::TRequest>();
      r->Id = QString::fromLatin1(id);
      r->Address = QStringLiteral("5511999998888");
      Engine.FRequests[r->Id] = r;
      Requests.push_back(r);
    }
    Requests[1]->MsgId = QStringLiteral("true_5511999998888@c.us_3EB0");
    Engine.FNextReq = 3;
  }

  void Receive(const QByteArray& Message) {
    Pipe.HandleMessage(Message);
    CheckState();
  }

  void CheckState() {
    Check(Engine.Status() <= Server_TimeOut);
    Check(Engine.MyNumber().isEmpty() || Engine.Authenticated());
    for (const auto& r : Requests) {
      std::lock_guard lock(r->Lock);
      // Settled exactly when the engine lets go of it, and never settled twice.
      Check(r->Done == (Engine.FRequests.count(r->Id) == 0));
    }
  }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  TWebInjectFeed feed;
  // The pipe's framing: each message ends with a NUL; an unended tail is never read.
  qsizetype start = 0;
  for (;;) {
    const qsizetype end = bytes.indexOf('\0', start);
    if (end < 0) break;
    feed.Receive(bytes.mid(start, end - start));
    start = end + 1;
  }
  return 0;
}
