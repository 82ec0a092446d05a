// The pinned wa-js itself (node_modules/@wppconnect/wa-js/dist/wppconnect-wa.js, the file the
// build ships) in a real Chromium: it is the version package.json pins, and everything
// bridge.js touches is there with the right type. An update of wa-js that renames or drops
// one of them fails here, not in a customer's send.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <chrono>
#include <thread>

#include "FakeWhatsAppServer.h"
#include "WebTestSupport.h"
#include "whatsapp/engine/CdpPipe.h"
#include "whatsapp/engine/WebInject.h"

namespace {

QByteArray ReadAll(const QString& Path) {
  QFile f(Path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The version of @wppconnect/wa-js that package.json pins.
QString PinnedVersion() {
  const QJsonObject pkg =
      QJsonDocument::fromJson(ReadAll(QStringLiteral(KP_SOURCE_DIR "/package.json"))).object();
  return pkg.value(QStringLiteral("dependencies"))
      .toObject()
      .value(QStringLiteral("@wppconnect/wa-js"))
      .toString();
}

// Member of window (dotted path) -> what the bridge needs it to be.
struct TMember {
  const char* Path;
  const char* Type;
};

// Every member of WPP that bridge.js uses. "getter" means a property that exists but whose
// value WhatsApp Web supplies once the page is WhatsApp's (wa-js finds the module then).
constexpr TMember kMembers[] = {
    {"WPP.version", "string"},
    {"WPP.supportedWhatsappWeb", "string"},
    {"WPP.isReady", "boolean"},
    {"WPP.isFullReady", "boolean"},
    {"WPP.isInjected", "boolean"},
    {"WPP.on", "function"},
    {"WPP.conn.isAuthenticated", "function"},
    {"WPP.conn.getStreamData", "function"},
    {"WPP.conn.getMyUserId", "function"},
    {"WPP.conn.getAuthCode", "function"},
    {"WPP.conn.refreshQR", "function"},
    {"WPP.conn.logout", "function"},
    {"WPP.conn.needsUpdate", "function"},
    {"WPP.conn.isMainLoaded", "function"},
    {"WPP.contact.queryWidExists", "function"},
    {"WPP.chat.sendTextMessage", "function"},
    {"WPP.chat.sendFileMessage", "function"},
    {"WPP.chat.getMessageById", "function"},
    {"WPP.chat.find", "function"},
    {"WPP.chat.generateMessageID", "function"},
    {"WPP.chat.downloadMedia", "function"},
    {"WPP.chat.deleteMessage", "function"},
    {"WPP.contact.getPnLidEntry", "function"},
    {"WPP.util.createWid", "function"},
    {"WPP.whatsapp.functions.queryWidExists", "getter"},
    {"WPP.whatsapp.Socket", "getter"},
    {"WPP.whatsapp.MsgStore", "getter"},
};

// Events bridge.js listens to; wa-js names them in its bundle where it emits them.
constexpr const char* kEvents[] = {
    "conn.auth_code_change", "conn.require_auth", "conn.qrcode_idle",         "conn.authenticated",
    "conn.main_loaded",      "conn.main_ready",   "conn.stream_mode_changed", "conn.online",
    "conn.logout_reason",    "conn.logout",       "conn.needs_update",        "loader.ready",
    "loader.full_ready",     "chat.msg_ack_change", "chat.new_message",
};

// Message fields, store events, error codes and result fields that bridge.js reads or
// branches on, as the wa-js bundle spells them where it reads, defines or throws them
// (registerNewMessageEvent.ts, registerAckMessageEvent.ts, getPnLidEntry.ts,
// getMessageById.ts, assertChat.ts, prepareRawMessage.ts, sendRawMessage.ts, getAuthCode.ts,
// sendFileMessage.ts, getQuotedMsgKey.ts, deleteMessage.ts).
constexpr const char* kWords[] = {"quotedMsgId",
                                  "quotedStanzaID",
                                  "message_not_have_a_reply",
                                  "mediaStage",
                                  "isNewMsg",
                                  "isStatusV3",
                                  "change:ack",
                                  "phoneNumber",
                                  "msg_not_found",
                                  "chat_not_found",
                                  "message_key_remote_id_is_not_same_of_chat",
                                  "message_key_is_not_from_me",
                                  "file_too_large",
                                  "sendMsgResult",
                                  "messageSendResult",
                                  "fullCode",
                                  "isDeleted"};

TEST(WaJsContract, PinnedFileHasTheVersionAndEveryMemberTheBridgeUses) {
  if (!webtest::RequireBrowser()) return;
  const QString browser = FindBrowser(QString());
  const QByteArray waJs = ReadAll(QStringLiteral(KP_WAJS_FILE));
  ASSERT_FALSE(waJs.isEmpty()) << "run scripts/npm-deps: " << KP_WAJS_FILE;
  const QString pinned = PinnedVersion();
  ASSERT_FALSE(pinned.isEmpty());
  // The file the program checks at start is this very file.
  ASSERT_EQ(QString::fromLatin1(QCryptographicHash::hash(waJs, QCryptographicHash::Sha256).toHex()),
            BuiltWaJsSha256());

  for (const char* e : kEvents) {
    SCOPED_TRACE(e);
    EXPECT_TRUE(waJs.contains(QByteArray("\"") + e + "\"") ||
                waJs.contains(QByteArray("'") + e + "'"))
        << "wa-js no longer names the event " << e;
  }

  for (const char* w : kWords) {
    SCOPED_TRACE(w);
    EXPECT_TRUE(waJs.contains(w)) << "wa-js no longer names " << w;
  }

  // A blank page on 127.0.0.1 (wa-js needs a real origin), with wa-js injected as the engine
  // injects it: our WPPConfig first, then the file.
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  QDir(tmp.path()).mkpath(QStringLiteral("site"));
  {
    QFile page(tmp.path() + QStringLiteral("/site/index.html"));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body></body></html>");
  }
  TFakeWhatsAppServer server(tmp.path() + QStringLiteral("/site"));

  TCdpPipe pipe([](const QString&, const QJsonObject&, const QString&) {}, [] {});
  QString err;
  QStringList args{QStringLiteral("--headless=new"),
                   QStringLiteral("--user-data-dir=") + tmp.path() + QStringLiteral("/profile"),
                   QStringLiteral("--no-first-run"),
                   QStringLiteral("--disable-gpu"),
                   QStringLiteral("--disable-dev-shm-usage"),
                   QStringLiteral("about:blank")};
  if (::geteuid() == 0) args << QStringLiteral("--no-sandbox");
  ASSERT_TRUE(pipe.Launch(browser, args, {}, err)) << err.toStdString();
  QString target;
  for (const QJsonValue& t : pipe.Call(QStringLiteral("Target.getTargets"))
                                 .value(QStringLiteral("targetInfos"))
                                 .toArray())
    if (t.toObject().value(QStringLiteral("type")).toString() == QStringLiteral("page"))
      target = t.toObject().value(QStringLiteral("targetId")).toString();
  ASSERT_FALSE(target.isEmpty());
  const QString session =
      pipe.Call(QStringLiteral("Target.attachToTarget"),
                {{QStringLiteral("targetId"), target}, {QStringLiteral("flatten"), true}})
          .value(QStringLiteral("sessionId"))
          .toString();
  pipe.Call(QStringLiteral("Page.enable"), {}, session);
  pipe.Call(QStringLiteral("Page.addScriptToEvaluateOnNewDocument"),
            {{QStringLiteral("source"), WaJsPrelude() + QString::fromUtf8(waJs)}}, session);
  pipe.Call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), server.Url()}}, session);

  auto evaluate = [&](const QString& Expression) {
    return pipe
        .Call(QStringLiteral("Runtime.evaluate"),
              {{QStringLiteral("expression"), Expression}, {QStringLiteral("returnByValue"), true}},
              session)
        .value(QStringLiteral("result"))
        .toObject()
        .value(QStringLiteral("value"));
  };
  // Until the navigation is done and wa-js has run.
  ASSERT_TRUE(kptest::WaitUntil(
      [&] {
        return evaluate(QStringLiteral("location.protocol === 'http:' && typeof window.WPP === "
                                       "'object'"))
            .toBool();
      },
      30))
      << "wa-js did not define window.WPP";

  EXPECT_EQ(evaluate(QStringLiteral("WPP.version")).toString().toStdString(), pinned.toStdString());
  // Our configuration reached wa-js: no analytics, no third-party link-preview servers.
  EXPECT_TRUE(evaluate(QStringLiteral("WPP.config.disableGoogleAnalytics === true")).toBool());
  EXPECT_TRUE(evaluate(QStringLiteral("Array.isArray(WPP.config.linkPreviewApiServers) && "
                                      "WPP.config.linkPreviewApiServers.length === 0"))
                  .toBool());

  for (const TMember& m : kMembers) {
    SCOPED_TRACE(m.Path);
    const QString path = QString::fromLatin1(m.Path);
    const QString parent = path.section(QLatin1Char('.'), 0, -2);
    const QString name = path.section(QLatin1Char('.'), -1);
    const QString expr =
        QString::fromLatin1(m.Type) == QStringLiteral("getter")
            ? QStringLiteral(
                  "(function(){var o=%1;return o!=null&&(%2 in o)?'getter':'missing';})()")
                  .arg(parent, QString::fromUtf8(
                                   QJsonDocument(QJsonArray{name}).toJson(QJsonDocument::Compact))
                                   .mid(1)
                                   .chopped(1))
            : QStringLiteral("(function(){try{return typeof %1;}catch(e){return 'throws';}})()")
                  .arg(path);
    EXPECT_EQ(evaluate(expr).toString().toStdString(), std::string(m.Type));
  }

  // sendFileMessage turns its content into a File with util/convertToFile.ts: a File is taken
  // as it is, so the browser's file from disk is never copied, and its own name and type are
  // what WhatsApp gets, not options.filename and mimetype (the bridge wraps it for that).
  const QJsonObject asFile =
      pipe.Call(QStringLiteral("Runtime.evaluate"),
                {{QStringLiteral("expression"),
                  QStringLiteral("(async function(){var f=new File([new Uint8Array([37,80,68,70])],"
                                 "'boleto.pdf',{type:'application/pdf'});"
                                 "var r=await WPP.util.convertToFile(f,'text/plain','outro.txt');"
                                 "return [r===f,r.name,r.type].join('|');})()")},
                 {QStringLiteral("awaitPromise"), true},
                 {QStringLiteral("returnByValue"), true}},
                session)
          .value(QStringLiteral("result"))
          .toObject();
  EXPECT_EQ(asFile.value(QStringLiteral("value")).toString().toStdString(),
            "true|boleto.pdf|application/pdf");
  pipe.Close(std::chrono::seconds(5));
}

}  // namespace
