// The WEB engine against the real browser: real bridge.js, real Chromium (headless), a fake
// WhatsApp Web page served on 127.0.0.1 whose fake WPP the test steers.
#include "whatsapp/engine/WebInject.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "FakeWhatsAppServer.h"
#include "WebTestSupport.h"
#include "data/Errors.h"
#include "support/ConfigIni.h"
#include "whatsapp/Service.WhatsApp.h"
#include "whatsapp/engine/InjectFactory.h"
#include "whatsapp/engine/QrPng.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

using namespace webtest;

class WebEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RequireBrowser()) return;
    ASSERT_TRUE(FTmp.isValid());
    FServer = std::make_unique<TFakeWhatsAppServer>(DataDir + QStringLiteral("/fake-whatsapp"));
    FOpt = OptionsFor(FTmp.path(), FServer->Url());
  }

  void Start() {
    FWeb = std::make_unique<TWebInject>(FOpt);
    FRec.Attach(*FWeb);
    QString err;
    ASSERT_TRUE(FWeb->StartMainProcess(err)) << err.toStdString();
    EXPECT_TRUE(err.isEmpty());
  }

  // Login request, QR shown, scan by the phone: ends with the account ready.
  void Login(const QString& Number) {
    FWeb->FormQrCodeStart(true);
    ASSERT_TRUE(FRec.WaitFor(QStringLiteral("qr"))) << FRec.Events.join(' ').toStdString();
    FServer->Command(
        {{QStringLiteral("op"), QStringLiteral("scan")}, {QStringLiteral("number"), Number}});
    ASSERT_TRUE(FRec.WaitFor(QStringLiteral("number:") + Number))
        << FRec.Events.join(' ').toStdString();
    ASSERT_TRUE(FWeb->Authenticated());
  }

  void Hook(const QString& Name, const QJsonValue& Value = true) {
    ASSERT_TRUE(FServer->CommandDone({{QStringLiteral("op"), QStringLiteral("hook")},
                                      {QStringLiteral("name"), Name},
                                      {QStringLiteral("value"), Value}},
                                     Bound));
  }

  // The first event the page reported that carries Key.
  QJsonObject PageEvent(const QString& Key) {
    QJsonObject found;
    FServer->WaitFor(
        [&] {
          for (const QJsonObject& e : FServer->Events())
            if (e.contains(Key)) {
              found = e;
              return true;
            }
          return false;
        },
        Bound);
    return found;
  }

  // How many events the page reported that carry Key.
  qsizetype PageEvents(const QString& Key) {
    qsizetype n = 0;
    for (const QJsonObject& e : FServer->Events())
      if (e.contains(Key)) ++n;
    return n;
  }
  // Waits until the page reported more than Before events that carry Key.
  bool PageEventAfter(const QString& Key, qsizetype Before) {
    return FServer->WaitFor([&] { return PageEvents(Key) > Before; }, Bound);
  }

  bool PageReported(const QString& Key) {
    for (const QJsonObject& e : FServer->Events())
      if (e.contains(Key)) return true;
    return false;
  }

  QStringList Warnings() {
    std::lock_guard lock(FRec.Lock);
    return FRec.Warnings;
  }

  void Page(const QJsonObject& Cmd) { ASSERT_TRUE(FServer->CommandDone(Cmd, Bound)); }

  // Files the page's chats still hold at ack 0 whose upload never finished (their keys).
  QStringList DeadFiles() {
    QStringList dead;
    const QJsonObject chats = QJsonDocument::fromJson(FServer->Store()).object();
    for (const QJsonValue& chat : chats)
      for (const QJsonValue& v : chat.toObject()) {
        const QJsonObject m = v.toObject();
        const QString stage = m.value(QStringLiteral("mediaStage")).toString();
        if (!stage.isEmpty() && stage != QStringLiteral("RESOLVED") &&
            m.value(QStringLiteral("ack")).toInt() == 0)
          dead << m.value(QStringLiteral("key")).toString();
      }
    return dead;
  }

  // A small document to send.
  QString Boleto() {
    const QString path = FTmp.path() + QStringLiteral("/boleto.pdf");
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("%PDF-1.4 boleto");
    return path;
  }

  // Kill the browser only once it has written the session to the profile, as it does within
  // seconds in real use.
  bool SessionKept() {
    return WaitUntil([&] { return InLocalStorage(FOpt.ProfileFolder, "fakeWaSession"); }, Bound);
  }

  QTemporaryDir FTmp;
  std::unique_ptr<TFakeWhatsAppServer> FServer;
  TWebOptions FOpt;
  TInjectEvents FRec;
  std::unique_ptr<TWebInject> FWeb;
};

TEST_F(WebEngine, QrCodeThenScanBringsTheAccountOnline) {
  Start();
  FWeb->FormQrCodeStart(true);
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("qr")));

  TResultQRCodeClass qr;
  {
    std::lock_guard lock(FRec.Lock);
    qr = FRec.Qrs.first();
  }
  // The code the page showed, drawn as the PNG of exactly that text.
  ASSERT_TRUE(FServer->WaitFor([&] { return FServer->QrCodes().contains(qr.AQrCode); }, Bound));
  EXPECT_TRUE(qr.AQrCode.startsWith(QStringLiteral("2@fake-")));
  EXPECT_EQ(qr.AQrCodeImageStream, QrCodePng(qr.AQrCode));
  EXPECT_TRUE(qr.AQrCodeImageStream.startsWith("\x89PNG"));
  EXPECT_FALSE(FWeb->Authenticated());
  EXPECT_TRUE(FRec.Has(QStringLiteral("connected")));
  EXPECT_TRUE(FRec.Has(QStringLiteral("status:%1:0").arg(int(Server_Connected))));

  // wa-js was checked, injected before the page's scripts and kept from phoning home: no
  // analytics, and an empty list of link-preview servers (null means its default servers).
  EXPECT_TRUE(WaitUntil([&] { return !FWeb->WaJsVersion().isEmpty(); }, Bound));
  EXPECT_EQ(FWeb->WaJsVersion(), QStringLiteral("4.6.0"));
  const QJsonObject config =
      PageEvent(QStringLiteral("config")).value(QStringLiteral("config")).toObject();
  EXPECT_TRUE(config.value(QStringLiteral("disableGoogleAnalytics")).toBool());
  EXPECT_TRUE(config.value(QStringLiteral("linkPreviewApiServers")).isArray());
  EXPECT_TRUE(config.value(QStringLiteral("linkPreviewApiServers")).toArray().isEmpty());
  // The page sees a browser that does not call itself headless.
  ASSERT_TRUE(FServer->WaitFor([&] { return !FServer->UserAgent().isEmpty(); }, Bound));
  EXPECT_FALSE(FServer->UserAgent().contains(QStringLiteral("Headless")));
  EXPECT_TRUE(FServer->UserAgent().contains(QStringLiteral("Chrome/")));
  // navigator.userAgentData names the browser's brands as a windowed browser does.
  EXPECT_TRUE(FServer->UserAgent().contains(QStringLiteral("| Not)A;Brand, Chromium")))
      << FServer->UserAgent().toStdString();
  // So do the page's workers, which a page override does not reach.
  const QString workerUa =
      PageEvent(QStringLiteral("workerUa")).value(QStringLiteral("workerUa")).toString();
  EXPECT_TRUE(workerUa.contains(QStringLiteral("Chrome/"))) << workerUa.toStdString();
  EXPECT_FALSE(workerUa.contains(QStringLiteral("Headless"))) << workerUa.toStdString();

  // The QR page is not a logged-in account, though wa-js raises main_ready on it.
  EXPECT_FALSE(FWeb->Authenticated());
  EXPECT_FALSE(FRec.Has(QStringLiteral("status:%1:1").arg(int(Server_Connected))));

  // A new code from the page is shown as well.
  FServer->Command({{QStringLiteral("op"), QStringLiteral("rotateQr")}});
  ASSERT_TRUE(WaitUntil([&] { return FRec.Count(QStringLiteral("qr")) >= 2; }, Bound));

  FServer->Command({{QStringLiteral("op"), QStringLiteral("scan")},
                    {QStringLiteral("number"), QStringLiteral("5511988887777")}});
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("number:5511988887777")));
  EXPECT_TRUE(FWeb->Authenticated());
  EXPECT_EQ(FWeb->Status(), Server_Connected);
  EXPECT_EQ(FWeb->MyNumber(), QStringLiteral("5511988887777"));
  EXPECT_TRUE(FRec.Has(QStringLiteral("status:%1:1").arg(int(Server_Connected))));
  // The scan passes through "connecting" (syncing) before the account is ready.
  EXPECT_TRUE(FRec.Has(QStringLiteral("status:%1:0").arg(int(Server_Connecting))));

  // The profile folder is private to the user.
  EXPECT_EQ(
      QFile::permissions(FOpt.ProfileFolder) & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                                QFileDevice::ExeGroup | QFileDevice::ExeOther),
      QFileDevice::Permissions());
}

