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

#include "controller/SandboxControllerFixture.h"

namespace kpfaults {

using namespace kptest;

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

// The sandbox fixture with room for slow cycles and a producer running alongside.
class SandboxFixture : public TSandboxControllerFixture {
 protected:
  SandboxFixture() { cycleSeconds = 120; }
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
  // The drop folder <folder>entrada/ as the data source (no "55" put in front), logged in.
  void StartOnDropFolder() {
    inbox = folder + QStringLiteral("entrada/");
    ASSERT_TRUE(QDir().mkpath(inbox));
    TBankConfig bank = TBankConfig::DefaultForDriver(QStringLiteral("INI"));
    bank.Database = inbox;
    WriteConfig(bank, 0, 3, false);
    StartConnected();
  }
  QString inbox;
};

}  // namespace kpfaults
