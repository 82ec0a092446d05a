#pragma once
// What the dispatch benchmarks share: a waiter that never waits, and the dispatch service
// over a SQLite INTEGRACAO sending to the tests' messaging double.

#include <benchmark/benchmark.h>

#include <QString>
#include <memory>

#include "data/Repository.Config.h"
#include "data/Repository.Database.h"
#include "data/Repository.Integracao.h"
#include "dispatch/Service.FileAttachment.h"
#include "dispatch/Service.MessageQueue.h"
#include "dispatch/Waiter.h"
#include "support/ConfigIni.h"
#include "support/FakeInject.h"
#include "support/Integracao.h"
#include "whatsapp/Service.WhatsApp.h"

namespace kpbench {

class TNoWait : public TWaiter {
 public:
  bool Wait(std::chrono::milliseconds) override { return true; }
  void Stop() override {}
  bool Stopped() const override { return false; }
};

// An empty INTEGRACAO in Folder (with its Config.ini and staging folder) and the dispatch
// service on it, connected and authenticated. Sends are taken and forgotten. With SharedDb
// the rows are those of that SQLite file instead, and Instancia names the instance among
// several that share it. A null Waiter pauses for real.
struct TDispatchRig {
  TDispatchRig(const QString& Folder, std::shared_ptr<TWaiter> Waiter, bool Journal,
               const QString& SharedDb = QString(), const QString& Instancia = QString())
      : DbPath(SharedDb.isEmpty() ? Folder + QStringLiteral("/integ.db") : SharedDb),
        Table(SharedDb.isEmpty()
                  ? kptest::SqliteIntegracao(DbPath, QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"))
                  : nullptr) {
    kptest::TConfigIni ini;
    ini.Banco(QStringLiteral("SQLITE"), DbPath)
        .Set("Config", "CleanMode", 0)
        .Set("Config", "MinDelaySec", 1)
        .Set("Config", "MaxDelaySec", 1)
        .Set("Config", "MaxRetries", 1000000);
    if (!Instancia.isEmpty()) ini.Set("Instancia", "Nome", Instancia);
    ini.Write(Folder + QStringLiteral("/Config.ini"));
    Conn.Connect(kptest::SqliteBank(DbPath));
    Repo = std::make_unique<TIntegracaoRepository>(Conn);
    Att = std::make_unique<TFileAttachmentService>(Folder + QStringLiteral("/Anexos"));
    Cfg = std::make_unique<TConfigRepository>(Folder + QStringLiteral("/Config.ini"),
                                              Folder + QStringLiteral("/key"));
    Inject.KeepSent = false;
    Wa = std::make_unique<TWhatsAppService>(&Inject);
    Wa->HandleGetStatus(Server_Connected, true);
    TDatabaseConnection* db = &Conn;
    Queue = std::make_unique<TMessageQueueService>(
        *Wa, *Repo, *Att, *Cfg, std::move(Waiter),
        Journal ? Folder + QStringLiteral("/enviadas-pendentes.journal") : QString(),
        [db] { return TMessageQueueService::SourceIdentityOf(db->Config()); });
    Queue->OnLog = [](const QString& m, bool) { benchmark::DoNotOptimize(m.size()); };
  }

  QString DbPath;
  std::unique_ptr<kptest::TTestDb> Table;  // the benchmark's own connection; null with SharedDb
  TDatabaseConnection Conn;
  std::unique_ptr<TIntegracaoRepository> Repo;
  std::unique_ptr<TFileAttachmentService> Att;
  std::unique_ptr<TConfigRepository> Cfg;
  kptest::TFakeInject Inject;
  std::unique_ptr<TWhatsAppService> Wa;
  std::unique_ptr<TMessageQueueService> Queue;
};

}  // namespace kpbench
