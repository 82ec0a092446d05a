// The installed service end to end on the WEB engine: kroparvolta-service as a process, with
// bridge.js and a wa-js file beside it, Chromium, and [WhatsApp] Endereco pointing at the fake
// WhatsApp Web (its wa-js accepted through [WhatsApp] WaJsSha256).
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <csignal>
#include <map>

#include "FakeWhatsAppServer.h"
#include "WebTestSupport.h"
#include "support/Integracao.h"
#include "support/ServiceProcess.h"
#include "whatsapp/engine/QrPng.h"
#include "whatsapp/engine/WebInject.h"

using namespace kptest;

namespace {

// The store this build of the test runs on: SQLite, or the server KP_WEB_SERVICE_STORE names.
#ifdef KP_WEB_SERVICE_STORE
const QString kStore = QStringLiteral(KP_WEB_SERVICE_STORE);
#else
const QString kStore = QStringLiteral("SQLITE");
#endif

// As installed: the executable with bridge.js and the wa-js file (here the fake) beside it.
void InstallService(const QString& Bin) {
  ASSERT_TRUE(QDir().mkpath(Bin));
  ASSERT_TRUE(
      QFile::copy(QStringLiteral(KP_SERVICE_EXE), Bin + QStringLiteral("kroparvolta-service")));
  ASSERT_TRUE(QFile::copy(webtest::BridgeUnderTest() + QStringLiteral("/bridge.js"),
                          Bin + QStringLiteral("bridge.js")));
  ASSERT_TRUE(QFile::copy(QStringLiteral(KP_TEST_DATA_DIR "/fake-whatsapp/fake-wa.js"),
                          Bin + QStringLiteral("wppconnect-wa.js")));
}

#ifndef KP_WEB_SERVICE_STORE
TEST(ServiceWeb, LoginSendsRefusalsAndUnlinkThroughTheRealService) {
  if (!webtest::RequireBrowser()) return;
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  TFakeWhatsAppServer server(QStringLiteral(KP_TEST_DATA_DIR "/fake-whatsapp"));

  // As installed: the executable with bridge.js and the wa-js file (here the fake) beside it.
  const QString bin = tmp.path() + QStringLiteral("/bin/");
  const QString app = tmp.path() + QStringLiteral("/app/");
  ASSERT_TRUE(QDir().mkpath(app));
  InstallService(bin);

  const QString dbPath = app + QStringLiteral("integracao.db");
  auto db = SqliteIntegracao(dbPath);
  const int refused = db->Insert(QStringLiteral("11 97777-6666"), QStringLiteral("recusada"));
  // A number WhatsApp's lookup always turns away: its row must not hold the others back.
  const int stuck = db->Insert(QStringLiteral("11 97777-4444"), QStringLiteral("sem consulta"));
  // A contact whose chat WhatsApp keeps under its privacy id.
  const int lid = db->Insert(QStringLiteral("11 97777-3333"), QStringLiteral("para o lid"));
  const int sent = db->Insert(QStringLiteral("11 97777-5555"), QStringLiteral("Olá pelo WhatsApp"));
  TConfigIni::Service(QStringLiteral("WEB"))
      .Banco(QStringLiteral("SQLITE"), dbPath)
      .Set("Config", "MaxRetries", 1)
      .Set("WhatsApp", "Endereco", server.Url())
      .Set("WhatsApp", "WaJsSha256", webtest::Sha256(bin + QStringLiteral("wppconnect-wa.js")))
      .WriteIn(app);

  TServiceRun svc(app);
  svc.Program = bin + QStringLiteral("kroparvolta-service");
  svc.Start();
  const QString& out = svc.Out;
  auto await = [&](const QString& Text, int Times = 1) {
    return svc.AwaitOutput(Text, 120, Times);
  };

  const QString scanHint = QStringLiteral("Escaneie o QR Code abaixo");
  ASSERT_TRUE(await(scanHint)) << out.toStdString();
  // The page's code, in the terminal and in qrcode.png.
  QFile png(app + QStringLiteral("qrcode.png"));
  ASSERT_TRUE(WaitUntil([&] { return png.exists(); }, 30));
  ASSERT_TRUE(png.open(QIODevice::ReadOnly));
  EXPECT_TRUE(png.readAll().startsWith("\x89PNG"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        svc.Pump();
        for (const QString& code : server.QrCodes())
          if (out.contains(QrCodeTerminal(code))) return true;
        return false;
      },
      30))
      << out.toStdString();