// Each browser the program looks for by itself: the page and its workers see a desktop
// Chrome, the account logs in, and a text and a file reach the page whole.
class EveryBrowser : public WebEngine, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    WebEngine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!RequireBrowser(QString::fromLatin1(GetParam()))) return;
    FOpt.Browser = QString::fromLatin1(GetParam());
  }
};

TEST_P(EveryBrowser, LooksLikeDesktopChromeLogsInAndSends) {
  Start();
  Login(QStringLiteral("5511988887777"));
  ASSERT_TRUE(FServer->WaitFor([&] { return !FServer->UserAgent().isEmpty(); }, Bound));
  EXPECT_FALSE(FServer->UserAgent().contains(QStringLiteral("Headless")))
      << FServer->UserAgent().toStdString();
  EXPECT_TRUE(FServer->UserAgent().contains(QStringLiteral("Chrome/")));
  const QString workerUa =
      PageEvent(QStringLiteral("workerUa")).value(QStringLiteral("workerUa")).toString();
  EXPECT_TRUE(workerUa.contains(QStringLiteral("Chrome/"))) << workerUa.toStdString();
  EXPECT_FALSE(workerUa.contains(QStringLiteral("Headless"))) << workerUa.toStdString();

  FWeb->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("texto"), {});
  const QString file = Boleto();
  FWeb->SendFile(QStringLiteral("5511977776666@c.us"), file, QStringLiteral("boleto"));
  const QList<QJsonObject> sent = FServer->Sent();
  ASSERT_EQ(sent.size(), 2);
  EXPECT_EQ(sent[0].value(QStringLiteral("text")).toString(), QStringLiteral("texto"));
  EXPECT_EQ(sent[1].value(QStringLiteral("bytes")).toInteger(), QFileInfo(file).size());
}

INSTANTIATE_TEST_SUITE_P(Installed, EveryBrowser,
                         ::testing::Values("chromium-headless-shell", "chromium"),
                         [](const auto& info) {
                           return std::string(info.param) == "chromium"
                                      ? std::string("chromium")
                                      : std::string("headless_shell");
                         });

TEST_F(WebEngine, SendsReachThePageWithAddressTextNameAndBytes) {
  Start();
  Login(QStringLiteral("5511988887777"));

  FWeb->Send(QStringLiteral("5511977776666@c.us"),
             QStringLiteral("Olá, cobrança 50% %1 \"aspas\"\nlinha 2"), {});

  static const char raw[] = "%PDF-1.4\n\x00\x01\x02\xff binario";
  const QByteArray bytes(raw, sizeof raw - 1);
  QString path = FTmp.path() + QStringLiteral("/boleto junho.pdf");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  FWeb->SendFile(QStringLiteral("5511977776666@c.us"), path, QStringLiteral("Segue o boleto"));

  QList<QJsonObject> sent = FServer->Sent();
  ASSERT_EQ(sent.size(), 2);
  EXPECT_EQ(sent[0].value(QStringLiteral("kind")).toString(), QStringLiteral("text"));
  EXPECT_EQ(sent[0].value(QStringLiteral("to")).toString(), QStringLiteral("5511977776666@c.us"));
  EXPECT_EQ(sent[0].value(QStringLiteral("text")).toString(),
            QStringLiteral("Olá, cobrança 50% %1 \"aspas\"\nlinha 2"));

  EXPECT_EQ(sent[1].value(QStringLiteral("kind")).toString(), QStringLiteral("file"));
  EXPECT_EQ(sent[1].value(QStringLiteral("to")).toString(), QStringLiteral("5511977776666@c.us"));
  EXPECT_EQ(sent[1].value(QStringLiteral("filename")).toString(),
            QStringLiteral("boleto junho.pdf"));
  EXPECT_EQ(sent[1].value(QStringLiteral("mimetype")).toString(),
            QStringLiteral("application/pdf"));
  EXPECT_EQ(sent[1].value(QStringLiteral("caption")).toString(), QStringLiteral("Segue o boleto"));
  // The page got the file itself, read from disk by the browser, whole.
  EXPECT_TRUE(sent[1].value(QStringLiteral("asFile")).toBool());
  EXPECT_EQ(sent[1].value(QStringLiteral("bytes")).toInteger(), bytes.size());
  EXPECT_EQ(
      sent[1].value(QStringLiteral("sha256")).toString(),
      QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
}

// Definite failures raise, so the row counts a failed attempt; nothing reaches the page.
TEST_F(WebEngine, DefiniteSendFailuresRaiseInPortuguese) {
  Start();
  // Not ready yet: refused before anything is handed to the page.
  try {
    FWeb->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("cedo demais"), {});
    ADD_FAILURE() << "a send before login must raise";
  } catch (const EKpError& e) {
    EXPECT_TRUE(e.Message().contains(QStringLiteral("não está pronto")))
        << e.Message().toStdString();
  }

  Login(QStringLiteral("5511988887777"));

  // WhatsApp's refusals resolve the send (sendMsgResult, negative ack); they are failures.
  struct TCase {
    const char* Name;
    QString Address;
    QString Refusal;  // SendMsgResult of the next send; empty: none
    QString Expected;
  };
  const TCase cases[] = {
      {"not on WhatsApp",
       QStringLiteral("5500123456789@c.us"),
       {},
       QStringLiteral("Número não está no WhatsApp: 5500123456789@c.us")},
      {"network", QStringLiteral("5511977776666@c.us"), QStringLiteral("ERROR_NETWORK"),
       QStringLiteral("O WhatsApp recusou o envio para 5511977776666@c.us: falha de rede")},
      {"expired", QStringLiteral("5511977776666@c.us"), QStringLiteral("ERROR_EXPIRED"),
       QStringLiteral(
           "O WhatsApp recusou o envio para 5511977776666@c.us: prazo de envio expirado")},
      {"unknown", QStringLiteral("5511977776666@c.us"), QStringLiteral("ERROR_UNKNOWN"),
       QStringLiteral("O WhatsApp recusou o envio para 5511977776666@c.us: erro desconhecido")},
      {"group address", QStringLiteral("12036302@g.us"), {}, QStringLiteral("Destino inválido")},
      {"no digits", QStringLiteral("@c.us"), {}, QStringLiteral("Destino inválido")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.Refusal.isEmpty()) Hook(QStringLiteral("refuse"), c.Refusal);
    try {
      FWeb->Send(c.Address, QStringLiteral("texto"), {});
      ADD_FAILURE() << "expected a failure";
    } catch (const EKpError& e) {
      EXPECT_TRUE(e.Message().startsWith(c.Expected)) << e.Message().toStdString();
    }
  }
  EXPECT_TRUE(FServer->Sent().isEmpty());

  // A file above WhatsApp's limit: refused for good (no attempt changes it), saying the limit.
  Hook(QStringLiteral("uploadLimit"), 10);
  try {
    FWeb->SendFile(QStringLiteral("5511977776666@c.us"), Boleto(), {});
    ADD_FAILURE() << "a file above the limit must raise";
  } catch (const EWhatsAppRefusedForGood& e) {
    EXPECT_EQ(e.Message(), QStringLiteral("O arquivo para 5511977776666@c.us passa do limite do "
                                          "WhatsApp: 15 B > 10 B"));
  } catch (const EKpError& e) {
    ADD_FAILURE() << "not refused for good: " << e.Message().toStdString();
  }
  Hook(QStringLiteral("uploadLimit"), false);
  EXPECT_TRUE(FServer->Sent().isEmpty());

  // A missing file is a failure of the caller's, not a send.
  EXPECT_THROW(FWeb->SendFile(QStringLiteral("5511977776666@c.us"),
                              FTmp.path() + QStringLiteral("/nao-existe.pdf"), {}),
               EKpError);
  // The session is still good afterwards.
  FWeb->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("depois"), {});
  ASSERT_EQ(FServer->Sent().size(), 1);
}

