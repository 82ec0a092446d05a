#pragma once
// Shared by the fault tests: the controller wired to the sandbox account as the window does
// it, what the sandbox recorded as sent, and the figures each test prints (faults injected,
// messages, rows lost, duplicates).

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <cstdio>
#include <memory>

#include "app/Controller.Main.h"
#include "dispatch/TestSupport.h"
#include "whatsapp/engine/InjectFactory.h"

namespace kpfaults {

using namespace kptest;

// What <folder>/sandbox/enviadas.jsonl holds: one object per message that went out.
inline std::vector<QJsonObject> SentRecords(const QString& appFolder) {
  std::vector<QJsonObject> r;
  QFile f(appFolder + QStringLiteral("sandbox/enviadas.jsonl"));
  if (!f.open(QIODevice::ReadOnly)) return r;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (!line.trimmed().isEmpty()) r.push_back(QJsonDocument::fromJson(line).object());
  return r;
}

// How many times each message (address and text) went out.
inline QMap<QString, int> SendCounts(const QString& appFolder) {
  QMap<QString, int> n;
  for (const QJsonObject& o : SentRecords(appFolder))
    ++n[o.value(QStringLiteral("destino")).toString() + QLatin1Char('|') +
        o.value(QStringLiteral("texto")).toString()];
  return n;
}

// Figures of one test, printed as one line and kept as test properties.
struct TFigures {
  int Injected = 0;   // faults injected
  int Messages = 0;   // messages the producer handed us
  int Lost = 0;       // messages never sent and no longer pending
  int Duplicates = 0; // sends beyond the first of a message
  int Skipped = 0;    // reads refused because the file was still being written (drop folder)

  // Counts lost and duplicated messages: Expected holds "address|text" of every message.
  void Count(const QStringList& Expected, const QMap<QString, int>& Sent) {
    Messages = int(Expected.size());
    for (const QString& key : Expected)
      if (Sent.value(key) == 0) ++Lost;
    for (auto it = Sent.cbegin(); it != Sent.cend(); ++it)
      if (it.value() > 1) Duplicates += it.value() - 1;
  }
  void Report(const char* what) const {
    ::testing::Test::RecordProperty("faults_injected", Injected);
    ::testing::Test::RecordProperty("messages", Messages);
    ::testing::Test::RecordProperty("lost", Lost);
    ::testing::Test::RecordProperty("duplicates", Duplicates);
    std::printf("FAULTS %s: injected=%d messages=%d lost=%d duplicates=%d skipped_half_written=%d\n",
                what, Injected, Messages, Lost, Duplicates, Skipped);
    std::fflush(stdout);
  }
};

// Every file under a folder, with a hash of its content (symbolic links by their target
// path), so that a test can show what a run left alone.
inline QMap<QString, QByteArray> Snapshot(const QString& folder, const QStringList& except = {}) {
  QMap<QString, QByteArray> r;
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    const QFileInfo info = it.fileInfo();
    const QString rel = QDir(folder).relativeFilePath(info.filePath());
    bool skip = false;
    for (const QString& e : except) skip = skip || rel == e || rel.startsWith(e + QLatin1Char('/'));
    if (skip) continue;
    if (info.isSymLink()) {
      r.insert(rel, "link:" + info.symLinkTarget().toUtf8());
    } else if (info.isDir()) {
      r.insert(rel, "dir");
    } else if (info.isFile()) {
      QFile f(info.filePath());
      r.insert(rel, f.open(QIODevice::ReadOnly)
                        ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex()
                        : QByteArray("unreadable"));
    } else {
      r.insert(rel, "special");
    }
  }
  return r;
}

// The controller and the sandbox account, wired and logged in as the window does it.
class SandboxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    folder = tmp.path() + QLatin1Char('/');
  }
  void TearDown() override {
    // The component first: no event of its engine thread can reach a freed controller.
    inject.reset();
    c.reset();
  }
  void WriteConfig(const TBankConfig& bank, int cleanMode = 0, int maxRetries = 3,
                   bool add55 = true) {
    QFile f(folder + QStringLiteral("Config.ini"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QStringLiteral("[Banco]\r\nDriverID=%1\r\nServer=%2\r\nPort=%3\r\nDatabase=%4\r\n"
                           "User_Name=%5\r\nPassword=%6\r\n"
                           "[Config]\r\nCleanMode=%7\r\nCleanDays=30\r\nAdd55=%8\r\n"
                           "MinDelaySec=1\r\nMaxDelaySec=1\r\nMaxRetries=%9\r\n"
                           "[WhatsApp]\r\nModo=SANDBOX\r\n")
                .arg(bank.DriverID, bank.Server, QString::number(bank.Port), bank.Database,
                     bank.UserName, bank.Password, QString::number(cleanMode),
                     QString::number(add55 ? 1 : 0), QString::number(maxRetries))
                .toUtf8());
  }
  void StartConnected() {
    QString error;
    inject = CreateInject(folder, error);
    ASSERT_TRUE(inject) << error.toStdString();
    ASSERT_EQ(inject->EngineName(), "SANDBOX");
    ASSERT_TRUE(inject->StartMainProcess(error)) << error.toStdString();
    c = std::make_unique<TMainController>(inject.get(), folder, waiter);
    c->OnLog = log.Sink();
    TMainController* ctl = c.get();
    inject->OnConnected = [ctl](TInject* s) { ctl->HandleInjectConnected(s); };
    inject->OnDisconnected = [ctl](TInject* s) { ctl->HandleInjectDisconnected(s); };
    inject->OnDisconnectedBrute = [ctl](TInject* s) { ctl->HandleInjectDisconnectedBrute(s); };
    inject->OnGetStatus = [ctl](TInject* s) { ctl->HandleInjectGetStatus(s); };
    inject->OnGetMyNumber = [ctl](TInject* s) { ctl->HandleInjectGetMyNumber(s); };
    inject->OnGetQrCode = [ctl](TInject* s, const TResultQRCodeClass& q) {
      ctl->HandleInjectGetQrCode(s, q);
    };
    ASSERT_TRUE(c->TryConnectDB(error)) << error.toStdString();
    c->RequestWhatsAppAuth();
    ASSERT_TRUE(WaitUntil([&] { return c->IsWhatsAppAuthenticated(); }));
    ASSERT_TRUE(WaitUntil([&] { return !c->WhatsAppNumber().isEmpty(); }));
    log.Take();
  }
  // One dispatch cycle on its worker; returns its log lines.
  QStringList Cycle() {
    c->ProcessMessageQueue();
    EXPECT_TRUE(WaitUntil([&] { return !c->IsQueueProcessing(); }, 120));
    return log.Take();
  }
  // Runs cycles until Done holds after a cycle that began once the producer had finished.
  void CycleUntilDrained(const std::atomic<bool>& producing, const std::function<bool()>& done,
                         QStringList& lines) {
    for (int i = 0; i < 2000; ++i) {
      const bool finished = !producing.load();
      lines += Cycle();
      if (finished && done()) return;
    }
    ADD_FAILURE() << "the queue did not drain";
  }
  QString JournalPath() const { return folder + QStringLiteral("enviadas-pendentes.journal"); }

  QTemporaryDir tmp;
  QString folder;
  std::shared_ptr<TScriptedWaiter> waiter = std::make_shared<TScriptedWaiter>();
  std::unique_ptr<TInject> inject;
  std::unique_ptr<TMainController> c;
  TLogRecorder log;
};

inline QString Address(const QString& digits) { return digits + QStringLiteral("@c.us"); }

}  // namespace kpfaults