  // WhatsApp refuses the first send (it resolves, with a network error).
  ASSERT_TRUE(server.CommandDone({{QStringLiteral("op"), QStringLiteral("hook")},
                                  {QStringLiteral("name"), QStringLiteral("refuse")},
                                  {QStringLiteral("value"), QStringLiteral("ERROR_NETWORK")}},
                                 std::chrono::seconds(60)));
  ASSERT_TRUE(server.CommandDone({{QStringLiteral("op"), QStringLiteral("hook")},
                                  {QStringLiteral("name"), QStringLiteral("lookupFailsFor")},
                                  {QStringLiteral("value"), QStringLiteral("5511977774444")}},
                                 std::chrono::seconds(60)));
  ASSERT_TRUE(server.CommandDone({{QStringLiteral("op"), QStringLiteral("lidChat")},
                                  {QStringLiteral("number"), QStringLiteral("5511977773333")},
                                  {QStringLiteral("lid"), QStringLiteral("208877665544")}},
                                 std::chrono::seconds(60)));
  server.Command({{QStringLiteral("op"), QStringLiteral("scan")},
                  {QStringLiteral("number"), QStringLiteral("5511988887777")}});
  ASSERT_TRUE(await(QStringLiteral("WHATSAPP CONECTADO!"))) << out.toStdString();
  ASSERT_TRUE(await(QStringLiteral("WhatsApp autenticado: 5511988887777"))) << out.toStdString();

  ASSERT_TRUE(await(QStringLiteral("[ID %1] Mensagem enviada → 11 97777-5555").arg(sent)))
      << out.toStdString();
  // One attempt allowed here: a failure that counted it says why and leaves an error row.
  const auto failedOnce = [&](int Id, const QString& Why) {
    EXPECT_TRUE(out.contains(QStringLiteral("[ERRO] [ID %1] ").arg(Id) + Why)) << out.toStdString();
    EXPECT_EQ(db->Row(Id)->Status, 2);
    EXPECT_EQ(db->Row(Id)->Tentativas, 1);
  };
  failedOnce(refused, QStringLiteral("Erro ao enviar: O WhatsApp recusou o envio para "
                                     "5511977776666@c.us: falha de rede"));
  // The lookup's failure was that row's own (WhatsApp answered the next one).
  failedOnce(stuck, QStringLiteral("A falha é só desta mensagem: o WhatsApp atendeu a seguinte. "
                                   "Tentativa contada."));
  EXPECT_TRUE(out.contains(QStringLiteral("[ID %1] Mensagem enviada → 11 97777-3333").arg(lid)))
      << out.toStdString();
  EXPECT_TRUE(WaitUntil([&] { return db->Row(sent)->Status == 1; }, 30));
  EXPECT_EQ(db->Row(lid)->Status, 1);
  ASSERT_EQ(server.Sent().size(), 2);
  EXPECT_EQ(server.Sent()[0].value(QStringLiteral("to")).toString(),
            QStringLiteral("208877665544@lid"));
  EXPECT_EQ(server.Sent()[0].value(QStringLiteral("text")).toString(),
            QStringLiteral("para o lid"));
  EXPECT_EQ(server.Sent()[1].value(QStringLiteral("text")).toString(),
            QStringLiteral("Olá pelo WhatsApp"));
  EXPECT_FALSE(out.contains(QStringLiteral("Sem confirmação"))) << out.toStdString();

  // The phone unlinks the device: said so, and a new code comes for a new scan.
  const qsizetype codes = out.count(scanHint);
  server.Command({{QStringLiteral("op"), QStringLiteral("phoneUnlink")}});
  ASSERT_TRUE(await(QStringLiteral("Desconexão forçada pelo aparelho."))) << out.toStdString();
  ASSERT_TRUE(await(scanHint, int(codes) + 1)) << out.toStdString();

  EXPECT_EQ(svc.Terminate(), 0) << out.toStdString();
}
#endif