// A send whose answer never comes is settled by looking for the message (by its id) in its
// chat: there and acknowledged is sent; there without an acknowledgement may have left, so it
// counts as handed over (never sent twice), with a warning. A file wa-js is still preparing is
// waited for (it may still leave: calling it absent would send it twice); one stuck there past
// the bound is ended by reloading the page, and never there is a failed attempt.
TEST_F(WebEngine, SendWithoutAnswerIsSettledByTheChat) {
  FOpt.SendTimeout = 3s;
  FOpt.BusyTimeout = 8s;
  Start();
  Login(QStringLiteral("5511988887777"));
  const QString file = Boleto();
  enum TOutcome { Sent, Failed, HandedOver };
  struct TCase {
    const char* Name;
    QString Hook;
    QJsonValue Value;
    bool IsFile;
    TOutcome Expected;
    QString Why;  // how a failure begins
  };
  const QString notThere =
      QStringLiteral("A mensagem para 5511977776666@c.us não chegou ao WhatsApp");
  const TCase cases[] = {
      {"text left, answer lost", QStringLiteral("hangAfterSend"), true, false, Sent, {}},
      {"text left, not acknowledged",
       QStringLiteral("hangAfterSend"),
       QStringLiteral("clock"),
       false,
       HandedOver,
       {}},
      // In its chat without an ack while it uploads: not yet a verdict.
      {"file slow to upload", QStringLiteral("slowFile"), 5000, true, Sent, {}},
      {"file stuck in wa-js", QStringLiteral("hangFile"), true, true, Failed, notThere},
      // In its chat at ack 0, its media never uploaded: it did not leave.
      {"file upload failed", QStringLiteral("uploadFails"), true, true, Failed,
       QStringLiteral("O WhatsApp recusou o envio para 5511977776666@c.us: falha ao enviar o "
                      "arquivo")},
      // In its chat at ack 0, then wa-js threw (sendMsgResult rejected): the upload never
      // finished (mediaStage), so it did not leave.
      {"file upload rejected after reaching its chat", QStringLiteral("uploadRejects"), true,
       true, Failed,
       QStringLiteral("O arquivo para 5511977776666@c.us não terminou de subir ao WhatsApp")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FRec.Clear();
    Hook(c.Hook, c.Value);
    const qsizetype pageSends = FServer->Sent().size();
    const QString address = QStringLiteral("5511977776666@c.us");
    TOutcome got = Sent;
    QString error;
    try {
      if (c.IsFile)
        FWeb->SendFile(address, file, QStringLiteral("boleto"));
      else
        FWeb->Send(address, QString::fromLatin1(c.Name), {});
      if (!Warnings().isEmpty()) got = HandedOver;
    } catch (const EKpError& e) {
      got = Failed;
      error = e.Message();
    }
    EXPECT_EQ(got, c.Expected) << error.toStdString() << " | "
                               << Warnings().join('|').toStdString();
    if (c.Expected == Failed) {
      EXPECT_TRUE(error.startsWith(c.Why)) << error.toStdString();
    }
    if (c.Expected == HandedOver) {
      EXPECT_TRUE(Warnings().value(0).startsWith(
          QStringLiteral("Sem confirmação do WhatsApp Web para o envio a 5511977776666@c.us")))
          << Warnings().join('|').toStdString();
    }
    // What the page sent: once when it left, never again.
    EXPECT_EQ(FServer->Sent().size() - pageSends, c.Expected == Failed ? 0 : 1);
    // A file whose upload failed is deleted from its chat before its row goes again: no
    // copy stays there for WhatsApp (or anyone at the browser) to send beside the retry.
    EXPECT_TRUE(DeadFiles().isEmpty()) << DeadFiles().join(' ').toStdString();
  }
  // The session goes on (after the reload that ended the stuck send).
  ASSERT_TRUE(WaitUntil([&] { return FWeb->Authenticated(); }, Bound));
  FWeb->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("confirmada"), {});
  EXPECT_EQ(FServer->Sent().last().value(QStringLiteral("text")).toString(),
            QStringLiteral("confirmada"));
}

// A send answered just as its time runs out: the engine asks the page to settle it before it
// has read the answer already on its way (its thread was busy with a reply meanwhile). The
// page did answer, and the message left: that is no "never reached wa-js", which would give
// the row back and send it twice.
TEST_F(WebEngine, SendAnsweredWhileItsSettleIsAskedIsNotGivenBack) {
  if (!FServer) return;
  FOpt.SendTimeout = 5s;
  FWeb = std::make_unique<TWebInject>(FOpt);
  FRec.Attach(*FWeb);
  // The engine's thread is held by a reply's handler while the send's time runs out and its
  // answer arrives.
  FWeb->OnIncoming = [](const TIncomingMessage&) { std::this_thread::sleep_for(3500ms); };
  QString err;
  ASSERT_TRUE(FWeb->StartMainProcess(err)) << err.toStdString();
  Login(QStringLiteral("5511988887777"));
  // The number's lookup answers after 3.8 s, both wa-js's (given up on after 2 s) and
  // WhatsApp's own: the send leaves at about 5.8 s, after the 5 s limit.
  Hook(QStringLiteral("lookupMs"), 3800);
  std::thread reply([&] {
    std::this_thread::sleep_for(4000ms);
    FServer->Command({{QStringLiteral("op"), QStringLiteral("incoming")},
                      {QStringLiteral("from"), QStringLiteral("5511955554444")},
                      {QStringLiteral("text"), QStringLiteral("oi")}});
  });
  QString id;
  try {
    id = FWeb->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("no limite"), {});
  } catch (const EKpError& e) {
    ADD_FAILURE() << "given back although it left: " << e.Message().toStdString();
  }
  reply.join();
  Hook(QStringLiteral("lookupMs"), false);
  ASSERT_EQ(FServer->Sent().size(), 1);
  EXPECT_FALSE(id.isEmpty());
  EXPECT_TRUE(FServer->Sent()[0].value(QStringLiteral("id")).toString().endsWith(id));
  EXPECT_TRUE(Warnings().isEmpty()) << Warnings().join('|').toStdString();
}

// A lookup that could not reach the server is not "not on WhatsApp": a temporary failure, and
// one that never answers is judged the same way (nothing left; the batch decides whose fault
// it is). The number is sent to as WhatsApp registered it (Brazil's ninth digit).
TEST_F(WebEngine, LookupThatThrowsOrHangsIsTemporaryAndTheRegisteredNumberIsUsed) {
  FOpt.SendTimeout = 5s;
  Start();
  Login(QStringLiteral("5511988887777"));
  struct TCase {
    const char* Name;
    QString Hook;
    QJsonValue Value;
    QString Address;  // a number no earlier row asked wa-js about (its cache keeps answers)
    QString Registered;
    QString Expected;
  };
  const TCase cases[] = {
      // An outage: wa-js's lookup and the engine's second question both go unanswered.
      {"throws", QStringLiteral("lookupFails"), 2, QStringLiteral("5531988887777@c.us"),
       QStringLiteral("553188887777@c.us"),
       QStringLiteral("O WhatsApp não respondeu à consulta do número 5531988887777@c.us; ")},
      // wa-js caches the pending question: it still hangs there for the next send.
      {"hangs, then answers, same number", QStringLiteral("lookupHangs"), true,
       QStringLiteral("5531977776666@c.us"), QStringLiteral("553177776666@c.us"),
       QStringLiteral("O WhatsApp não respondeu à consulta do número 5531977776666@c.us em 5 s")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const qsizetype sent = FServer->Sent().size();
    Hook(c.Hook, c.Value);
    try {
      FWeb->Send(c.Address, QStringLiteral("fora do ar"), {});
      ADD_FAILURE() << "a lookup without answer must raise";
    } catch (const EWhatsAppUnavailable& e) {
      EXPECT_TRUE(e.Message().startsWith(c.Expected)) << e.Message().toStdString();
    } catch (const EKpError& e) {
      ADD_FAILURE() << "not a temporary failure: " << e.Message().toStdString();
    }
    Hook(c.Hook, false);
    EXPECT_EQ(FServer->Sent().size(), sent);

    // Right after (wa-js still holds its cached null, or its pending question): the server
    // answers, with the number registered without the ninth digit.
    try {
      FWeb->Send(c.Address, QStringLiteral("de volta"), {});
    } catch (const EKpError& e) {
      ADD_FAILURE() << e.Message().toStdString();
    }
    ASSERT_EQ(FServer->Sent().size(), sent + 1);
    EXPECT_EQ(FServer->Sent().last().value(QStringLiteral("to")).toString(), c.Registered);
  }
}

// After the privacy-id migration WhatsApp keeps most one-to-one chats under an @lid: the
// message key must name that chat, or wa-js refuses the send (and a look-up by a key naming
// the @c.us address finds no chat). Sent, confirmed, and found again when its answer is lost.
TEST_F(WebEngine, ChatUnderAPrivacyIdGetsTheMessage) {
  FOpt.SendTimeout = 3s;
  Start();
  Login(QStringLiteral("5511988887777"));
  Page({{QStringLiteral("op"), QStringLiteral("lidChat")},
        {QStringLiteral("number"), QStringLiteral("5511977776666")},
        {QStringLiteral("lid"), QStringLiteral("208877665544")}});
  const QString id =
      FWeb->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("para o lid"), {});
  ASSERT_EQ(FServer->Sent().size(), 1);
  EXPECT_EQ(FServer->Sent()[0].value(QStringLiteral("to")).toString(),
            QStringLiteral("208877665544@lid"));
  EXPECT_EQ(FServer->Sent()[0].value(QStringLiteral("id")).toString(),
            QStringLiteral("true_208877665544@lid_") + id);

  Hook(QStringLiteral("hangAfterSend"));
  FWeb->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("resposta perdida"), {});
  EXPECT_EQ(FServer->Sent().size(), 2);
  EXPECT_TRUE(Warnings().isEmpty()) << Warnings().join('|').toStdString();
}

