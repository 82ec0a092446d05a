// Receipts and incoming messages of the WEB engine: real bridge.js in real Chromium against the
// fake WhatsApp Web, whose chat.msg_ack_change and chat.new_message copy wa-js 4.6.0
// (registerAckMessageEvent.ts, registerNewMessageEvent.ts).
#include <gtest/gtest.h>

#include <algorithm>

#include <QJsonObject>
#include <QTemporaryDir>

#include "web/FakeWhatsAppServer.h"
#include "web/WebTestSupport.h"
#include "whatsapp/engine/WebInject.h"

namespace {

using namespace webtest;

// Each test starts from a logged-in session. SetUp starts the engine against the fake server and
// waits for the QR code. It then has the page scan it as 5511988887777 and waits until that number
// is reported.
class WebReceipts : public ::testing::Test {
 protected:
  void SetUp() override {
    // When RequireBrowser() is false, SetUp returns before server and web are made, so both stay
    // null.
    if (!RequireBrowser()) return;
    ASSERT_TRUE(tmp.isValid());
    server = std::make_unique<TFakeWhatsAppServer>(DataDir + QStringLiteral("/fake-whatsapp"));
    TWebOptions opt = OptionsFor(tmp.path(), server->Url());
    // The incoming test straddles this 1000-byte limit. B1 carries 2000 bytes and must arrive with
    // empty Media but MediaSize 2000, while M1's 10-byte PDF arrives whole.
    opt.RepliesMediaMax = 1000;
    web = std::make_unique<TWebInject>(opt);
    rec.Attach(*web);
    // Acks are recorded as "ack:<id>:<value>", the exact texts the tests wait for.
    web->OnAck = [this](const QString& Id, int Ack) {
      rec.Add(QStringLiteral("ack:%1:%2").arg(Id).arg(Ack));
    };
    // The message is stored under rec.Lock before "in:<id>" is recorded, so once WaitFor sees that
    // event, Incoming() already holds the message.
    web->OnIncoming = [this](const TIncomingMessage& M) {
      {
        std::lock_guard lock(rec.Lock);
        incoming.push_back(M);
      }
      rec.Add(QStringLiteral("in:") + M.MsgId);
    };
    QString err;
    ASSERT_TRUE(web->StartMainProcess(err)) << err.toStdString();
    web->FormQrCodeStart(true);
    ASSERT_TRUE(rec.WaitFor(QStringLiteral("qr")));
    // The scan is commanded only after the recorder has seen "qr".
    server->Command({{QStringLiteral("op"), QStringLiteral("scan")},
                     {QStringLiteral("number"), QStringLiteral("5511988887777")}});
    ASSERT_TRUE(rec.WaitFor(QStringLiteral("number:5511988887777")));
  }
  // Sends one command to the fake page and fails the test unless the server reports it done within
  // Bound.
  void Page(QJsonObject cmd) { ASSERT_TRUE(server->CommandDone(cmd, Bound)); }
  // Returns a copy taken under the lock, so the test can read it while the engine's callbacks may
  // still append.
  std::vector<TIncomingMessage> Incoming() {
    std::lock_guard lock(rec.Lock);
    return incoming;
  }

