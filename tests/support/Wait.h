/*
 * Polls a predicate until it holds or a time limit passes, letting queued Qt work run between
 * checks.
 */
#pragma once

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <thread>

namespace kptest {

// Polls until pred holds (bounded), processing queued Qt calls meanwhile.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // At the deadline the predicate is checked once more, so a condition that turned true during
    // the last sleep still counts.
    if (std::chrono::steady_clock::now() >= end) return pred();
    // Events are processed only when a QCoreApplication exists; otherwise the loop just sleeps.
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
// Same wait with the limit given in whole seconds, 30 by default.
inline bool WaitUntil(const std::function<bool()>& pred, int seconds = 30) {
  return WaitUntil(pred, std::chrono::seconds(seconds));
}

}  // namespace kptest