// WhatsApp Web asking for a newer version (conn.needs_update, raised both ways): nothing is
// sent while it asks, sending resumes when it stops, and a page that keeps asking is
// reloaded. Each step is a console line.
TEST_F(WebEngine, UpdateAskedForSuspendsSendsUntilItStops) {
  FOpt.ReadyTimeout = 8s;
  Start();
  Login(QStringLiteral("5511988887777"));
  const auto needsUpdate = [&](bool Value) {
    Page({{QStringLiteral("op"), QStringLiteral("needsUpdate")}, {QStringLiteral("value"), Value}});
  };
  const auto sendRaisesTemporary = [&] {
    try {
      FWeb->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("durante"), {});
      return false;
    } catch (const EWhatsAppUnavailable&) {
      return true;
    }
  };
  FRec.Clear();
  needsUpdate(true);
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("status:%1:1").arg(int(Server_Connecting))))
      << FRec.Events.join(' ').toStdString();
  EXPECT_TRUE(sendRaisesTemporary());
  needsUpdate(false);
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("status:%1:1").arg(int(Server_Connected))))
      << FRec.Events.join(' ').toStdString();
  FWeb->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("depois"), {});
  EXPECT_EQ(FServer->Sent().size(), 1);

  // It keeps asking: the page is reloaded (the new one asks no more here).
  FRec.Clear();
  needsUpdate(true);
  ASSERT_TRUE(WaitUntil(
      [&] { return !Warnings().filter(QStringLiteral("Recarregando a página")).isEmpty(); }, Bound))
      << Warnings().join('|').toStdString();
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("status:%1:1").arg(int(Server_Connected))))
      << FRec.Events.join(' ').toStdString();
  const QStringList said = Warnings();
  const qsizetype asked = said.indexOf(
      QStringLiteral("O WhatsApp Web pede uma versão mais nova; envios suspensos enquanto ele "
                     "pedir (nova tentativa de abrir a página em 8 s)."));
  const qsizetype reloaded = said.indexOf(
      QStringLiteral("O WhatsApp Web continua pedindo uma versão mais nova após 8 s. Recarregando "
                     "a página (tentativa 1 de 2)."));
  EXPECT_GE(asked, 0) << said.join('|').toStdString();
  EXPECT_GT(reloaded, asked) << said.join('|').toStdString();
  FWeb->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("recarregada"), {});
  EXPECT_EQ(FServer->Sent().size(), 2);

  // A page that asks from its start: wa-js raises the event once and never when it stops
  // asking; the engine still sees it stop.
  FServer->SetPageOptions({{QStringLiteral("needsUpdate"), true}});
  FRec.Clear();
  FServer->Command({{QStringLiteral("op"), QStringLiteral("reload")}});
  ASSERT_TRUE(WaitUntil(
      [&] { return !Warnings().filter(QStringLiteral("pede uma versão mais nova")).isEmpty(); },
      Bound))
      << Warnings().join('|').toStdString();
  EXPECT_TRUE(sendRaisesTemporary());
  FServer->SetPageOptions({});
  needsUpdate(false);
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("status:%1:1").arg(int(Server_Connected))))
      << FRec.Events.join(' ').toStdString();
  EXPECT_FALSE(Warnings().filter(QStringLiteral("não pede mais")).isEmpty())
      << Warnings().join('|').toStdString();

  // It asks again on that page: wa-js hears nothing (no listener there), the engine still
  // sees it.
  const auto askedTimes = [&] {
    return Warnings().filter(QStringLiteral("O WhatsApp Web pede uma versão mais nova;")).size();
  };
  const qsizetype before = askedTimes();
  needsUpdate(true);
  EXPECT_TRUE(WaitUntil([&] { return askedTimes() > before; }, Bound))
      << Warnings().join('|').toStdString();
  EXPECT_TRUE(sendRaisesTemporary());
}

// Message contents stay between us and WhatsApp: no link preview from third-party servers, and
// the customer's chat is not marked as read (their replies stay visible as unread) unless
// Config.ini asks for it.
TEST_F(WebEngine, NoLinkPreviewAndNoReadMarkUnlessAsked) {
  struct TCase {
    bool LinkPreview;
    bool MarkIsRead;
  };
  int run = 0;
  for (const TCase& c : {TCase{false, false}, TCase{true, true}}) {
    SCOPED_TRACE(c.LinkPreview ? "asked for" : "defaults");
    FWeb.reset();
    FServer = std::make_unique<TFakeWhatsAppServer>(DataDir + QStringLiteral("/fake-whatsapp"));
    FOpt = OptionsFor(FTmp.path() + QStringLiteral("/run%1").arg(++run), FServer->Url());
    FOpt.LinkPreview = c.LinkPreview;
    FOpt.MarkIsRead = c.MarkIsRead;
    FRec.Clear();
    Start();
    Login(QStringLiteral("5511988887777"));
    FWeb->Send(QStringLiteral("5511977776666@c.us"),
               QStringLiteral("Boleto: https://cobranca.example/pagar?cpf=12345678900"), {});
    ASSERT_EQ(FServer->Sent().size(), 1);
    const QJsonObject sent = FServer->Sent()[0];
    EXPECT_EQ(sent.value(QStringLiteral("linkPreview")).toBool(), c.LinkPreview);
    EXPECT_EQ(sent.value(QStringLiteral("markIsRead")).toBool(), c.MarkIsRead);
    EXPECT_TRUE(sent.value(QStringLiteral("waitForAck")).toBool());
    if (c.MarkIsRead)
      EXPECT_FALSE(PageEvent(QStringLiteral("markedRead")).isEmpty());
    else
      EXPECT_FALSE(PageReported(QStringLiteral("markedRead")));
    // Even with previews on, no third-party preview server learns the link.
    EXPECT_FALSE(PageReported(QStringLiteral("preview")));
  }
}

// WhatsApp Web reloading itself: noticed when the new document arrives, not when (or if) it
// becomes ready; a page that stays unready is reloaded, and the kept session comes back.
TEST_F(WebEngine, PageReloadIsNoticedAtOnceAndAnUnreadyPageIsReloaded) {
  FOpt.ReadyTimeout = 4s;
  Start();
  Login(QStringLiteral("5511988887777"));
  FRec.Clear();
  // The reloaded page never boots.
  FServer->SetPageOptions({{QStringLiteral("bootMs"), 600000}});
  FServer->Command({{QStringLiteral("op"), QStringLiteral("reload")}});
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("disconnected")));
  EXPECT_FALSE(FWeb->Authenticated());
  try {
    FWeb->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("durante"), {});
    ADD_FAILURE() << "a send while the page reloads must raise";
  } catch (const EWhatsAppUnavailable&) {
  }
  // Not ready in time: reported, said, and the page is asked for again; this time it boots.
  FServer->SetPageOptions({});
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("status:%1:0").arg(int(Server_TimeOut))));
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("status:%1:1").arg(int(Server_Connected))))
      << FRec.Events.join(' ').toStdString();
  EXPECT_FALSE(FRec.Has(QStringLiteral("qr")));
  EXPECT_EQ(FWeb->MyNumber(), QStringLiteral("5511988887777"));
  const QStringList warnings = Warnings();
  EXPECT_TRUE(warnings.filter(QStringLiteral("recarregou a página")).size() == 1)
      << warnings.join('|').toStdString();
  EXPECT_TRUE(
      warnings.filter(QStringLiteral("não ficou pronto em 4 s. Recarregando a página")).size() == 1)
      << warnings.join('|').toStdString();
  // Which versions met, for the operator: wa-js never got hold of that page.
  EXPECT_TRUE(warnings
                  .filter(QStringLiteral("wa-js 4.6.0 (suporta WhatsApp Web >= 2.3000.0); o "
                                         "wa-js não conseguiu se ligar à página"))
                  .size() == 1)
      << warnings.join('|').toStdString();
  FWeb->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("depois do recarregamento"), {});
  EXPECT_EQ(FServer->Sent().size(), 1);
}

