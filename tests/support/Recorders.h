#pragma once
// What the system raises, recorded from whatever thread raises it: the log lines of the
// controller and the dispatch, and the events of a messaging component.

#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "whatsapp/Inject.h"

namespace kptest {

// Log lines as "I:text" or "E:text", in arrival order, from any thread.
class TLogRecorder {
 public:
  std::function<void(const QString&, bool)> Sink() {
    return [this](const QString& m, bool e) {
      std::lock_guard<std::mutex> g(FLock);
      FLines << (e ? QStringLiteral("E:") : QStringLiteral("I:")) + m;
    };
  }
  QStringList Lines() {
    std::lock_guard<std::mutex> g(FLock);
    return FLines;
  }
  QStringList Take() {
    std::lock_guard<std::mutex> g(FLock);
    QStringList r = FLines;
    FLines.clear();
    return r;
  }

 private:
  std::mutex FLock;
  QStringList FLines;
};

// A component's events in order, as text: "connected", "disconnected", "brute",
// "status:<TStatusType>:<0|1 authenticated>", "number:<digits>", "qr"; warnings and QR
// codes apart. Holds the lock while reading the public lists directly.
struct TInjectEvents {
  // Generous: the browser shares two cores with the build.
  static constexpr std::chrono::milliseconds kBound{60000};

  std::mutex Lock;
  std::condition_variable Changed;
  QStringList Events;
  QList<TResultQRCodeClass> Qrs;
  QStringList Warnings;
  std::vector<std::thread::id> Threads;  // the thread of each event

  void Add(const QString& E) {
    {
      std::lock_guard lock(Lock);
      Events << E;
      Threads.push_back(std::this_thread::get_id());
    }
    Changed.notify_all();
  }
  void Attach(TInject& W) {
    W.OnConnected = [this](TInject*) { Add(QStringLiteral("connected")); };
    W.OnDisconnected = [this](TInject*) { Add(QStringLiteral("disconnected")); };
    W.OnDisconnectedBrute = [this](TInject*) { Add(QStringLiteral("brute")); };
    W.OnGetStatus = [this](TInject* S) { Add(Status(S->Status(), S->Authenticated())); };
    W.OnGetMyNumber = [this](TInject* S) { Add(QStringLiteral("number:") + S->MyNumber()); };
    W.OnGetQrCode = [this](TInject*, const TResultQRCodeClass& Qr) {
      {
        std::lock_guard lock(Lock);
        Qrs << Qr;
      }
      Add(QStringLiteral("qr"));
    };
    W.OnWarning = [this](const QString& Msg) {
      {
        std::lock_guard lock(Lock);
        Warnings << Msg;
      }
      Changed.notify_all();
    };
  }
  // The text of a status report.
  static QString Status(TStatusType S, bool Authenticated) {
    return QStringLiteral("status:%1:%2").arg(int(S)).arg(Authenticated ? 1 : 0);
  }
  bool Has(const QString& E) {
    std::lock_guard lock(Lock);
    return Events.contains(E);
  }
  int Count(const QString& E) {
    std::lock_guard lock(Lock);
    return int(Events.count(E));
  }
  // Waits until E has been seen Times times; true when it was.
  bool WaitFor(const QString& E, std::chrono::milliseconds Limit = kBound, int Times = 1) {
    std::unique_lock lock(Lock);
    return Changed.wait_for(lock, Limit, [&] { return Events.count(E) >= Times; });
  }
  QStringList Snapshot() {
    std::lock_guard lock(Lock);
    return Events;
  }
  QList<TResultQRCodeClass> QrSnapshot() {
    std::lock_guard lock(Lock);
    return Qrs;
  }
  std::vector<std::thread::id> ThreadSnapshot() {
    std::lock_guard lock(Lock);
    return Threads;
  }
  void Clear() {
    std::lock_guard lock(Lock);
    Events.clear();
    Threads.clear();
    Qrs.clear();
    Warnings.clear();
  }
};

}  // namespace kptest
