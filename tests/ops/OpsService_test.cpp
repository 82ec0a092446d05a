// The installed program as an operator runs it: HTTP endpoint, systemd notifications,
// journald priorities and alerts, with SQLite and the sandbox account.

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>

#include "ops/OpsProcess.h"
#include "ops/OpsSupport.h"

using namespace kptest;

namespace {

class OpsService : public OpsProcess {
 protected:
  // A SQLite INTEGRACAO with one row per recipient.
  QString MakeTable(const QStringList& destinos) {
    const QString path = folder + QStringLiteral("integracao.db");
    auto db = SqliteIntegracao(path);
    for (const QString& d : destinos) db->Insert(d, QStringLiteral("Mensagem de teste"));
    return QStringLiteral("[Banco]\nDriverID=SQLITE\nDatabase=") + path + QLatin1Char('\n');
  }
  QByteArray ConfigFile() {
    QFile f(folder + QStringLiteral("Config.ini"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
};

TEST_F(OpsService, EndpointServesQrThenHealthAndMetricsOnceConnected) {
  const quint16 port = FreePort();
  WriteConfig(MakeTable({QStringLiteral("11 98888-7777")}), QStringLiteral("SANDBOX"),
              QStringLiteral("SandboxLeitura=5\n[Servico]\nHttpPorta=%1\n").arg(port));
  Start();

  // While the code waits to be scanned: the PNG served is the code of qrcode.png.
  THttpReply png;
  ASSERT_TRUE(WaitUntil(
      [&] {
        Pump();
        png = HttpGet(port, "/qr.png");
        return png.Status == 200 || svc.Proc.state() == QProcess::NotRunning;
      },
      60))
      << svc.Out.toStdString();
  ASSERT_EQ(png.Status, 200) << svc.Out.toStdString();
  EXPECT_TRUE(png.Headers.contains("Content-Type: image/png")) << png.Headers.toStdString();
  const QString served = folder + QStringLiteral("servido.png");
  {
    QFile f(served);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(png.Body);
  }
  const QByteArray code = DecodeQr(served);
  EXPECT_FALSE(code.isEmpty());
  EXPECT_EQ(code, DecodeQr(folder + QStringLiteral("qrcode.png")));

  const THttpReply page = HttpGet(port, "/qr");
  EXPECT_EQ(page.Status, 200);
  EXPECT_TRUE(page.Body.contains("<img src=\"qr.png\"")) << page.Body.toStdString();
  EXPECT_TRUE(page.Body.contains("http-equiv=refresh")) << page.Body.toStdString();

  const THttpReply before = HttpGet(port, "/health");
  EXPECT_EQ(before.Status, 503) << before.Body.toStdString();
  EXPECT_FALSE(QJsonDocument::fromJson(before.Body)["whatsapp"]["online"].toBool());

  ASSERT_TRUE(AwaitOutput(QStringLiteral("[ID 1] Mensagem enviada → 11 98888-7777")))
      << svc.Out.toStdString();

  // The row is recorded just after the line above.
  THttpReply health;
  EXPECT_TRUE(WaitUntil([&] {
    health = HttpGet(port, "/health");
    return health.Body.contains("\"pendentes\":0");
  })) << health.Body.toStdString();
  EXPECT_EQ(health.Status, 200) << health.Body.toStdString();
  const QJsonObject h = QJsonDocument::fromJson(health.Body).object();
  EXPECT_EQ(h["fonte_dados"]["estado"].toString(), "ok") << health.Body.toStdString();
  EXPECT_TRUE(h["whatsapp"]["online"].toBool());
  EXPECT_EQ(h["whatsapp"]["numero"].toString(), "5511900000000");
  EXPECT_EQ(h["whatsapp"]["motor"].toString(), "SANDBOX");
  EXPECT_EQ(h["pendentes"].toInt(-1), 0);
  EXPECT_TRUE(QDateTime::fromString(h["ultimo_envio"].toString(), Qt::ISODate).isValid());
  EXPECT_TRUE(h["ultimo_erro"].isNull());
  EXPECT_FALSE(health.Body.contains("Mensagem de teste"));

  const THttpReply metrics = HttpGet(port, "/metrics");
  ASSERT_EQ(metrics.Status, 200);
  EXPECT_TRUE(metrics.Headers.contains("text/plain; version=0.0.4"));
  const QByteArray samples = ParsePrometheus(metrics.Body);
  ASSERT_TRUE(samples.startsWith("kroparvolta_")) << samples.toStdString();
  for (const char* expected :
       {"kroparvolta_messages_sent_total{} 1.0 counter", "kroparvolta_send_failures_total{} 0.0",
        "kroparvolta_rows_marked_error_total{} 0.0", "kroparvolta_pending_messages{} 0.0 gauge",
        "kroparvolta_data_source_up{} 1.0", "kroparvolta_whatsapp_online{} 1.0",
        "kroparvolta_whatsapp_state{state=online} 1.0",
        "kroparvolta_whatsapp_state{state=offline} 0.0", "kroparvolta_browser_restarts_total{} 0.0",
        "kroparvolta_cycle_duration_seconds_count{} ", "kroparvolta_cycle_duration_seconds_sum{} "})
    EXPECT_TRUE(samples.contains(expected)) << expected << "\n" << samples.toStdString();

  const THttpReply connected = HttpGet(port, "/qr");
  EXPECT_TRUE(connected.Body.contains("WhatsApp conectado: 5511900000000"))
      << connected.Body.toStdString();
  EXPECT_EQ(HttpGet(port, "/qr.png").Status, 404);
  EXPECT_EQ(HttpGet(port, "/nada").Status, 404);

  EXPECT_EQ(Terminate(), 0);
  EXPECT_FALSE(svc.Out.contains("[ERRO]")) << svc.Out.toStdString();
  EXPECT_EQ(HttpGet(port, "/health").Status, 0);  // gone with the service
}

TEST_F(OpsService, AddressOutsideLoopbackWithoutTokenIsRefusedAndSendingGoesOn) {
  const quint16 port = FreePort();
  WriteConfig(MakeTable({QStringLiteral("11 98888-7777")}), QStringLiteral("SANDBOX"),
              QStringLiteral("[Servico]\nHttpPorta=%1\nHttpEndereco=0.0.0.0\n").arg(port));
  Start();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("[ID 1] Mensagem enviada"))) << svc.Out.toStdString();
  EXPECT_TRUE(
      svc.Out.contains("[ERRO] Endpoint HTTP recusado em 0.0.0.0: fora do loopback é preciso "
                       "um token."))
      << svc.Out.toStdString();
  EXPECT_EQ(HttpGet(port, "/health").Status, 0);
  EXPECT_EQ(Terminate(), 0);
}

TEST_F(OpsService, WithATokenEveryRequestMustCarryIt) {
  const quint16 port = FreePort();
  const QByteArray token = "ZmFsc28tdG9rZW4tZGUtdGVzdGU";
  WriteConfig(MakeTable({}), QStringLiteral("SANDBOX"),
              QStringLiteral("[Servico]\nHttpPorta=%1\nHttpEndereco=0.0.0.0\nHttpToken=%2\n")
                  .arg(port)
                  .arg(QString::fromLatin1(token)));
  Start();
  ASSERT_TRUE(AwaitOutput(QStringLiteral(", com token."))) << svc.Out.toStdString();
  // Stored protected as soon as the service read it.
  EXPECT_FALSE(ConfigFile().contains(token)) << ConfigFile().toStdString();
  EXPECT_TRUE(ConfigFile().contains("HttpToken=kpenc1:"));
  EXPECT_FALSE(svc.Out.toUtf8().contains(token));

  struct TCase {
    const char* path;
    QByteArray auth;
    int status;
  };
  const TCase cases[] = {
      {"/metrics", "", 401},
      {"/health", "", 401},
      {"/qr", "", 401},
      {"/qr.png", "", 401},
      {"/nada", "", 401},
      {"/metrics", "Bearer errado", 401},
      {"/metrics", "Bearer " + token.left(token.size() - 1), 401},
      {"/metrics", "Bearer " + token, 200},
      {"/qr", "Basic " + ("operador:" + token).toBase64(), 200},
      {"/qr", "Basic " + QByteArray("operador:errado").toBase64(), 401},
  };
  for (const TCase& c : cases) {
    const THttpReply r = HttpGet(port, c.path, c.auth);
    EXPECT_EQ(r.Status, c.status) << c.path << " " << c.auth.toStdString();
    if (c.status == 401) {
      EXPECT_TRUE(r.Headers.contains("WWW-Authenticate: Basic")) << r.Headers.toStdString();
      EXPECT_FALSE(r.Body.contains("kroparvolta_")) << r.Body.toStdString();
    }
  }
  EXPECT_EQ(Terminate(), 0);
}

TEST_F(OpsService, WatchdogIsFedThroughPausesAndStarvesWhenACycleFreezes) {
  TFakeNotifySocket systemd(folder + QStringLiteral("notify.sock"));
  ASSERT_TRUE(systemd.Bound());
  env.insert(QStringLiteral("NOTIFY_SOCKET"), folder + QStringLiteral("notify.sock"));
  env.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("1000000"));
  const QString table =
      MakeTable({QStringLiteral("11 90000-0001"), QStringLiteral("11 90000-0002")});
  // Each send waits 2 s on purpose: longer than the watchdog, and no freeze.
  TConfigIni()
      .Raw(table)
      .Account()
      .Set("Config", "MinDelaySec", 2)
      .Set("Config", "MaxDelaySec", 2)
      .WriteIn(folder);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return systemd.Has("READY=1"); }, 60)) << svc.Out.toStdString();
  EXPECT_TRUE(systemd.Has("STATUS=WhatsApp ")) << svc.Out.toStdString();
  const int64_t sendingFrom = systemd.NowMs();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("[ID 2] Mensagem enviada"))) << svc.Out.toStdString();
  EXPECT_TRUE(svc.Out.contains("Aguardando 2s (anti-ban)..."));
  EXPECT_LT(LongestSilence(systemd.Pings(), sendingFrom, systemd.NowMs()), 1000);
  ASSERT_TRUE(WaitUntil([&] { return systemd.Has("pendentes: 0"); }, 30));

  // Freeze the next cycle: another program holds the table locked (the dispatch waits
  // for it for 5 s).
  QSqlDatabase lockDb =
      QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("lock"));
  lockDb.setDatabaseName(folder + QStringLiteral("integracao.db"));
  ASSERT_TRUE(lockDb.open());
  QSqlQuery lock(lockDb);
  ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));
  const int64_t frozenFrom = systemd.NowMs();
  ASSERT_TRUE(WaitUntil(
      [&] {
        Pump();
        return svc.Out.contains("Ciclo de envio parado há");
      },
      40))
      << svc.Out.toStdString();
  // systemd would have fired: no ping for longer than WATCHDOG_USEC while the process lives.
  ASSERT_TRUE(WaitUntil(
      [&] { return LongestSilence(systemd.Pings(), frozenFrom, systemd.NowMs()) > 1000; }, 10));
  EXPECT_EQ(svc.Proc.state(), QProcess::Running);
  EXPECT_TRUE(svc.Out.contains("] [ERRO] Ciclo de envio parado há ")) << svc.Out.toStdString();

  ASSERT_TRUE(lock.exec(QStringLiteral("ROLLBACK")));
  lock.finish();
  lockDb.close();
  // Once the cycle moves again, so does the watchdog.
  const int64_t releasedAt = systemd.NowMs();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto p = systemd.Pings();
        return !p.empty() && p.back() > releasedAt + 6000 &&
               LongestSilence(p, p.back() - 3000, p.back()) < 1000;
      },
      30));
  EXPECT_EQ(Terminate(), 0);
  EXPECT_TRUE(systemd.Has("STOPPING=1"));
}