// A send caught by a reload before it reached wa-js never left: a temporary failure (the row
// goes again later), not a hand-over.
TEST_F(WebEngine, SendCaughtByAReloadBeforeItLeftIsTemporary) {
  Start();
  Login(QStringLiteral("5511988887777"));
  Hook(QStringLiteral("lookupHangs"));
  std::atomic<int> outcome{0};  // 1 handed over, 2 temporary failure, 3 other failure
  std::thread sender([&] {
    try {
      FWeb->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("no meio"), {});
      outcome = 1;
    } catch (const EWhatsAppUnavailable&) {
      outcome = 2;
    } catch (const EKpError&) {
      outcome = 3;
    }
  });
  ASSERT_FALSE(PageEvent(QStringLiteral("lookup")).isEmpty());
  FServer->Command({{QStringLiteral("op"), QStringLiteral("reload")}});
  sender.join();
  EXPECT_EQ(outcome.load(), 2) << Warnings().join('|').toStdString();
  EXPECT_TRUE(FServer->Sent().isEmpty());
}

// A page that keeps failing to become ready: reloaded, then the browser is restarted.
TEST_F(WebEngine, RepeatedFailuresRestartTheBrowser) {
  FOpt.PageTimeout = 3s;
  FOpt.ReloadsBeforeRestart = 1;
  FServer->SetPageOptions({{QStringLiteral("bootMs"), 600000}});
  Start();
  const long firstPid = FWeb->BrowserPid();
  FWeb->FormQrCodeStart(true);
  ASSERT_TRUE(WaitUntil(
      [&] { return Warnings().filter(QStringLiteral("Reiniciando o navegador")).size() == 1; },
      2 * Bound))
      << Warnings().join('|').toStdString();
  FServer->SetPageOptions({});
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("qr"), 2 * Bound)) << FRec.Events.join(' ').toStdString();
  EXPECT_NE(FWeb->BrowserPid(), firstPid);
  EXPECT_EQ(Warnings().filter(QStringLiteral("Recarregando a página (tentativa 1 de 1)")).size(), 1)
      << Warnings().join('|').toStdString();
}

// wa-js emits its first events at injection, long before loader.ready: the QR code is shown
// without waiting for it.
TEST_F(WebEngine, EventsBeforeWaJsIsReadyAreNotLost) {
  FServer->SetPageOptions({{QStringLiteral("readyMs"), 600000}});
  Start();
  FWeb->FormQrCodeStart(true);
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("qr"))) << FRec.Events.join(' ').toStdString();
  FServer->Command({{QStringLiteral("op"), QStringLiteral("scan")},
                    {QStringLiteral("number"), QStringLiteral("5511988887777")}});
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("number:5511988887777")));
  EXPECT_TRUE(FWeb->Authenticated());

  // A kept session is often ready before wa-js calls itself ready: that late "ready" of wa-js
  // must not end the session.
  FServer->SetPageOptions({{QStringLiteral("readyMs"), 1500}});
  FRec.Clear();
  FServer->Command({{QStringLiteral("op"), QStringLiteral("reload")}});
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("status:%1:1").arg(int(Server_Connected))))
      << FRec.Events.join(' ').toStdString();
  ASSERT_TRUE(WaitUntil([&] { return !FWeb->WaJsVersion().isEmpty(); }, Bound));
  EXPECT_TRUE(FWeb->Authenticated());
  EXPECT_EQ(FRec.Count(QStringLiteral("disconnected")), 1) << FRec.Events.join(' ').toStdString();
}

TEST_F(WebEngine, LogoutFromThePhoneAndFromUs) {
  Start();
  Login(QStringLiteral("5511988887777"));

  FRec.Clear();
  FServer->Command({{QStringLiteral("op"), QStringLiteral("phoneUnlink")}});
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("brute")));
  EXPECT_FALSE(FRec.Has(QStringLiteral("disconnected")));
  EXPECT_FALSE(FWeb->Authenticated());
  EXPECT_TRUE(FWeb->MyNumber().isEmpty());
  EXPECT_THROW(FWeb->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("x"), {}), EKpError);

  // The page reloads to its login screen and its codes come without being asked for; a new
  // scan in that page reports the new number.
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("qr"))) << FRec.Events.join(' ').toStdString();
  EXPECT_FALSE(FWeb->Authenticated());
  FServer->Command({{QStringLiteral("op"), QStringLiteral("scan")},
                    {QStringLiteral("number"), QStringLiteral("5511955554444")}});
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("number:5511955554444")))
      << FRec.Events.join(' ').toStdString();
  // Then our own logout.
  FRec.Clear();
  FWeb->Logtout();
  EXPECT_FALSE(FWeb->Authenticated());
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("disconnected")))
      << FRec.Events.join(' ').toStdString() << " | " << FRec.Warnings.join(' ').toStdString();
  EXPECT_FALSE(FRec.Has(QStringLiteral("brute")));
  EXPECT_TRUE(FWeb->MyNumber().isEmpty());
}

// A logout from the phone deletes WhatsApp Web's local data: a send the server never
// acknowledged (ack 1) will not leave later, so its attempt is given back and it goes after
// the next login; one the server acknowledged left. Neither waits for a page that never comes
// to count as handed over.
TEST_F(WebEngine, SendCaughtByALogoutFromThePhone) {
  FOpt.RecoverTimeout = 10s;
  Start();
  const QString file = Boleto();
  const QString address = QStringLiteral("5511977776666@c.us");
  struct TCase {
    const char* Name;
    QString Hook;
    QJsonValue Value;
    bool IsFile;
    QString Event;  // the page's word that the send got that far
    bool Sent;
  };
  const TCase cases[] = {
      {"in its chat at ack 0", QStringLiteral("hangAfterSend"), QStringLiteral("queued"), false,
       QStringLiteral("queued"), false},
      {"handed to wa-js, no ack", QStringLiteral("hangFile"), true, true,
       QStringLiteral("preparingFile"), false},
      {"acknowledged by the server", QStringLiteral("hangAfterSend"), true, false,
       QStringLiteral("acked"), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FRec.Clear();
    Login(QStringLiteral("5511988887777"));
    Hook(c.Hook, c.Value);
    const qsizetype seen = PageEvents(c.Event);
    const qsizetype before = FServer->Sent().size();
    std::atomic<int> outcome{0};  // 1 sent, 2 failed attempt, 3 temporary
    QString error;
    std::thread sender([&] {
      try {
        if (c.IsFile)
          FWeb->SendFile(address, file, QStringLiteral("boleto"));
        else
          FWeb->Send(address, QString::fromLatin1(c.Name), {});
        outcome = 1;
      } catch (const EWhatsAppUnavailable& e) {
        error = e.Message();
        outcome = 3;
      } catch (const EKpError& e) {
        error = e.Message();
        outcome = 2;
      }
    });
    ASSERT_TRUE(PageEventAfter(c.Event, seen));
    FServer->Command({{QStringLiteral("op"), QStringLiteral("phoneUnlink")}});
    sender.join();
    EXPECT_EQ(outcome.load(), c.Sent ? 1 : 3) << error.toStdString();
    if (!c.Sent) {
      EXPECT_TRUE(error.startsWith(
          QStringLiteral("A sessão do WhatsApp terminou antes de a mensagem para %1 sair")
              .arg(address)))
          << error.toStdString();
    }
    EXPECT_TRUE(Warnings().filter(QStringLiteral("Sem confirmação")).isEmpty())
        << Warnings().join('|').toStdString();
    EXPECT_EQ(FServer->Sent().size() - before, c.Sent ? 1 : 0);
    ASSERT_TRUE(FRec.WaitFor(QStringLiteral("brute")));
  }
  // After the next login the one given back goes, once.
  FRec.Clear();
  Login(QStringLiteral("5511988887777"));
  const qsizetype before = FServer->Sent().size();
  FWeb->Send(address, QStringLiteral("de novo"), {});
  EXPECT_EQ(FServer->Sent().size(), before + 1);
}

TEST_F(WebEngine, DroppedConnectionShowsConnectingAndComesBack) {
  Start();
  Login(QStringLiteral("5511988887777"));
  FRec.Clear();
  FServer->Command({{QStringLiteral("op"), QStringLiteral("drop")}});
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("status:%1:1").arg(int(Server_Connecting))));
  FServer->Command({{QStringLiteral("op"), QStringLiteral("restore")}});
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("status:%1:1").arg(int(Server_Connected))));
  EXPECT_TRUE(FRec.Has(QStringLiteral("connected")));
  EXPECT_TRUE(FWeb->Authenticated());
}

