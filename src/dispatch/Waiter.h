#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// Every pause of the dispatch goes through one waiter, so that a shutdown can cut it
// short and tests can run without waiting for real.
class TWaiter {
 public:
  virtual ~TWaiter() = default;
  // Waits for the given time. False when the waiter was stopped (before or during the wait).
  virtual bool Wait(std::chrono::milliseconds Duration) = 0;
  // Wakes every wait and makes each later one return false at once. Callable from any thread.
  virtual void Stop() = 0;
  virtual bool Stopped() const = 0;
  // The dispatch's clock, against which the age of a message file is judged.
  virtual std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::now();
  }
};

// The real waiter: a condition variable that Stop() wakes.
class TConditionWaiter final : public TWaiter {
 public:
  bool Wait(std::chrono::milliseconds Duration) override;
  void Stop() override;
  bool Stopped() const override { return FStopped.load(); }

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  std::atomic<bool> FStopped{false};
};
