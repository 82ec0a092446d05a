// Runs kroparvolta-service as a process, as an operator would.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>

#include "support/ServiceProcess.h"

using namespace kptest;

namespace {

// Each test gets a fresh temporary folder and a TServiceRun bound to it; the members are
// initialised in declaration order, so tmp must stay above folder, and folder above svc.
class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
  // Splits only the output that AwaitOutput or WaitExit has already drained into Out, and drops
  // empty lines.
  QStringList Lines() const { return svc.Out.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

  QTemporaryDir tmp;
  QString folder = tmp.path() + QLatin1Char('/');
  TServiceRun svc{folder};
};

TEST_F(ServiceProcess, SendsFromTheTableAndStopsCleanlyOnSigterm) {
  PrepareSqliteFolder(folder, {QStringLiteral("Olá do serviço")});
  svc.Start();
  ASSERT_TRUE(svc.AwaitOutput(QStringLiteral("[ID 1] Mensagem enviada → 11 99999-8888")))
      << svc.Out.toStdString();
  // Terminate sends SIGTERM and waits; 0 means a normal exit with code 0, since a crash would
  // return -1.
  EXPECT_EQ(svc.Terminate(), 0) << svc.Out.toStdString();

  QFile sent(folder + QStringLiteral("sandbox/enviadas.jsonl"));
  ASSERT_TRUE(sent.open(QIODevice::ReadOnly));
  const QByteArray jsonl = sent.readAll();
  // One newline in the outbox means one JSON line, so the single row was handed over exactly once.
  EXPECT_EQ(jsonl.count('\n'), 1);
  EXPECT_TRUE(jsonl.contains("\"texto\":\"Olá do serviço\"")) << jsonl.toStdString();

  // The code was scanned: its picture is gone (tests/ops reads it while it waits).
  EXPECT_FALSE(QFile::exists(folder + QStringLiteral("qrcode.png")));

  // Every console line has the window's form; the QR drawing sits between them.
  static const QRegularExpression form(
      QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] \\[(INFO|ERRO)\\] "));
  QStringList console;
  // Lines without the bracketed time (the QR drawing among them) are skipped; mid(11) drops
  // "[hh:mm:ss] ", which is 10 characters plus a space.
  for (const QString& l : Lines())
    if (form.match(l).hasMatch()) console << l.mid(11);
  const QStringList start{"[INFO] Sistema iniciado (KroParvolta " KP_VERSION ").",
                          "[INFO] MODO SANDBOX: conta simulada, nenhuma mensagem vai para o "
                          "WhatsApp de verdade. Envios registrados em sandbox/enviadas.jsonl.",
                          "[INFO] Carregando configurações...",
                          "[INFO] Testando conexão com a fonte de dados...",
                          "[INFO] Conexão OK! Sistema operacional.",
                          "[INFO] Solicitando QR Code..."};
  // Compares the first six console lines in order; fewer than six lines also fails the comparison.
  EXPECT_EQ(console.mid(0, start.size()), start) << svc.Out.toStdString();
  EXPECT_TRUE(console.contains("[INFO] WHATSAPP CONECTADO!"));
  EXPECT_TRUE(console.contains("[INFO] 1 mensagem(ns) pendente(s)."));
  // value() gives an empty string on an empty list instead of reading out of range, so no output
  // fails the check cleanly.
  EXPECT_EQ(console.value(console.size() - 1), "[INFO] Encerrando aplicação...");
  EXPECT_FALSE(svc.Out.contains("[ERRO]")) << svc.Out.toStdString();
}

TEST_F(ServiceProcess, UnreachableDataSourceIsRetriedAndSigintStillEndsWithZero) {
  // A PostgreSQL source on port 1 of the loopback address, which the test expects to refuse the
  // connection and so send the service into its retry wait.
  TConfigIni::Service()
      .Banco(QStringLiteral("PG"), QStringLiteral("nada"))
      .Set("Banco", "Server", "127.0.0.1")
      .Set("Banco", "Port", 1)
      .WriteIn(folder);
  svc.Start();
  ASSERT_TRUE(svc.AwaitOutput(QStringLiteral("Nova tentativa em 30 segundos.")))
      << svc.Out.toStdString();
  EXPECT_TRUE(svc.Out.contains("] [ERRO] Falha na conexão: ")) << svc.Out.toStdString();
  // SIGINT goes straight to the process while it waits to retry; it must still end with code 0 and
  // the closing line, and the login is never asked for because the data source never answered.
  kill(pid_t(svc.Pid()), SIGINT);
  EXPECT_EQ(svc.WaitExit(), 0);
  EXPECT_TRUE(svc.Out.endsWith("] [INFO] Encerrando aplicação...\n")) << svc.Out.toStdString();
  EXPECT_FALSE(svc.Out.contains("Solicitando QR Code...")) << svc.Out.toStdString();
}

struct BrokenComponent {
  const char* name;
  const char* whatsapp;  // the [WhatsApp] lines
};

class ComponentFailure : public ServiceProcess,
                         public ::testing::WithParamInterface<BrokenComponent> {};

TEST_P(ComponentFailure, EndsWithAnErrorBeforeStarting) {
  TConfigIni()
      .Banco(QStringLiteral("INI"), folder)
      .Raw(QStringLiteral("[WhatsApp]\n") + QString::fromUtf8(GetParam().whatsapp))
      .WriteIn(folder);
  svc.Start();
  // WaitExit returns -1 for a crash, so EXPECT_GT accepts only a normal exit with a positive code.
  EXPECT_GT(svc.WaitExit(), 0);
  EXPECT_TRUE(svc.Out.contains("] [ERRO] ")) << svc.Out.toStdString();
  EXPECT_FALSE(svc.Out.contains("Sistema iniciado."));
}

INSTANTIATE_TEST_SUITE_P(Engines, ComponentFailure,
                         ::testing::Values(BrokenComponent{"unknown_mode", "Modo=NENHUM\n"},
                                           BrokenComponent{
                                               "browser_missing",
                                               "Modo=WEB\nNavegador=/nao/existe/chromium\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceProcess, MissingFolderIsRefused) {
  // Explicit arguments replace the default "--dir folder" that Start would use.
  svc.Start({QStringLiteral("--dir"), folder + QStringLiteral("nao/existe")});
  EXPECT_EQ(svc.WaitExit(30), 2);
  EXPECT_TRUE(svc.Err.contains("Pasta não encontrada"));
}

// One dispatcher per application folder: two at once would send every message twice.
TEST_F(ServiceProcess, TwoServicesStartedTogetherOnOneFolderSendEachRowOnce) {
  QStringList texts;
  for (int i = 1; i <= 5; ++i) texts << QStringLiteral("mensagem %1 de 5").arg(i);
  PrepareSqliteFolder(folder, texts);
  TServiceRun other(folder);
  svc.Start();
  other.Start();
  // Whichever came second is refused at once, with one line naming the folder and the holder.
  ASSERT_TRUE(WaitUntil([&] { return svc.Ended() || other.Ended(); }));
  // If both had ended, svc is taken as the loser and the checks on the other then show it.
  const bool svcLost = svc.Proc.state() == QProcess::NotRunning;
  TServiceRun& loser = svcLost ? svc : other;
  TServiceRun& winner = svcLost ? other : svc;
  EXPECT_EQ(loser.WaitExit(), 3);
  // The refusal is matched exactly: exit code 3, the folder without its trailing slash, and the
  // process id of the one still running.
  EXPECT_EQ(loser.Err.toStdString(),
            QStringLiteral("A pasta %1 já está em uso por outro KroParvolta "
                           "(kroparvolta-service, processo %2). Só um programa pode "
                           "enviar a partir de cada pasta.\n")
                .arg(tmp.path())
                .arg(winner.Pid())
                .toStdString());
  EXPECT_EQ(loser.Out, QString());

  // Waiting for ID 5 and then finding each text once in the outbox shows that no row was sent by
  // both processes.
  ASSERT_TRUE(winner.AwaitOutput(QStringLiteral("[ID 5] Mensagem enviada"), 120))
      << winner.Out.toStdString();
  EXPECT_EQ(winner.Terminate(), 0);
  const QList<QByteArray> sent = SentLines(folder);
  EXPECT_EQ(sent.size(), 5);
  for (const QString& t : texts)
    EXPECT_EQ(std::count_if(sent.cbegin(), sent.cend(),
                            [&](const QByteArray& l) { return l.contains(t.toUtf8()); }),
              1)
        << t.toStdString();
}

TEST_F(ServiceProcess, KilledServiceLeavesTheFolderFreeForTheNextStart) {
  PrepareSqliteFolder(folder, {});
  svc.Start();
  ASSERT_TRUE(svc.AwaitOutput(QStringLiteral("WHATSAPP CONECTADO!"))) << svc.Out.toStdString();
  // SIGKILL leaves the service no chance to clean up; Kill expects -1, which is how WaitExit
  // reports a crash.
  svc.Kill();
  {
    TTestDb db(QStringLiteral("QSQLITE"));
    db.Db().setDatabaseName(folder + QStringLiteral("integracao.db"));
    ASSERT_TRUE(db.Db().open());
    // The table was empty, so this row gets ID 1 and is the one the second start must send.
    db.Insert(QStringLiteral("11 99999-8888"), QStringLiteral("depois do kill"));
  }
  svc.Start();
  ASSERT_TRUE(svc.AwaitOutput(QStringLiteral("[ID 1] Mensagem enviada")))
      << svc.Out.toStdString() << svc.Err.toStdString();
  EXPECT_EQ(svc.Terminate(), 0);
}

TEST_F(ServiceProcess, SqliteFileReplacedWhileRunningIsReadAtTheNextCycle) {
  // A backup restored the usual way: copy made aside, moved over the file in use.
  PrepareSqliteFolder(folder, {QStringLiteral("do arquivo antigo")});
  svc.Start();
  ASSERT_TRUE(svc.AwaitOutput(QStringLiteral("[ID 1] Mensagem enviada")))
      << svc.Out.toStdString() << svc.Err.toStdString();
  const QString aside = folder + QStringLiteral("novo.db");
  {
    // The scope closes the new database before it is renamed over the file the service has open.
    auto db = SqliteIntegracao(aside);
    db->Insert(QStringLiteral("11 98888-7777"), QStringLiteral("do arquivo novo"));
  }
  // rename replaces the directory entry in one step, as a restored backup does; the running
  // service must read the new file at its next cycle, not keep the old one.
  ASSERT_EQ(::rename(QFile::encodeName(aside).constData(),
                     QFile::encodeName(folder + QStringLiteral("integracao.db")).constData()),
            0);
  // Cycles come every 300 ms here: a few seconds are many cycles, but the row is sent once.
  ASSERT_TRUE(svc.AwaitOutput(QStringLiteral("[ID 1] Mensagem enviada → 11 98888-7777"), 15))
      << svc.Out.toStdString() << svc.Err.toStdString();
  EXPECT_EQ(svc.Terminate(), 0);
  EXPECT_FALSE(svc.Out.contains(QStringLiteral("[ERRO]"))) << svc.Out.toStdString();
  const QList<QByteArray> sent = SentLines(folder);
  // Two lines: the old row once and the new row once, despite many cycles over both files.
  ASSERT_EQ(sent.size(), 2);
  EXPECT_TRUE(sent[1].contains("\"texto\":\"do arquivo novo\"")) << sent[1].toStdString();
}

TEST_F(ServiceProcess, ServicesOnTwoFoldersBothSend) {
  QTemporaryDir otherDir;
  ASSERT_TRUE(otherDir.isValid());
  const QString otherFolder = otherDir.path() + QLatin1Char('/');
  PrepareSqliteFolder(folder, {QStringLiteral("da pasta um")});
  PrepareSqliteFolder(otherFolder, {QStringLiteral("da pasta dois")});
  TServiceRun other(otherFolder);
  svc.Start();
  other.Start();
  // The services are waited on and stopped one after the other, so the second keeps running while
  // the first is checked.
  for (TServiceRun* s : {&svc, &other}) {
    ASSERT_TRUE(s->AwaitOutput(QStringLiteral("[ID 1] Mensagem enviada")))
        << s->Out.toStdString() << s->Err.toStdString();
    EXPECT_EQ(s->Terminate(), 0);
  }
  // Each outbox holds only its own folder's row: a lock on one folder does not block a service on
  // another.
  ASSERT_EQ(SentLines(folder).size(), 1);
  EXPECT_TRUE(SentLines(folder)[0].contains("da pasta um"));
  ASSERT_EQ(SentLines(otherFolder).size(), 1);
  EXPECT_TRUE(SentLines(otherFolder)[0].contains("da pasta dois"));
}

}  // namespace