// The account opened elsewhere: the session is lost, with a warning that says why; after a
// pause the engine takes it back ("use here") by itself.
TEST_F(WebEngine, ConflictEndsTheSessionThenItIsTakenBack) {
  FOpt.ConflictPause = 2s;
  Start();
  Login(QStringLiteral("5511988887777"));
  FRec.Clear();
  FServer->Command({{QStringLiteral("op"), QStringLiteral("conflict")}});
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("disconnected")));
  EXPECT_FALSE(FRec.Has(QStringLiteral("brute")));
  EXPECT_FALSE(FWeb->Authenticated());
  EXPECT_TRUE(FRec.WaitFor(QStringLiteral("status:%1:0").arg(int(Server_Disconnected))));
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("status:%1:1").arg(int(Server_Connected))))
      << FRec.Events.join(' ').toStdString();
  EXPECT_TRUE(FWeb->Authenticated());
  EXPECT_TRUE(PageReported(QStringLiteral("takeover")));
  EXPECT_EQ(
      Warnings(),
      QStringList(
          {QStringLiteral("WhatsApp Web recusou a sessão: a conta foi aberta em outro lugar."),
           QStringLiteral("O WhatsApp será retomado neste computador em 2 s (\"usar aqui\")."),
           QStringLiteral("Retomando a sessão do WhatsApp neste computador (\"usar aqui\").")}));
  FWeb->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("de volta"), {});
  EXPECT_EQ(FServer->Sent().size(), 1);
}

TEST_F(WebEngine, KilledBrowserRestartsWithTheSessionKept) {
  Start();
  Login(QStringLiteral("5511988887777"));
  const long firstPid = FWeb->BrowserPid();
  ASSERT_GT(firstPid, 0);

  ASSERT_TRUE(SessionKept());

  FRec.Clear();
  ASSERT_EQ(::kill(pid_t(firstPid), SIGKILL), 0);
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("disconnected")));
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("status:%1:1").arg(int(Server_Connected)), 2 * Bound))
      << FRec.Events.join(' ').toStdString();
  EXPECT_FALSE(FRec.Has(QStringLiteral("qr")));  // no new scan
  EXPECT_TRUE(FWeb->Authenticated());
  EXPECT_EQ(FWeb->MyNumber(), QStringLiteral("5511988887777"));
  EXPECT_NE(FWeb->BrowserPid(), firstPid);

  FWeb->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("depois do reinício"), {});
  EXPECT_EQ(FServer->Sent().size(), 1);
}

// Sends in flight when the browser died are settled by their id once the restarted page is
// ready: in its chat and acknowledged is sent; never there (its chat was never kept) is a
// failed attempt, to be tried again. Neither counts as "handed over, unconfirmed".
TEST_F(WebEngine, SendsOfABrowserThatDiedAreSettledByTheNextPage) {
  Start();
  Login(QStringLiteral("5511988887777"));
  ASSERT_TRUE(SessionKept());
  const QString file = Boleto();
  const QString notThere = QStringLiteral("não chegou ao WhatsApp");
  struct TCase {
    const char* Name;
    QString Hook;
    QJsonValue Value;
    bool IsFile;
    bool Sent;
    QString Address;
    QString Why;  // part of the failure's text
    int ChatsMs;  // the next page's chats come this long after its stream is MAIN (-1: before)
  };
  const TCase cases[] = {
      {"left, answer lost with the browser", QStringLiteral("hangAfterSend"), true, false, true,
       QStringLiteral("5511977776666@c.us"), {}, -1},
      // A new chat, never given a message: no chat at all for the look-up (chat_not_found).
      {"never reached its chat", QStringLiteral("hangFile"), true, true, false,
       QStringLiteral("5511966665555@c.us"), notThere, -1},
      // The next page is ready (MAIN) before WhatsApp loaded its chats: "no such chat" then
      // proves nothing.
      {"left, the next page's chats come 5 s after MAIN", QStringLiteral("hangAfterSend"), true,
       false, true, QStringLiteral("5511977776666@c.us"), {}, 5000},
      // In its chat at ack 0 with its upload unfinished when the browser died: the upload died
      // with it, the message never leaves.
      {"file still uploading when the browser died", QStringLiteral("slowFile"), 600000, true,
       false, QStringLiteral("5511955554444@c.us"),
       QStringLiteral("não terminou de subir ao WhatsApp"), 5000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FRec.Clear();
    FServer->SetPageOptions(c.ChatsMs < 0 ? QJsonObject{}
                                          : QJsonObject{{QStringLiteral("chatsMs"), c.ChatsMs}});
    const qsizetype acked = PageEvents(QStringLiteral("acked"));
    const qsizetype preparing = PageEvents(QStringLiteral("preparingFile"));
    Hook(c.Hook, c.Value);
    const qsizetype before = FServer->Sent().size();
    std::atomic<int> outcome{0};  // 1 sent, 2 failed attempt, 3 temporary
    QString error;
    std::thread sender([&] {
      try {
        if (c.IsFile)
          FWeb->SendFile(c.Address, file, QStringLiteral("boleto"));
        else
          FWeb->Send(c.Address, QString::fromLatin1(c.Name), {});
        outcome = 1;
      } catch (const EWhatsAppUnavailable& e) {
        error = e.Message();
        outcome = 3;
      } catch (const EKpError& e) {
        error = e.Message();
        outcome = 2;
      }
    });
    if (c.Sent) {
      // Left and acknowledged: WhatsApp keeps it in its chat, which outlives the browser.
      ASSERT_TRUE(FServer->WaitFor([&] { return FServer->Sent().size() > before; }, Bound));
      ASSERT_TRUE(PageEventAfter(QStringLiteral("acked"), acked));
    } else {
      // Handed to wa-js (the bridge told the engine its id first), still preparing the file.
      ASSERT_TRUE(PageEventAfter(QStringLiteral("preparingFile"), preparing));
    }
    const long pid = FWeb->BrowserPid();
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    sender.join();
    EXPECT_EQ(outcome.load(), c.Sent ? 1 : 2) << error.toStdString();
    if (!c.Sent) {
      EXPECT_TRUE(error.contains(c.Address) && error.contains(c.Why)) << error.toStdString();
    }
    // Never twice: only what left is at the server.
    EXPECT_EQ(FServer->Sent().size() - before, c.Sent ? 1 : 0);
    EXPECT_TRUE(Warnings().filter(QStringLiteral("Sem confirmação")).isEmpty())
        << Warnings().join('|').toStdString();
    EXPECT_NE(FWeb->BrowserPid(), pid);
  }
}

// The browser dies while the engine asks its page about a send without answer. The page's
// silence says nothing of the send: the next page looks it up, and a file that never reached
// its chat goes again instead of counting as handed over.
TEST_F(WebEngine, BrowserDyingDuringASettleLeavesTheSendToTheNextPage) {
  FOpt.SendTimeout = 3s;
  FOpt.CheckTimeout = 5s;
  Start();
  Login(QStringLiteral("5511988887777"));
  ASSERT_TRUE(SessionKept());
  const QString file = Boleto();
  const QString address = QStringLiteral("5511966665555@c.us");
  Hook(QStringLiteral("hangFile"));
  std::atomic<int> outcome{0};  // 1 sent, 2 failed attempt, 3 temporary
  QString error;
  std::thread sender([&] {
    try {
      FWeb->SendFile(address, file, QStringLiteral("boleto"));
      outcome = 1;
    } catch (const EWhatsAppUnavailable& e) {
      error = e.Message();
      outcome = 3;
    } catch (const EKpError& e) {
      error = e.Message();
      outcome = 2;
    }
  });
  ASSERT_TRUE(PageEventAfter(QStringLiteral("preparingFile"), 0));
  // The page is busy past the send's limit, so the engine's question gets no answer...
  FServer->Command({{QStringLiteral("op"), QStringLiteral("freeze")}, {QStringLiteral("ms"), 30000}});
  std::this_thread::sleep_for(4500ms);
  // ...and its browser dies meanwhile.
  ASSERT_EQ(::kill(pid_t(FWeb->BrowserPid()), SIGKILL), 0);
  sender.join();
  EXPECT_EQ(outcome.load(), 2) << error.toStdString();
  EXPECT_TRUE(error.contains(address) && error.contains(QStringLiteral("não chegou ao WhatsApp")))
      << error.toStdString();
  EXPECT_TRUE(Warnings().filter(QStringLiteral("Sem confirmação")).isEmpty())
      << Warnings().join('|').toStdString();
  EXPECT_TRUE(FServer->Sent().isEmpty());
}

TEST_F(WebEngine, ClosingTheEngineLeavesNoBrowserBehind) {
  Start();
  FWeb->FormQrCodeStart(true);
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("qr")));
  EXPECT_GT(ProcessesUsing(FOpt.ProfileFolder), 0);
  FWeb.reset();
  EXPECT_TRUE(WaitUntil([&] { return ProcessesUsing(FOpt.ProfileFolder) == 0; }, Bound))
      << ProcessesUsing(FOpt.ProfileFolder) << " browser processes left";
}

