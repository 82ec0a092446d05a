#pragma once
// The dispatch service on its real collaborators, shared by the queue tests of every store.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "data/Repository.Config.h"
#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "dispatch/Service.FileAttachment.h"
#include "dispatch/Service.MessageQueue.h"
#include "support/Support.h"
#include "whatsapp/Service.WhatsApp.h"

namespace kptest {

// The dispatch service over real collaborators: the table, Config.ini, the staging folder
// and the session service; only the messaging component and the clock are doubles.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    folder = tmp.path() + QLatin1Char('/');
    dbPath = folder + QStringLiteral("integ.db");
    OpenTable();
    if (!db) return;  // no server here: skipped, or a fatal failure under CI
    Configure(0, 3);
    conn.Connect(bank);
    repo = std::make_unique<TIntegracaoRepository>(conn);
    att = std::make_unique<TFileAttachmentService>(folder + QStringLiteral("Anexos"));
    cfg = std::make_unique<TConfigRepository>(folder + QStringLiteral("Config.ini"),
                                              folder + QStringLiteral("key"));
    wa = std::make_unique<TWhatsAppService>(&inject);
    wa->HandleGetStatus(Server_Connected, true);
    MakeQueue(waiter);
  }
  void TearDown() override { queue.reset(); }
  // The table of the rows and its connection settings: SQLite in the test's folder.
  virtual void OpenTable() {
    db = SqliteIntegracao(dbPath);
    bank = SqliteBank(dbPath);
  }

  void MakeQueue(std::shared_ptr<TWaiter> w, bool journal = true) {
    queue.reset();
    queue = std::make_unique<TMessageQueueService>(
        *wa, *repo, *att, *cfg, std::move(w),
        journal ? folder + QStringLiteral("enviadas-pendentes.journal") : QString());
    queue->OnLog = log.Sink();
  }
  // Without a driver: the table of OpenTable().
  void Configure(int cleanMode, int maxRetries, const QString& driver = QString(),
                 const QString& database = QString(), bool add55 = true) {
    TConfigIni ini = TConfigIni::Dispatch(driver.isNull() ? bank.DriverID : driver,
                                          database.isNull() ? bank.Database : database, cleanMode,
                                          maxRetries, add55);
    if (driver.isNull()) ini.Banco(bank);
    ini.WriteIn(folder);
    if (cfg) cfg->InvalidateCache();
  }
  // The SQLite table refuses one kind of statement (When: "BEFORE DELETE", "BEFORE UPDATE OF
  // STATUS"), where Condition holds ("NEW.STATUS = 2"; empty: always), with Message, until
  // Accept().
  void Refuse(const QString& When, const QString& Message, const QString& Condition = {}) {
    db->Exec(QStringLiteral("CREATE TRIGGER recusa %1 ON INTEGRACAO %2 BEGIN SELECT "
                            "RAISE(ABORT, '%3'); END")
                 .arg(When, Condition.isEmpty() ? QString() : QStringLiteral("WHEN ") + Condition,
                      Message));
  }
  void Accept() { db->Exec(QStringLiteral("DROP TRIGGER recusa")); }
  QStringList Cycle() {
    EXPECT_TRUE(queue->ProcessQueueHere());
    return log.Take();
  }

  QTemporaryDir tmp;
  QString folder, dbPath;
  TBankConfig bank;
  std::unique_ptr<TTestDb> db;
  TDatabaseConnection conn;
  std::unique_ptr<TIntegracaoRepository> repo;
  std::unique_ptr<TFileAttachmentService> att;
  std::unique_ptr<TConfigRepository> cfg;
  TFakeInject inject;
  std::unique_ptr<TWhatsAppService> wa;
  std::shared_ptr<TScriptedWaiter> waiter = std::make_shared<TScriptedWaiter>();
  std::unique_ptr<TMessageQueueService> queue;
  TLogRecorder log;
};

}  // namespace kptest
