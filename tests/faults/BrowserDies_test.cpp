// The browser of the WEB engine dies while a row's message is being sent (the fake WhatsApp
// Web page of the engine tests, real Chromium, the controller over SQLite). A message the page
// never took goes again later with its attempt given back; one it took is looked up by its id
// once the browser is back and recorded as sent. Never both, never lost: the engine comes back
// with the same session and the whole table goes out once.

#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <csignal>
#include <thread>

#include "FaultSupport.h"
#include "web/FakeWhatsAppServer.h"
#include "web/WebTestSupport.h"

using namespace kpfaults;

namespace {

constexpr int kRows = 4;

enum class TMoment {
  BrowserFrozenThenKilled,  // the send goes to a browser that no longer answers
  KilledAsThePageSends,     // the page has just delivered the message
};

struct TBrowserDeath {
  const char* name;
  TMoment moment;
};

void PrintTo(const TBrowserDeath& b, std::ostream* os) { *os << b.name; }

class BrowserDies : public SandboxFixture, public ::testing::WithParamInterface<TBrowserDeath> {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    if (!webtest::RequireBrowser()) return;
    server =
        std::make_unique<TFakeWhatsAppServer>(webtest::DataDir + QStringLiteral("/fake-whatsapp"));
    options = webtest::OptionsFor(tmp.path(), server->Url());
    dbPath = folder + QStringLiteral("integ.db");
    db = SqliteIntegracao(dbPath, QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    WriteConfig(SqliteBank(dbPath), 0, 3, false);
  }
  void TearDown() override {
    if (web) {
      const long pid = web->BrowserPid();
      if (pid > 0) ::kill(pid_t(pid), SIGCONT);
    }
    // The component first: no event of its engine thread can reach a freed controller.
    web.reset();
    c.reset();
    server.reset();
    db.reset();
    SandboxFixture::TearDown();
  }
  // The engine and the controller wired as the window wires them, logged in by a scan.
  void StartWeb() {
    web = std::make_unique<TWebInject>(options);
    TWebInject* w = web.get();
    c = std::make_unique<TMainController>(w, folder, waiter);
    c->OnLog = log.Sink();
    web->OnWarning = [this](const QString& m) { log.Sink()(QStringLiteral("aviso: ") + m, true); };
    WireComponent(*web, *c);
    QString error;
    ASSERT_TRUE(web->StartMainProcess(error)) << error.toStdString();
    ASSERT_TRUE(c->TryConnectDB(error)) << error.toStdString();
    c->RequestWhatsAppAuth();
    ASSERT_TRUE(server->WaitFor([&] { return !server->QrCodes().isEmpty(); }, webtest::Bound));
    server->Command({{QStringLiteral("op"), QStringLiteral("scan")},
                     {QStringLiteral("number"), QStringLiteral("5511988887777")}});
    ASSERT_TRUE(WaitUntil([&] { return c->IsWhatsAppAuthenticated(); }, 60));
    // The session is in the profile, as within seconds in real use: a restart keeps it.
    ASSERT_TRUE(WaitUntil(
        [&] { return webtest::InLocalStorage(options.ProfileFolder, "fakeWaSession"); }, 60));
    log.Take();
  }
  int Unsent() {
    QSqlQuery q(db->Db());
    q.exec(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO WHERE STATUS <> 1"));
    q.next();
    return q.value(0).toInt();
  }
  // Whether the page stored the message with this text acknowledged by the server.
  bool AckedInStore(const QString& Text) {
    const QJsonObject chats = QJsonDocument::fromJson(server->Store()).object();
    for (const QJsonValue& chat : chats) {
      const QJsonObject messages = chat.toObject();
      for (const QJsonValue& m : messages) {
        const QJsonObject msg = m.toObject();
        if (msg.value(QStringLiteral("body")).toString() == Text &&
            msg.value(QStringLiteral("ack")).toInt() >= 1)
          return true;
      }
    }
    return false;
  }
  // How many times the page sent each text.
  QMap<QString, int> PageCounts() {
    QMap<QString, int> n;
    for (const QJsonObject& o : server->Sent())
      ++n[o.value(QStringLiteral("to")).toString() + QLatin1Char('|') +
          o.value(QStringLiteral("text")).toString()];
    return n;
  }

  std::unique_ptr<TFakeWhatsAppServer> server;
  TWebOptions options;
  std::unique_ptr<TWebInject> web;
  QString dbPath;
  std::unique_ptr<TTestDb> db;
};

TEST_P(BrowserDies, RowIsEitherAFailedAttemptOrHandedOverNeverBoth) {
  const TBrowserDeath& b = GetParam();
  StartWeb();
  QStringList expected;
  std::vector<int> ids;
  QStringList texts;
  for (int i = 1; i <= kRows; ++i) {
    const QString digits = QStringLiteral("551197777%1").arg(i, 4, 10, QLatin1Char('0'));
    const QString texto = QStringLiteral("mensagem %1 pelo navegador").arg(i);
    texts << texto;
    ids.push_back(db->Insert(digits, texto));
    expected << digits + QStringLiteral("@c.us|") + texto;
  }
  const int victim = ids[1];
  const long firstPid = web->BrowserPid();
  ASSERT_GT(firstPid, 0);
  const qsizetype qrsBefore = server->QrCodes().size();

  std::thread killer;
  int pauses = 0;
  waiter->OnWait = [&](std::chrono::milliseconds) {
    ++pauses;
    // Before the third row the engine has seen its frozen browser die, as the real pause
    // allows. (A send the page took waits for the restarted page, which is ready by then.)
    if (pauses == 3 && b.moment == TMoment::BrowserFrozenThenKilled)
      WaitUntil([&] { return !web->Authenticated(); }, 20);
    if (pauses != 2) return;  // the pause before the second row
    if (b.moment == TMoment::BrowserFrozenThenKilled) {
      // Frozen now, killed while the send waits for its answer.
      ASSERT_EQ(::kill(pid_t(firstPid), SIGSTOP), 0);
      killer = std::thread([firstPid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::kill(pid_t(firstPid), SIGKILL);
      });
    } else {
      // Killed once the page has the server's acknowledgement of it in its store; killed
      // before, the message is in its chat without one and counts as handed over with a
      // warning, which is another case.
      killer = std::thread([this, firstPid, victimText = texts[1]] {
        server->WaitFor([&] { return server->Sent().size() >= 2 && AckedInStore(victimText); },
                        webtest::Bound);
        ::kill(pid_t(firstPid), SIGKILL);
      });
    }
  };
  QStringList lines = Cycle();
  if (killer.joinable()) killer.join();
  waiter->OnWait = nullptr;

  const QString sentLine = QStringLiteral("I:[ID %1] Mensagem enviada → ").arg(victim);
  const QString failLines[] = {QStringLiteral("E:[ID %1] Falha no envio → ").arg(victim),
                               QStringLiteral("E:[ID %1] Erro ao enviar: ").arg(victim)};
  const bool handedOver = std::any_of(lines.cbegin(), lines.cend(),
                                      [&](const QString& l) { return l.startsWith(sentLine); });
  const bool failed = std::any_of(lines.cbegin(), lines.cend(), [&](const QString& l) {
    return l.startsWith(failLines[0]) || l.startsWith(failLines[1]);
  });
  EXPECT_FALSE(handedOver && failed) << lines.join('\n').toStdString();
  const auto row = db->Row(victim);
  ASSERT_TRUE(row.has_value());
  if (b.moment == TMoment::BrowserFrozenThenKilled) {
    // The page never took it: not sent, not a failure of the row; its attempt is given back.
    EXPECT_FALSE(handedOver || failed) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains(
        QStringLiteral("E:[ID %1] WhatsApp não está pronto para envio.").arg(victim)))
        << lines.join('\n').toStdString();
    EXPECT_EQ(row->Tentativas, 0);
    EXPECT_EQ(row->Status, 0);
  } else {
    // The page took it: found in its chat once the browser is back, and recorded as sent.
    EXPECT_TRUE(handedOver) << lines.join('\n').toStdString();
    EXPECT_EQ(row->Tentativas, 1);
    EXPECT_EQ(row->Status, 1);
  }
  EXPECT_TRUE(lines.filter(QStringLiteral("Sem confirmação do WhatsApp Web")).isEmpty())
      << lines.join('\n').toStdString();

  // The engine comes back with the same session, without a new scan, and the rest goes out.
  ASSERT_TRUE(WaitUntil([&] { return c->IsWhatsAppAuthenticated(); }, 120))
      << log.Lines().join('\n').toStdString();
  EXPECT_NE(web->BrowserPid(), firstPid);
  EXPECT_EQ(server->QrCodes().size(), qrsBefore);
  for (int i = 0; i < 5 && Unsent() > 0; ++i) lines += Cycle();
  for (int id : ids) {
    const auto r = db->Row(id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, 1) << "row " << id << "\n" << lines.join('\n').toStdString();
  }
  // One attempt each way: the given-back one did not count.
  EXPECT_EQ(db->Row(victim)->Tentativas, 1);

  TFigures figures;
  figures.Injected = 1;
  const QMap<QString, int> counts = PageCounts();
  figures.Count(expected, counts);
  figures.Report(b.name);
  EXPECT_EQ(figures.Duplicates, 0);
  EXPECT_EQ(figures.Lost, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Web, BrowserDies,
    ::testing::Values(TBrowserDeath{"frozen_then_killed", TMoment::BrowserFrozenThenKilled},
                      TBrowserDeath{"killed_as_the_page_sends", TMoment::KilledAsThePageSends}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
