// When to try the session bus again after failed attempts. Under load the first attempts can
// fail, and at login the bus (or the panel's watcher behind it) may come long after the
// application: the first attempts come quickly, 250 ms doubling to 8 s (about 40 s for ten), and
// from then on the bus is still tried, less often, 30 s doubling to 5 min, for as long as the
// application runs. Pure: the caller keeps the count and the clock.
#pragma once

#include <chrono>

namespace tavik {

struct BusBackoff {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds cap{8000};
  int quick_attempts = 10;
  std::chrono::milliseconds slow_first{30000};
  std::chrono::milliseconds slow_cap{300000};
};

// The wait after the given number of failures in a row (1 for the first failure).
std::chrono::milliseconds bus_retry_wait(const BusBackoff& backoff, int failures);

// True from the failure on which the quick attempts are used up: the caller says once that it
// goes on trying less often.
bool bus_retry_slowed(const BusBackoff& backoff, int failures);

}  // namespace tavik