TEST_F(WebEngine, ACrashOfTheProgramLeavesNoBrowserBehind) {
  const QString root = FTmp.path() + QStringLiteral("/child");
  QDir().mkpath(root);
  const QByteArray child = QByteArrayLiteral(KP_CRASHING_CHILD);
  const QByteArray rootArg = root.toLocal8Bit();
  const QByteArray urlArg = FServer->Url().toLocal8Bit();
  char* argv[] = {const_cast<char*>(child.constData()), const_cast<char*>(rootArg.constData()),
                  const_cast<char*>(urlArg.constData()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  QFile ready(root + QStringLiteral("/ready"));
  ASSERT_TRUE(ready.open(QIODevice::ReadOnly)) << "the child never had its browser up";
  EXPECT_GT(ready.readAll().toLongLong(), 0);

  const QString profile = root + QStringLiteral("/WhatsAppSession");
  EXPECT_TRUE(WaitUntil([&] { return ProcessesUsing(profile) == 0; }, Bound))
      << ProcessesUsing(profile) << " browser processes outlived the program";
}

// The session service wired to the engine as the controller wires it: what the operator sees.
TEST_F(WebEngine, SessionServiceShowsTheLoginAndThePhoneLogout) {
  Start();
  TWhatsAppService svc(FWeb.get());
  std::mutex lock;
  QStringList seen;  // status descriptions and log lines, in order
  QByteArray image;
  auto add = [&](const QString& s) {
    std::lock_guard g(lock);
    seen << s;
  };
  auto has = [&](const QString& s) {
    std::lock_guard g(lock);
    return seen.contains(s);
  };
  svc.OnStatus = [&](TWhatsAppStatus, const QString& d) { add(QStringLiteral("status ") + d); };
  svc.OnLog = [&](const QString& m, bool e) {
    add((e ? QStringLiteral("erro ") : QStringLiteral("info ")) + m);
  };
  svc.OnQrCode = [&](const QByteArray& png) {
    std::lock_guard g(lock);
    image = png;
  };
  FWeb->OnConnected = [&](TInject*) { svc.HandleConnected(); };
  FWeb->OnDisconnected = [&](TInject*) { svc.HandleDisconnected(); };
  FWeb->OnDisconnectedBrute = [&](TInject*) { svc.HandleDisconnectedBrute(); };
  FWeb->OnGetStatus = [&](TInject* s) { svc.HandleGetStatus(s->Status(), s->Authenticated()); };
  FWeb->OnGetMyNumber = [&](TInject* s) { svc.HandleGetMyNumber(s->MyNumber()); };
  FWeb->OnGetQrCode = [&](TInject*, const TResultQRCodeClass& q) {
    svc.HandleGetQrCode(q.AQrCodeImageStream);
    add(QStringLiteral("qr"));
  };

  svc.RequestAuth();
  ASSERT_TRUE(WaitUntil([&] { return has(QStringLiteral("qr")); }, Bound));
  EXPECT_TRUE(has(QStringLiteral("status Inicializando...")));
  EXPECT_TRUE(has(QStringLiteral("status Conectado")));
  EXPECT_TRUE(has(QStringLiteral("info WhatsApp: conexão TCP estabelecida.")));
  {
    std::lock_guard g(lock);
    EXPECT_TRUE(image.startsWith("\x89PNG"));
  }
  EXPECT_FALSE(svc.SendText(QStringLiteral("5511977776666@c.us"), QStringLiteral("cedo")));

  FServer->Command({{QStringLiteral("op"), QStringLiteral("scan")},
                    {QStringLiteral("number"), QStringLiteral("5511988887777")}});
  ASSERT_TRUE(WaitUntil(
      [&] { return has(QStringLiteral("info WhatsApp autenticado: 5511988887777")); }, Bound));
  EXPECT_TRUE(has(QStringLiteral("status Conectando...")));
  EXPECT_TRUE(has(QStringLiteral("status ONLINE")));
  EXPECT_EQ(svc.ConnectedNumber(), QStringLiteral("5511988887777"));
  EXPECT_EQ(svc.CurrentStatus(), wasOnline);
  EXPECT_FALSE(has(QStringLiteral("erro Timeout na conexão WhatsApp.")));

  EXPECT_TRUE(svc.SendText(QStringLiteral("5511977776666@c.us"), QStringLiteral("pelo serviço")));
  ASSERT_EQ(FServer->Sent().size(), 1);
  EXPECT_EQ(FServer->Sent()[0].value(QStringLiteral("text")).toString(),
            QStringLiteral("pelo serviço"));

  FServer->Command({{QStringLiteral("op"), QStringLiteral("phoneUnlink")}});
  ASSERT_TRUE(WaitUntil(
      [&] { return has(QStringLiteral("erro Desconexão forçada pelo aparelho.")); }, Bound));
  EXPECT_FALSE(svc.IsAuthenticated());
  EXPECT_TRUE(svc.ConnectedNumber().isEmpty());
  EXPECT_FALSE(svc.SendText(QStringLiteral("5511977776666@c.us"), QStringLiteral("depois")));
  EXPECT_EQ(FServer->Sent().size(), 1);
}

// A login nobody completes: the component reports a time-out, which the service logs, and
// renews the code.
TEST_F(WebEngine, UnscannedQrIsATimeoutReportAndIsRenewed) {
  FOpt.QrTimeout = 2s;
  Start();
  FWeb->FormQrCodeStart(true);
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("qr")));
  // The page stops renewing the code: a time-out now, without waiting for the bound.
  FRec.Clear();
  FServer->Command({{QStringLiteral("op"), QStringLiteral("idleQr")}});
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("status:%1:0").arg(int(Server_TimeOut))));
  EXPECT_FALSE(FWeb->Authenticated());
  // Nobody has to ask again: a new code comes by itself, and the console says why.
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("qr"))) << FRec.Events.join(' ').toStdString();
  EXPECT_EQ(Warnings(),
            QStringList{QStringLiteral("O QR Code expirou sem ser lido; um novo será mostrado.")});
}

// A page that never loads (nothing answers at its address) is a time-out as well.
TEST_F(WebEngine, PageThatNeverLoadsEndsInATimeoutReport) {
  FOpt.PageUrl = QStringLiteral("http://127.0.0.1:9/");
  FOpt.PageTimeout = 3s;
  Start();
  FWeb->FormQrCodeStart(true);
  ASSERT_TRUE(FRec.WaitFor(QStringLiteral("status:%1:0").arg(int(Server_TimeOut))));
  EXPECT_FALSE(FRec.Has(QStringLiteral("qr")));
  EXPECT_FALSE(FWeb->Authenticated());
  {
    std::lock_guard lock(FRec.Lock);
    ASSERT_FALSE(FRec.Warnings.isEmpty());
    EXPECT_TRUE(FRec.Warnings.first().startsWith(
        QStringLiteral("Não foi possível abrir http://127.0.0.1:9/: net::")))
        << FRec.Warnings.first().toStdString();
  }
  // It keeps trying: the page is asked for again once its time is up.
  ASSERT_TRUE(WaitUntil(
      [&] { return FRec.Count(QStringLiteral("status:%1:0").arg(int(Server_TimeOut))) >= 2; },
      Bound));
}