  QTemporaryDir tmp;
  std::unique_ptr<TFakeWhatsAppServer> server;
  kptest::TInjectEvents rec;
  std::unique_ptr<TWebInject> web;
  std::vector<TIncomingMessage> incoming;  // under rec.Lock
};

// The id a send returns is the one every receipt names, whichever address the receipt's key
// carries (a privacy id here, as the chat is); a failure after the hand-over comes as a
// negative ack, with WhatsApp's own value.
TEST_F(WebReceipts, SendReturnsTheIdThatReceiptsName) {
  // The page knows this chat only by the privacy id 99887766, so the send must go out to
  // 99887766@lid even though it was addressed to the number.
  Page({{QStringLiteral("op"), QStringLiteral("lidChat")},
        {QStringLiteral("number"), QStringLiteral("5511977776666")},
        {QStringLiteral("lid"), QStringLiteral("99887766")}});
  const QString id = web->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("oi"), {});
  ASSERT_FALSE(id.isEmpty());
  ASSERT_EQ(server->Sent().size(), 1);
  EXPECT_EQ(server->Sent()[0].value(QStringLiteral("to")).toString(),
            QStringLiteral("99887766@lid"));
  // The page's own message id must end in "_" followed by the id Send returned.
  EXPECT_TRUE(
      server->Sent()[0].value(QStringLiteral("id")).toString().endsWith(QLatin1Char('_') + id));
  // Ack 1 comes from the send itself, with no receipt command.
  EXPECT_TRUE(rec.WaitFor(QStringLiteral("ack:%1:1").arg(id)));

  // This receipt's key carries the privacy id, yet the ack must still name the id Send returned.
  Page({{QStringLiteral("op"), QStringLiteral("receipt")},
        {QStringLiteral("id"), id},
        {QStringLiteral("ack"), 2},
        {QStringLiteral("viaLid"), QStringLiteral("99887766")}});
  EXPECT_TRUE(rec.WaitFor(QStringLiteral("ack:%1:2").arg(id)));
  Page({{QStringLiteral("op"), QStringLiteral("receipt")},
        {QStringLiteral("id"), id},
        {QStringLiteral("ack"), 3}});
  EXPECT_TRUE(rec.WaitFor(QStringLiteral("ack:%1:3").arg(id)));

  const QString other = web->Send(QStringLiteral("5511977776666@c.us"), QStringLiteral("2"), {});
  // A failure ack of -7 must come through unchanged, as a negative value.
  Page({{QStringLiteral("op"), QStringLiteral("receipt")},
        {QStringLiteral("id"), other},
        {QStringLiteral("ack"), -7}});
  EXPECT_TRUE(rec.WaitFor(QStringLiteral("ack:%1:-7").arg(other)));
}

