/*
 * Waiter pauses sleep on a condition variable until the time passes or Stop sets the flag and
 * wakes them.
 */
#include "Waiter.h"

bool TConditionWaiter::Wait(std::chrono::milliseconds Duration) {
  std::unique_lock<std::mutex> lock(FMutex);
  return !FCond.wait_for(lock, Duration, [this] { return FStopped.load(); });
}

void TConditionWaiter::Stop() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FStopped = true;
  }
  FCond.notify_all();
}
