#pragma once
// Waiters the dispatch runs its pauses on: one that returns at once, one the test opens.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "dispatch/Waiter.h"

namespace kptest {

// Returns at once; records every wait and can run a hook inside it (the moment the real
// program would be sleeping).
class TScriptedWaiter : public TWaiter {
 public:
  bool Wait(std::chrono::milliseconds d) override {
    if (FStopped) return false;
    std::function<void(std::chrono::milliseconds)> hook;
    {
      std::lock_guard<std::mutex> g(FLock);
      FWaits.push_back(d);
      hook = OnWait;
    }
    if (hook) hook(d);
    return !FStopped;
  }
  void Stop() override { FStopped = true; }
  bool Stopped() const override { return FStopped; }
  // Runs ahead of the real clock, so a message file the test has just written is old
  // enough to be read; zero lets a test see a producer's own timing.
  std::chrono::system_clock::time_point Now() const override {
    const auto fixed = FixedNow.load();
    return fixed != std::chrono::system_clock::time_point{}
               ? fixed
               : std::chrono::system_clock::now() + Ahead.load();
  }
  std::atomic<std::chrono::milliseconds> Ahead{std::chrono::hours(1)};
  // When set, the clock stands still at this time.
  std::atomic<std::chrono::system_clock::time_point> FixedNow{};
  std::vector<long long> WaitsMs() {
    std::lock_guard<std::mutex> g(FLock);
    std::vector<long long> r;
    for (auto w : FWaits) r.push_back(w.count());
    return r;
  }
  std::function<void(std::chrono::milliseconds)> OnWait;

 private:
  std::mutex FLock;
  std::vector<std::chrono::milliseconds> FWaits;
  std::atomic<bool> FStopped{false};
};

// Blocks in its waits until released or stopped, like the real one but under test control.
class TGateWaiter : public TWaiter {
 public:
  bool Wait(std::chrono::milliseconds) override {
    std::unique_lock<std::mutex> l(FLock);
    ++FWaiting;
    FCv.notify_all();
    FCv.wait(l, [&] { return FOpen || FStopped; });
    --FWaiting;
    return !FStopped;
  }
  void Stop() override {
    std::lock_guard<std::mutex> l(FLock);
    FStopped = true;
    FCv.notify_all();
  }
  bool Stopped() const override { return FStopped; }
  void Open() {
    std::lock_guard<std::mutex> l(FLock);
    FOpen = true;
    FCv.notify_all();
  }
  // Later waits block again until Open() or Stop().
  void Close() {
    std::lock_guard<std::mutex> l(FLock);
    FOpen = false;
  }
  // Waits (bounded) until a cycle sits in a pause.
  bool AwaitWaiting() {
    std::unique_lock<std::mutex> l(FLock);
    return FCv.wait_for(l, std::chrono::seconds(20), [&] { return FWaiting > 0; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FCv;
  int FWaiting = 0;
  bool FOpen = false;
  std::atomic<bool> FStopped{false};
};

}  // namespace kptest