// Only one-to-one messages from others reach us, once each; a privacy id is turned into the
// number where the phone told it, otherwise kept and flagged.
TEST_F(WebReceipts, IncomingMessagesOfOneToOneChatsOnly) {
  const auto in = [](const char* id, const char* from, const char* server) {
    return QJsonObject{{QStringLiteral("op"), QStringLiteral("incoming")},
                       {QStringLiteral("id"), QLatin1String(id)},
                       {QStringLiteral("from"), QLatin1String(from)},
                       {QStringLiteral("server"), QLatin1String(server)},
                       {QStringLiteral("text"), QStringLiteral("já paguei")}};
  };
  // Group, status broadcast and own messages are the three that must not arrive. The quoted one,
  // flagged as ciphertext, still must.
  QJsonObject group = in("G1", "120363000000", "g.us");
  QJsonObject status = in("S1", "status", "broadcast");
  QJsonObject own = in("O1", "5511977776666", "c.us");
  own.insert(QStringLiteral("fromMe"), true);
  QJsonObject quoted = in("Q1", "5511977776666", "c.us");
  quoted.insert(QStringLiteral("quoted"), QStringLiteral("3EB0ABCDEF"));
  quoted.insert(QStringLiteral("ciphertext"), true);
  // Mapping lid 4455 to a number makes L1 arrive from 5511966665555 with FromLid false. L2's
  // unmapped 7788 is kept as it is and flagged.
  Page({{QStringLiteral("op"), QStringLiteral("lidMap")},
        {QStringLiteral("lid"), QStringLiteral("4455")},
        {QStringLiteral("number"), QStringLiteral("5511966665555")}});
  QJsonObject media = in("M1", "5511977776666", "c.us");
  media.insert(QStringLiteral("type"), QStringLiteral("document"));
  media.insert(QStringLiteral("filename"), QStringLiteral("comprovante.pdf"));
  media.insert(QStringLiteral("media"), QString::fromLatin1(QByteArray("%PDF-1.4 x").toBase64()));
  QJsonObject big = in("B1", "5511977776666", "c.us");
  big.insert(QStringLiteral("type"), QStringLiteral("image"));
  big.insert(QStringLiteral("media"), QString::fromLatin1(QByteArray(2000, 'x').toBase64()));

  // Eight commands go in, and the check below expects exactly five of them to arrive.
  for (const QJsonObject& c :
       {group, status, own, quoted, in("L1", "4455", "lid"), in("L2", "7788", "lid"), media, big})
    Page(c);
  ASSERT_TRUE(rec.WaitFor(QStringLiteral("in:B1")));
  ASSERT_TRUE(rec.WaitFor(QStringLiteral("in:Q1")));
  // Its media downloads a while after it came.
  ASSERT_TRUE(rec.WaitFor(QStringLiteral("in:M1")));
  const std::vector<TIncomingMessage> got = Incoming();
  QStringList ids;
  for (const auto& m : got) ids << m.MsgId;
  ids.sort();
  // Sorted first, since arrival order is not part of the check.
  EXPECT_EQ(ids, (QStringList{"B1", "L1", "L2", "M1", "Q1"}));
  for (const auto& m : got) {
    SCOPED_TRACE(m.MsgId.toStdString());
    EXPECT_EQ(m.Text, QStringLiteral("já paguei"));
    if (m.MsgId == QLatin1String("Q1")) {
      EXPECT_EQ(m.From, QStringLiteral("5511977776666"));
      EXPECT_EQ(m.QuotedMsgId, QStringLiteral("3EB0ABCDEF"));
    } else if (m.MsgId == QLatin1String("L1")) {
      EXPECT_EQ(m.From, QStringLiteral("5511966665555"));
      EXPECT_FALSE(m.FromLid);
    } else if (m.MsgId == QLatin1String("L2")) {
      EXPECT_EQ(m.From, QStringLiteral("7788"));
      EXPECT_TRUE(m.FromLid);
    } else if (m.MsgId == QLatin1String("M1")) {
      EXPECT_EQ(m.Media, QByteArray("%PDF-1.4 x"));
      EXPECT_EQ(m.FileName, QStringLiteral("comprovante.pdf"));
    } else if (m.MsgId == QLatin1String("B1")) {
      EXPECT_TRUE(m.Media.isEmpty());  // above the size limit
      EXPECT_EQ(m.MediaSize, 2000);
    }
  }
}

// The time of an incoming message is the page's number: one no integer holds (found by
// fuzz_bridge_events) reads as unknown, 0, and the message still arrives.
TEST_F(WebReceipts, IncomingTimeOutOfRangeReadsAsUnknown) {
  // 1700000000 fits and comes through as is. ±1e300 fit no 64-bit integer and must read as 0.
  const struct {
    const char* id;
    double t;
    qint64 expected;
  } cases[] = {{"T1", 1700000000, 1700000000}, {"T2", 1e300, 0}, {"T3", -1e300, 0}};
  for (const auto& c : cases)
    Page({{QStringLiteral("op"), QStringLiteral("incoming")},
          {QStringLiteral("id"), QLatin1String(c.id)},
          {QStringLiteral("from"), QStringLiteral("5511977776666")},
          {QStringLiteral("text"), QStringLiteral("oi")},
          {QStringLiteral("t"), c.t}});
  for (const auto& c : cases) ASSERT_TRUE(rec.WaitFor(QStringLiteral("in:") + QLatin1String(c.id)));
  const std::vector<TIncomingMessage> got = Incoming();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Found by id, because the three may arrive in any order.
    const auto m = std::find_if(got.begin(), got.end(), [&](const TIncomingMessage& x) { return x.MsgId == QLatin1String(c.id); });
    ASSERT_NE(m, got.end());
    EXPECT_EQ(m->Timestamp, c.expected);
    EXPECT_EQ(m->Text, QStringLiteral("oi"));
  }
}

}  // namespace
