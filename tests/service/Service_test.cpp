// Runs kroparvolta-service as a process, as an operator would.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>

#include "dispatch/TestSupport.h"
#include "service/ServiceProcess.h"

using namespace kptest;

namespace {

TEST_F(ServiceProcess, SendsFromTheTableAndStopsCleanlyOnSigterm) {
  const QString dbPath = folder + QStringLiteral("integracao.db");
  {
    TTestDb db(QStringLiteral("QSQLITE"));
    db.Db().setDatabaseName(dbPath);
    ASSERT_TRUE(db.Db().open());
    db.Exec(QString::fromLatin1(kCreateIntegracaoSqlite));
    db.Insert(QStringLiteral("11 99999-8888"), QStringLiteral("Olá do serviço"));
  }
  WriteConfig(QStringLiteral("[Banco]\nDriverID=SQLITE\nDatabase=") + dbPath + QLatin1Char('\n'));
  Start();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("[ID 1] Mensagem enviada → 11 99999-8888")))
      << out.toStdString();
  EXPECT_EQ(Terminate(), 0) << out.toStdString();

  QFile sent(folder + QStringLiteral("sandbox/enviadas.jsonl"));
  ASSERT_TRUE(sent.open(QIODevice::ReadOnly));
  const QByteArray jsonl = sent.readAll();
  EXPECT_EQ(jsonl.count('\n'), 1);
  EXPECT_TRUE(jsonl.contains("\"texto\":\"Olá do serviço\"")) << jsonl.toStdString();

  QFile png(folder + QStringLiteral("qrcode.png"));
  ASSERT_TRUE(png.open(QIODevice::ReadOnly));
  EXPECT_TRUE(png.read(8).startsWith("\x89PNG"));

  // Every console line has the window's form; the QR drawing sits between them.
  static const QRegularExpression form(
      QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] \\[(INFO|ERRO)\\] "));
  QStringList console;
  for (const QString& l : Lines())
    if (form.match(l).hasMatch()) console << l.mid(11);
  const QStringList start{"[INFO] Sistema iniciado.",
                          "[INFO] MODO SANDBOX: conta simulada, nenhuma mensagem vai para o "
                          "WhatsApp de verdade. Envios registrados em sandbox/enviadas.jsonl.",
                          "[INFO] Carregando configurações...",
                          "[INFO] Testando conexão com a fonte de dados...",
                          "[INFO] Conexão OK! Sistema operacional.",
                          "[INFO] Solicitando QR Code..."};
  EXPECT_EQ(console.mid(0, start.size()), start) << out.toStdString();
  EXPECT_TRUE(console.contains("[INFO] WHATSAPP CONECTADO!"));
  EXPECT_TRUE(console.contains("[INFO] 1 mensagem(ns) pendente(s)."));
  EXPECT_EQ(console.value(console.size() - 1), "[INFO] Encerrando aplicação...");
  EXPECT_FALSE(out.contains("[ERRO]")) << out.toStdString();
}

TEST_F(ServiceProcess, UnreachableDataSourceIsRetriedAndSigintStillEndsWithZero) {
  WriteConfig(QStringLiteral("[Banco]\nDriverID=PG\nServer=127.0.0.1\nPort=1\nDatabase=nada\n"));
  Start();
  ASSERT_TRUE(AwaitOutput(QStringLiteral("Nova tentativa em 30 segundos."))) << out.toStdString();
  EXPECT_TRUE(out.contains("] [ERRO] Falha na conexão: ")) << out.toStdString();
  kill(pid_t(proc.processId()), SIGINT);
  ASSERT_TRUE(proc.waitForFinished(60000));
  out += QString::fromUtf8(proc.readAllStandardOutput());
  EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(proc.exitCode(), 0);
  EXPECT_TRUE(out.endsWith("] [INFO] Encerrando aplicação...\n")) << out.toStdString();
  EXPECT_FALSE(out.contains("Solicitando QR Code...")) << out.toStdString();
}

struct BrokenComponent {
  const char* name;
  const char* whatsapp;  // the [WhatsApp] lines
};

class ComponentFailure : public ServiceProcess,
                         public ::testing::WithParamInterface<BrokenComponent> {};

TEST_P(ComponentFailure, EndsWithAnErrorBeforeStarting) {
  QFile f(folder + QStringLiteral("Config.ini"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(("[Banco]\nDriverID=INI\nDatabase=" + folder + "\n[WhatsApp]\n").toUtf8() +
          GetParam().whatsapp);
  f.close();
  Start();
  ASSERT_TRUE(proc.waitForFinished(60000));
  out = QString::fromUtf8(proc.readAllStandardOutput());
  EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit);
  EXPECT_NE(proc.exitCode(), 0);
  EXPECT_TRUE(out.contains("] [ERRO] ")) << out.toStdString();
  EXPECT_FALSE(out.contains("Sistema iniciado."));
}

INSTANTIATE_TEST_SUITE_P(Engines, ComponentFailure,
                         ::testing::Values(BrokenComponent{"unknown_mode", "Modo=NENHUM\n"},
                                           BrokenComponent{
                                               "browser_missing",
                                               "Modo=WEB\nNavegador=/nao/existe/chromium\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceProcess, MissingFolderIsRefused) {
  proc.start(QStringLiteral(KP_SERVICE_EXE),
             {QStringLiteral("--dir"), folder + QStringLiteral("nao/existe")});
  ASSERT_TRUE(proc.waitForFinished(30000));
  EXPECT_EQ(proc.exitCode(), 2);
  EXPECT_TRUE(QString::fromUtf8(proc.readAllStandardError()).contains("Pasta não encontrada"));
}

}  // namespace
