/*
 * One failure count drives two capped doubling series, the slow one starting afresh once
 * quick_attempts is reached.
 */
#include "platform/bus_backoff.h"

#include <algorithm>

namespace tavik {

namespace {

std::chrono::milliseconds doubled(std::chrono::milliseconds from, int times, std::chrono::milliseconds cap) {
  auto wait = from;
  // Stopping at the cap keeps a large count from overflowing the wait.
  for (int i = 0; i < times && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

}  // namespace

std::chrono::milliseconds bus_retry_wait(const BusBackoff& backoff, int failures) {
  const int n = std::max(failures, 1);
  if (!bus_retry_slowed(backoff, n)) return doubled(backoff.first, n - 1, backoff.cap);
  // By default failure 10 waits 30 s and failure 14 the 300 s cap.
  return doubled(backoff.slow_first, n - std::max(backoff.quick_attempts, 1), backoff.slow_cap);
}

bool bus_retry_slowed(const BusBackoff& backoff, int failures) { return failures >= backoff.quick_attempts; }

}  // namespace tavik