// Every reply the page raises reaches INTEGRACAO_RESPOSTAS through the real service: whether
// or not it quotes anything (wa-js's quotedMsgId getter throws on one that does not), with its
// media, without it when the download hangs and the page reloads meanwhile, and with the
// customer's number for a privacy id (@lid) where anything tells it.
TEST(ServiceWeb, EveryReplyIsStoredWithItsSender) {
  if (!webtest::RequireBrowser()) return;
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  TFakeWhatsAppServer server(QStringLiteral(KP_TEST_DATA_DIR "/fake-whatsapp"));
  const QString bin = tmp.path() + QStringLiteral("/bin/");
  const QString app = tmp.path() + QStringLiteral("/app/");
  ASSERT_TRUE(QDir().mkpath(app));
  InstallService(bin);

  // The message files' producer: its messages and its replies (Respostas) in one folder.
  const bool files = kStore == QStringLiteral("INI");
  const QString messages = app + QStringLiteral("mensagens/");
  TBankConfig bank;
  std::unique_ptr<TTestDb> db;
  int plain = 0;
  if (files) {
    bank = TBankConfig::DefaultForDriver(QStringLiteral("INI"));
    bank.Database = messages;
    ASSERT_TRUE(QDir().mkpath(messages));
    const auto message = [&](const char* Name, const char* Destino, const char* Texto) {
      QFile f(messages + QLatin1String(Name));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(QByteArray("[ENVIO]\r\nDESTINO=") + Destino + "\r\nTEXTO=" + Texto + "\r\n");
    };
    message("a.ini", "11 97777-3333", "para o lid");
    message("b.ini", "11 97777-5555", "boleto");
  } else if (kStore == QStringLiteral("SQLITE")) {
    bank = SqliteBank(app + QStringLiteral("integracao.db"));
    db = SqliteIntegracao(bank.Database);
  } else {
    db = ServerIntegracao(kStore, bank);
    if (!db) return;  // skipped, or a fatal failure under CI
    for (const char* t : {"INTEGRACAO_RESPOSTAS", "PARVOLTA_MIGRATIONS"})
      db->TryExec(QStringLiteral("DROP TABLE %1").arg(QLatin1String(t)));  // may not be there
  }
  if (db) {
    plain = db->Insert(QStringLiteral("11 97777-5555"), QStringLiteral("boleto"));
    // A contact whose chat WhatsApp keeps under a privacy id the phone never mapped.
    db->Insert(QStringLiteral("11 97777-3333"), QStringLiteral("para o lid"));
  }
  TConfigIni::Service(QStringLiteral("WEB"))
      .Banco(bank)
      .Set("WhatsApp", "Endereco", server.Url())
      .Set("WhatsApp", "WaJsSha256", webtest::Sha256(bin + QStringLiteral("wppconnect-wa.js")))
      .Set("Respostas", "Guardar", 1)
      .Set("Respostas", "MidiaMaxKB", 100)
      .WriteIn(app);

  TServiceRun svc(app);
  svc.Program = bin + QStringLiteral("kroparvolta-service");
  svc.Start();
  const QString& out = svc.Out;
  // What the service said on both of its outputs, and whether it still runs.
  const auto said = [&] {
    svc.Pump();
    return (out + QStringLiteral("\n[stderr]\n") + svc.Err +
            (svc.Ended() ? QStringLiteral("\n[ended, exit code %1]").arg(svc.Proc.exitCode())
                         : QString()))
        .toStdString();
  };
  const auto page = [&](const QJsonObject& Cmd) {
    ASSERT_TRUE(server.CommandDone(Cmd, std::chrono::seconds(60))) << said();
  };
  ASSERT_TRUE(svc.AwaitOutput(QStringLiteral("Escaneie o QR Code abaixo"), 120)) << said();
  page({{QStringLiteral("op"), QStringLiteral("lidChat")},
        {QStringLiteral("number"), QStringLiteral("5511977773333")},
        {QStringLiteral("lid"), QStringLiteral("208877665544")},
        {QStringLiteral("unmapped"), true}});
  server.Command({{QStringLiteral("op"), QStringLiteral("scan")},
                  {QStringLiteral("number"), QStringLiteral("5511988887777")}});
  // Reading the service's output meanwhile: a pipe nobody reads would stall its console, and
  // a service that ended ends the wait.
  ASSERT_TRUE(svc.Await([&] { return server.Sent().size() >= 2; }, 120)) << said();
  // The key's own id of the message "boleto", as WhatsApp's receipts and quotes name it.
  QString plainKey;
  for (const QJsonObject& s : server.Sent())
    if (s.value(QStringLiteral("text")).toString() == QStringLiteral("boleto"))
      plainKey = s.value(QStringLiteral("id")).toString().section(QLatin1Char('_'), -1);
  ASSERT_FALSE(plainKey.isEmpty());
  const QString stored =
      files ? QStringLiteral("guardada na pasta Respostas") : QStringLiteral("guardada em INTEGRACAO_RESPOSTAS");

  const QByteArray pdf("%PDF-1.4 comprovante");
  struct TCase {
    const char* Name;
    QJsonObject Msg;  // the page's incoming command, less op and text
    bool Reload;      // the page reloads while the media downloads (which hangs)
    QString Remetente;
    int Lid;
    int Row;  // ID_INTEGRACAO, 0: none
    QByteArray File;
    bool ByOurRow = false;  // the number comes from the quoted row (none in message files)
  };
  const auto media = [&](QJsonObject M) {
    M.insert(QStringLiteral("type"), QStringLiteral("document"));
    M.insert(QStringLiteral("filename"), QStringLiteral("comprovante.pdf"));
    M.insert(QStringLiteral("media"), QString::fromLatin1(pdf.toBase64()));
    return M;
  };
  const QJsonObject customer{{QStringLiteral("from"), QStringLiteral("5511977775555")}};
  QJsonObject quoting = customer;
  quoting.insert(QStringLiteral("quoted"), plainKey);
  // A round video message: its type is ptv (wa-js whatsapp/enums/OUTWARD_TYPES.ts).
  QJsonObject videoNote = media(customer);
  videoNote.insert(QStringLiteral("type"), QStringLiteral("ptv"));
  const TCase cases[] = {
      {"plain text", customer, false, QStringLiteral("5511977775555"), 0, 0, {}},
      {"quoting reply", quoting, false, QStringLiteral("5511977775555"), 0, plain, {}},
      {"captioned media", media(customer), false, QStringLiteral("5511977775555"), 0, 0, pdf},
      {"video note", videoNote, false, QStringLiteral("5511977775555"), 0, 0, pdf},
      {"lid sender the phone mapped",
       {{QStringLiteral("from"), QStringLiteral("4455")}, {QStringLiteral("server"), QStringLiteral("lid")}},
       false, QStringLiteral("5511966665555"), 0, 0, {}},
      {"lid sender of the chat we sent to",
       {{QStringLiteral("from"), QStringLiteral("208877665544")},
        {QStringLiteral("server"), QStringLiteral("lid")}},
       false, QStringLiteral("5511977773333"), 0, 0, {}},
      {"unmapped lid sender quoting our row",
       {{QStringLiteral("from"), QStringLiteral("7788")},
        {QStringLiteral("server"), QStringLiteral("lid")},
        {QStringLiteral("quoted"), plainKey}},
       false, QStringLiteral("11 97777-5555"), 0, plain, {}, true},
      {"unmapped lid sender", {{QStringLiteral("from"), QStringLiteral("7789")},
                               {QStringLiteral("server"), QStringLiteral("lid")}},
       false, QStringLiteral("7789"), 1, 0, {}},
      // Last: the reload takes the page's memory (the phone's mapping above) with it.
      {"media whose download hangs, page reloaded", media(customer), true,
       QStringLiteral("5511977775555"), 0, 0, {}},
  };
  page({{QStringLiteral("op"), QStringLiteral("lidMap")},
        {QStringLiteral("lid"), QStringLiteral("4455")},
        {QStringLiteral("number"), QStringLiteral("5511966665555")}});
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    QJsonObject cmd = c.Msg;
    cmd.insert(QStringLiteral("op"), QStringLiteral("incoming"));
    cmd.insert(QStringLiteral("id"), QStringLiteral("IN%1").arg(++n));
    cmd.insert(QStringLiteral("text"), QString::fromLatin1(c.Name));
    if (c.Reload) {
      page({{QStringLiteral("op"), QStringLiteral("hook")},
            {QStringLiteral("name"), QStringLiteral("downloadHangs")},
            {QStringLiteral("value"), true}});
      page(cmd);
      EXPECT_TRUE(server.WaitFor(
          [&] {
            for (const QJsonObject& e : server.Events())
              if (e.contains(QStringLiteral("downloading"))) return true;
            return false;
          },
          std::chrono::seconds(60)));
      server.Command({{QStringLiteral("op"), QStringLiteral("reload")}});
    } else {
      page(cmd);
    }
  }
  // Each row below says which reply is missing.
  EXPECT_TRUE(svc.AwaitOutput(stored, 90, n)) << said();
  if (files) {
    // One file per reply in Respostas: KEY=value lines, its media beside it.
    std::map<QString, std::map<QString, QString>> replies;
    const QDir dir(messages + QStringLiteral("Respostas"));
    for (const QString& name : dir.entryList({QStringLiteral("*.ini")}, QDir::Files)) {
      QFile f(dir.filePath(name));
      if (!f.open(QIODevice::ReadOnly)) continue;
      std::map<QString, QString> keys;
      for (const QString& line : QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n")))
        if (line.contains(QLatin1Char('=')))
          keys[line.section(QLatin1Char('='), 0, 0)] = line.section(QLatin1Char('='), 1);
      replies[keys[QStringLiteral("ID_WHATSAPP")]] = keys;
    }
    n = 0;
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Name);
      auto it = replies.find(QStringLiteral("IN%1").arg(++n));
      if (it == replies.end()) {
        ADD_FAILURE() << "not stored";
        continue;
      }
      auto& r = it->second;
      EXPECT_EQ(r[QStringLiteral("REMETENTE")], c.ByOurRow ? c.Msg.value(QStringLiteral("from")).toString() : c.Remetente);
      EXPECT_EQ(r[QStringLiteral("REMETENTE_LID")], QString::number(c.ByOurRow ? 1 : c.Lid));
      EXPECT_EQ(r[QStringLiteral("TEXTO")], QString::fromLatin1(c.Name));
      EXPECT_EQ(r[QStringLiteral("ID_CITADA")], c.Msg.value(QStringLiteral("quoted")).toString());
      const QString media = r[QStringLiteral("ARQUIVO")];
      QFile m(media);
      EXPECT_EQ(media.isEmpty() ? QByteArray() : (m.open(QIODevice::ReadOnly) ? m.readAll() : QByteArray("?")), c.File);
    }
    EXPECT_EQ(replies.size(), size_t(n));
    EXPECT_EQ(svc.Terminate(), 0) << out.toStdString();
    return;
  }
  n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    QSqlQuery q(db->Db());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT REMETENTE, REMETENTE_LID, TEXTO, ARQUIVO, "
                                      "NOME_ARQUIVO, ID_INTEGRACAO FROM INTEGRACAO_RESPOSTAS "
                                      "WHERE ID_WHATSAPP = 'IN%1'")
                           .arg(++n)));
    if (!q.next()) {
      ADD_FAILURE() << "not stored";
      continue;
    }
    EXPECT_EQ(q.value(0).toString(), c.Remetente);
    EXPECT_EQ(q.value(1).toInt(), c.Lid);
    EXPECT_EQ(q.value(2).toString(), QString::fromLatin1(c.Name));
    EXPECT_EQ(q.value(3).toByteArray(), c.File);
    if (c.Msg.contains(QStringLiteral("media"))) {
      EXPECT_EQ(q.value(4).toString(), QStringLiteral("comprovante.pdf"));
    }
    EXPECT_EQ(q.value(5).toInt(), c.Row);
    EXPECT_FALSE(q.next()) << "stored twice";
  }
  EXPECT_EQ(QueryScalar(db->Db(), QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO_RESPOSTAS"))
                .toInt(),
            n);
  EXPECT_EQ(svc.Terminate(), 0) << out.toStdString();
}

}  // namespace
