/*
 * Supplies the default configuration and draws a random delay in seconds between the configured
 * bounds, using one generator for the whole process that a mutex guards.
 */
#include "Model.AppConfig.h"

#include <mutex>
#include <random>

namespace {
// One generator for the whole process, seeded once from a varying source.
std::mt19937& ProcessGenerator() {
  static std::mt19937 gen{std::random_device{}()};
  return gen;
}
std::mutex& GeneratorLock() {
  static std::mutex m;
  return m;
}
}  // namespace

TAppConfig TAppConfig::Default() { return TAppConfig{}; }

int32_t TAppConfig::DelayAleatorio() const {
  // The bounds are clamped so the minimum is at least 1 and the maximum at least the minimum; for
  // example, Min 0 and Max 0 give 1.
  int32_t lo = MinDelaySec < 1 ? 1 : MinDelaySec;
  int32_t hi = MaxDelaySec < lo ? lo : MaxDelaySec;
  if (hi == lo) return lo;
  // The offset runs from 0 to hi - lo inclusive; for example, bounds 5 and 8 yield 5, 6, 7 or 8.
  std::uniform_int_distribution<int64_t> dist(0, int64_t(hi) - lo);
  std::lock_guard<std::mutex> guard(GeneratorLock());
  return int32_t(lo + dist(ProcessGenerator()));
}