// Start-up refusals: each a clear Portuguese message and no browser left running.
TEST(WebEngineStart, RefusesWithAClearMessage) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  struct TCase {
    const char* Name;
    std::function<void(TWebOptions&)> Change;
    QString Expected;
  };
  const TCase cases[] = {
      {"browser not found",
       [](TWebOptions& o) { o.Browser = QStringLiteral("/nao/existe/chromium"); },
       QStringLiteral("Navegador não encontrado: /nao/existe/chromium")},
      {"browser that does not start", [](TWebOptions& o) { o.Browser = QStringLiteral("false"); },
       QStringLiteral("O navegador")},
      {"wa-js changed after the build",
       [](TWebOptions& o) {
         o.Browser = QStringLiteral("/bin/true");
         o.WaJsSha256 = QString(64, QLatin1Char('0'));
       },
       QStringLiteral("O arquivo")},
      {"no bridge.js",
       [](TWebOptions& o) {
         o.Browser = QStringLiteral("/bin/true");
         o.ScriptFolder += QStringLiteral("/vazio");
       },
       QStringLiteral("Arquivo bridge.js não encontrado")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TWebOptions o = OptionsFor(tmp.path(), QStringLiteral("http://127.0.0.1:9/"));
    c.Change(o);
    TWebInject web(o);
    QString err;
    EXPECT_FALSE(web.StartMainProcess(err));
    EXPECT_TRUE(err.startsWith(c.Expected)) << err.toStdString();
    EXPECT_EQ(web.BrowserPid(), -1);
  }
}

// [WhatsApp] Navegador of Config.ini picks the browser of the WEB engine.
TEST(WebEngineStart, FactoryUsesTheConfiguredBrowser) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  kptest::TConfigIni()
      .Set("WhatsApp", "Modo", "WEB")
      .Set("WhatsApp", "Navegador", "/opt/nao-existe/chrome")
      .Write(tmp.path() + QStringLiteral("/Config.ini"));
  QString err;
  std::unique_ptr<TInject> inject = CreateInject(tmp.path(), err);
  ASSERT_NE(inject, nullptr) << err.toStdString();
  EXPECT_EQ(inject->EngineName(), QStringLiteral("WEB"));
  EXPECT_FALSE(inject->StartMainProcess(err));
  EXPECT_TRUE(err.contains(QStringLiteral("/opt/nao-existe/chrome"))) << err.toStdString();
}

// A TCP socket bound to a free port of 127.0.0.1, Port set; -1 when there is none.
int BindLoopback(quint16& Port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  Port = ntohs(addr.sin_port);
  return fd;
}

// WhatsApp Web out of reach (firewall, DNS, proxy): the console says which, and never gives
// the wa-js advice, which is for a page that loads and does not become ready.
struct TUnreachable {
  const char* name;
  const char* url;
  const char* proxy;
  const char* reason;
};
void PrintTo(const TUnreachable& c, std::ostream* os) { *os << c.name; }

class UnreachablePage : public WebEngine, public ::testing::WithParamInterface<TUnreachable> {};

TEST_P(UnreachablePage, SaysWhyAndNotWaJs) {
  const TUnreachable& c = GetParam();
  // %1: a port nobody listens on (Chromium itself refuses the well-known ones).
  QString url = QString::fromUtf8(c.url);
  if (url.contains(QLatin1String("%1"))) {
    quint16 port = 0;
    const int probe = BindLoopback(port);
    ASSERT_GE(probe, 0);
    close(probe);
    url = url.arg(port);
  }
  FOpt.PageUrl = url;
  FOpt.Proxy = QString::fromUtf8(c.proxy);
  FOpt.PageTimeout = 3s;
  Start();
  FWeb->FormQrCodeStart(true);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const QString& w : Warnings())
          if (w.contains(QStringLiteral("Recarregando a página"))) return true;
        return false;
      },
      Bound))
      << Warnings().join('\n').toStdString();
  const QStringList warnings = Warnings();
  ASSERT_FALSE(warnings.isEmpty());
  EXPECT_TRUE(warnings.first().startsWith(QStringLiteral("Não foi possível abrir %1: ").arg(url)))
      << warnings.first().toStdString();
  EXPECT_TRUE(warnings.first().contains(QString::fromUtf8(c.reason)))
      << warnings.first().toStdString();
  for (const QString& w : warnings) EXPECT_FALSE(w.contains("wa-js")) << w.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Networks, UnreachablePage,
    ::testing::Values(
        TUnreachable{"refused", "http://127.0.0.1:%1/", "",
                     "net::ERR_CONNECTION_REFUSED: a conexão foi recusada; verifique a rede"},
        TUnreachable{"unknown_name", "http://web.nao-existe.invalid/", "",
                     ": o nome web.nao-existe.invalid não foi encontrado (DNS)"},
        TUnreachable{"proxy_down", "http://web.nao-existe.invalid/", "http://127.0.0.1:9",
                     "net::ERR_PROXY_CONNECTION_FAILED: o proxy http://127.0.0.1:9 não deu "
                     "acesso à página"}),
    [](const auto& info) { return std::string(info.param.name); });

// [WhatsApp] Proxy reaches the browser: the page is asked of the proxy, which here only
// writes down what it is asked and answers 502.
TEST_F(WebEngine, PageIsAskedOfTheProxy) {
  quint16 port = 0;
  const int listener = BindLoopback(port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(listen(listener, 16), 0);
  std::mutex lock;
  std::string asked;
  std::atomic<bool> stop{false};
  std::thread proxy([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept(listener, nullptr, nullptr);
      if (c < 0) continue;
      // A connection opened ahead and left silent must not hold up the next one.
      timeval wait{0, 300000};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char buf[4096];
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n > 0) {
        std::lock_guard g(lock);
        asked.append(buf, size_t(n));
      }
      const char reply[] =
          "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] const ssize_t w = send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
      close(c);
    }
  });
  FOpt.PageUrl = QStringLiteral("http://web.nao-existe.invalid/");
  FOpt.Proxy = QStringLiteral("http://127.0.0.1:%1").arg(port);
  Start();
  FWeb->FormQrCodeStart(true);
  const bool reached = WaitUntil(
      [&] {
        std::lock_guard g(lock);
        return asked.find("GET http://web.nao-existe.invalid/ ") != std::string::npos;
      },
      Bound);
  stop = true;
  proxy.join();
  close(listener);
  std::lock_guard g(lock);
  EXPECT_TRUE(reached) << asked;
}

// The proxy of Config.ini, else https_proxy; a proxy with user and password is refused
// (it would show on the browser's command line) without showing the password.
TEST(WebEngineStart, FactoryTakesTheProxyOfConfigOrEnvironment) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString config = tmp.path() + QStringLiteral("/Config.ini");
  qputenv("https_proxy", "http://ambiente.local:3128");
  QString err;
  kptest::TConfigIni().Set("WhatsApp", "Modo", "WEB").Write(config);
  auto fromEnv = CreateInject(tmp.path(), err);
  ASSERT_NE(fromEnv, nullptr) << err.toStdString();
  EXPECT_EQ(dynamic_cast<TWebInject&>(*fromEnv).Options().Proxy, "http://ambiente.local:3128");

  kptest::TConfigIni()
      .Set("WhatsApp", "Modo", "WEB")
      .Set("WhatsApp", "Proxy", "http://proxy.empresa.local:8080")
      .Write(config);
  auto fromConfig = CreateInject(tmp.path(), err);
  ASSERT_NE(fromConfig, nullptr) << err.toStdString();
  EXPECT_EQ(dynamic_cast<TWebInject&>(*fromConfig).Options().Proxy,
            "http://proxy.empresa.local:8080");

  kptest::TConfigIni()
      .Set("WhatsApp", "Modo", "WEB")
      .Set("WhatsApp", "Proxy", "http://ana:segredo@proxy.empresa.local:8080")
      .Write(config);
  EXPECT_EQ(CreateInject(tmp.path(), err), nullptr);
  EXPECT_TRUE(err.startsWith("Proxy inválido em Config.ini")) << err.toStdString();
  EXPECT_FALSE(err.contains("segredo")) << err.toStdString();
  qunsetenv("https_proxy");
}

}  // namespace