struct TJournalCase {
  const char* name;
  bool matching;  // JOURNAL_STREAM names the stdout file
};
void PrintTo(const TJournalCase& c, std::ostream* os) { *os << c.name; }

class JournalPriority : public OpsService, public ::testing::WithParamInterface<TJournalCase> {};

TEST_P(JournalPriority, ErrorLinesCarryTheErrorPriorityOnlyUnderJournald) {
  WriteConfig(QStringLiteral("[Banco]\nDriverID=PG\nServer=127.0.0.1\nPort=1\nDatabase=nada\n"));
  const QString log = folder + QStringLiteral("stdout.log");
  QFile(log).open(QIODevice::WriteOnly);
  struct stat st {};
  ASSERT_EQ(stat(log.toLocal8Bit().constData(), &st), 0);
  env.insert(QStringLiteral("JOURNAL_STREAM"),
             QStringLiteral("%1:%2")
                 .arg(qulonglong(st.st_dev))
                 .arg(qulonglong(st.st_ino) + (GetParam().matching ? 0 : 1)));
  svc.Proc.setStandardOutputFile(log, QIODevice::Append);
  Start();
  QByteArray text;
  ASSERT_TRUE(WaitUntil(
      [&] {
        QFile f(log);
        f.open(QIODevice::ReadOnly);
        text = f.readAll();
        return text.contains("Nova tentativa em 30 segundos.");
      },
      60))
      << text.toStdString();
  Terminate();
  QStringList errors, infos;
  for (const QByteArray& l : text.split('\n')) {
    if (l.contains("] [ERRO] ")) errors << QString::fromUtf8(l);
    if (l.contains("] [INFO] ")) infos << QString::fromUtf8(l);
  }
  ASSERT_FALSE(errors.isEmpty());
  ASSERT_FALSE(infos.isEmpty());
  for (const QString& l : errors)
    EXPECT_EQ(l.startsWith(QLatin1String("<3>[")), GetParam().matching) << l.toStdString();
  for (const QString& l : infos)
    EXPECT_EQ(l.startsWith(QLatin1String("<6>[")), GetParam().matching) << l.toStdString();
  if (!GetParam().matching) {
    for (const QString& l : errors + infos)
      EXPECT_TRUE(l.startsWith(QLatin1Char('['))) << l.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, JournalPriority,
                         ::testing::Values(TJournalCase{"journald", true},
                                           TJournalCase{"other_stream", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The alert program: records its argument and the KP_ALERTA_* variables, prints a line,
// and sleeps for the event named in KP_TESTE_DORMIR.
const char* kAlertScript =
    "#!/bin/sh\n"
    "[ \"$1\" = \"$KP_TESTE_DORMIR\" ] && sleep 30\n"
    "{ echo \"argumento=$1\"; env | grep '^KP_ALERTA_' | sort; echo '--'; } >> "
    "\"$KP_TESTE_REGISTRO\"\n"
    "echo \"registrado $1\"\n";

class Alerts : public OpsService {
 protected:
  void SetUp() override {
    OpsService::SetUp();
    script = folder + QStringLiteral("alerta.sh");
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(kAlertScript);
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("KP_TESTE_REGISTRO"), folder + QStringLiteral("alertas.log"));
  }
  // The alerts recorded so far, one block of "NAME=value" lines each.
  QList<QStringList> Recorded() {
    QFile f(folder + QStringLiteral("alertas.log"));
    QList<QStringList> blocks;
    if (!f.open(QIODevice::ReadOnly)) return blocks;
    QStringList block;
    for (const QString& l : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
      if (l == QLatin1String("--")) {
        blocks << block;
        block.clear();
      } else if (!l.isEmpty()) {
        block << l;
      }
    }
    return blocks;
  }
  QList<QStringList> Of(const QString& evento) {
    QList<QStringList> r;
    for (const QStringList& b : Recorded())
      if (b.contains(QStringLiteral("argumento=") + evento)) r << b;
    return r;
  }
  QString script;
};

TEST_F(Alerts, StartLostSessionAndRowErrorEachFireOnceWithTheirData) {
  WriteConfig(MakeTable({QStringLiteral("11 91111-2222")}), QStringLiteral("SANDBOX"),
              QStringLiteral("SandboxRecusar=11911112222\n[Config]\nMaxRetries=1\nAdd55=0\n"
                             "[Servico]\nAlertaComando=%1\nAlertaSessaoPerdida=1\n")
                  .arg(script));
  Start();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("[ID 1] Máximo de tentativas atingido.")))
      << svc.Out.toStdString();
  ASSERT_TRUE(WaitUntil(
      [&] {
        Pump();
        return Of(QStringLiteral("linha_erro")).size() == 1 &&
               svc.Out.contains("Alerta linha_erro: registrado linha_erro");
      },
      30))
      << svc.Out.toStdString();
  // A few more cycles' worth of ticks: nothing fires twice.
  ASSERT_TRUE(AwaitOutput(QStringLiteral("WHATSAPP CONECTADO!")));
  for (int i = 0; i < 30; ++i) Pump();
  EXPECT_EQ(Terminate(), 0);

  const auto started = Of(QStringLiteral("servico_iniciado"));
  ASSERT_EQ(started.size(), 1);
  EXPECT_TRUE(started[0].contains("KP_ALERTA_EVENTO=servico_iniciado"));
  EXPECT_TRUE(started[0].contains("KP_ALERTA_MOTOR=SANDBOX"));
  const QStringList pasta = started[0].filter(QStringLiteral("KP_ALERTA_PASTA="));
  ASSERT_EQ(pasta.size(), 1);
  EXPECT_EQ(QDir::cleanPath(pasta[0].section(QLatin1Char('='), 1)), QDir::cleanPath(folder));

  const auto lost = Of(QStringLiteral("sessao_perdida"));
  ASSERT_EQ(lost.size(), 1);
  const QStringList seconds = lost[0].filter(QStringLiteral("KP_ALERTA_SEGUNDOS="));
  ASSERT_EQ(seconds.size(), 1);
  EXPECT_GE(seconds[0].section(QLatin1Char('='), 1).toInt(), 1) << seconds[0].toStdString();

  const auto row = Of(QStringLiteral("linha_erro"));
  ASSERT_EQ(row.size(), 1);
  EXPECT_TRUE(row[0].contains("KP_ALERTA_ID=1"));
  EXPECT_TRUE(row[0].contains("KP_ALERTA_DESTINO=11 91111-2222"));
  EXPECT_TRUE(row[0].contains(
      "KP_ALERTA_MENSAGEM=[ID 1] Máximo de tentativas atingido. Marcado como erro."));
  for (const QStringList& b : Recorded()) {
    EXPECT_TRUE(b.filter(QStringLiteral("KP_ALERTA_QUANDO=")).size() == 1);
    EXPECT_FALSE(b.join('\n').contains("Mensagem de teste"));
  }
  EXPECT_EQ(Recorded().size(), 3) << svc.Out.toStdString();
  EXPECT_TRUE(svc.Out.contains("[INFO] Alerta servico_iniciado: registrado servico_iniciado"));
}

TEST_F(Alerts, UnreachableSourceFiresOnceAndAHungCommandIsStopped) {
  env.insert(QStringLiteral("KP_TESTE_DORMIR"), QStringLiteral("servico_iniciado"));
  WriteConfig(QStringLiteral("[Banco]\nDriverID=PG\nServer=127.0.0.1\nPort=1\nDatabase=nada\n"
                             "Password=segredo-do-banco\n"),
              QStringLiteral("SANDBOX"),
              QStringLiteral("[Servico]\nAlertaComando=%1\nAlertaFonteIndisponivel=1\n"
                             "AlertaTempoLimite=1\nAlertaSessaoPerdida=1\n")
                  .arg(script));
  Start();
  ASSERT_TRUE(WaitUntil(
      [&] {
        Pump();
        return Of(QStringLiteral("fonte_indisponivel")).size() == 1;
      },
      60))
      << svc.Out.toStdString();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("[ERRO] Alerta servico_iniciado: interrompido após 1 s")))
      << svc.Out.toStdString();
  for (int i = 0; i < 40; ++i) Pump();  // ~2 s more: still one alert
  EXPECT_EQ(Terminate(), 0);

  const auto down = Of(QStringLiteral("fonte_indisponivel"));
  ASSERT_EQ(down.size(), 1);
  const QString block = down[0].join('\n');
  EXPECT_TRUE(block.contains("KP_ALERTA_ERRO=")) << block.toStdString();
  EXPECT_FALSE(block.contains("KP_ALERTA_ERRO=\n")) << block.toStdString();
  EXPECT_FALSE(block.contains("segredo-do-banco"));
  // The killed start alert recorded nothing; no session alert before the source answered.
  EXPECT_TRUE(Of(QStringLiteral("servico_iniciado")).isEmpty());
  EXPECT_TRUE(Of(QStringLiteral("sessao_perdida")).isEmpty());
}

TEST_F(Alerts, ProgramThatCannotRunIsReportedOnTheConsole) {
  WriteConfig(MakeTable({}), QStringLiteral("SANDBOX"),
              QStringLiteral("[Servico]\nAlertaComando=%1nao-existe\n").arg(folder));
  Start();
  ASSERT_TRUE(
      AwaitOutput(QStringLiteral("[ERRO] Alerta servico_iniciado: não foi possível executar")))
      << svc.Out.toStdString();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("WHATSAPP CONECTADO!")));
  EXPECT_EQ(Terminate(), 0);
}

}  // namespace
