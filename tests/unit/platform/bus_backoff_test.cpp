// When the tray and the notifier try the session bus again: quickly at first, then less often,
// and never not at all.
#include <gtest/gtest.h>

#include "platform/bus_backoff.h"

namespace tavik {
namespace {

using std::chrono::milliseconds;

TEST(BusBackoff, TriesQuicklyThenLessOftenAndNeverStops) {
  const BusBackoff usual;
  // Waits double from 10 ms up to 40 ms; the fourth failure switches to the slow series, which
  // doubles from 100 ms up to 250 ms. Failure 6 would give 400 ms and is capped.
  const BusBackoff small{milliseconds(10), milliseconds(40), 4, milliseconds(100), milliseconds(250)};
  struct Case {
    const char* name;
    // A reference, so both backoffs must be declared before the table and outlive it.
    const BusBackoff& backoff;
    int failures;
    milliseconds wait;
    bool slowed;
  };
  // The usual series runs 250 ms times 2 per failure, so failure 6 gives 8000 ms. Failure 14 would
  // give 30000 x 16 = 480000 ms and is held at 300000. The count of 100000 shows that doubling
  // does not overflow.
  const Case cases[] = {
      {"first failure", usual, 1, milliseconds(250), false},
      {"doubling", usual, 3, milliseconds(1000), false},
      {"at the quick cap", usual, 6, milliseconds(8000), false},
      {"last quick attempt", usual, 9, milliseconds(8000), false},
      {"quick attempts used up", usual, 10, milliseconds(30000), true},
      {"slow doubling", usual, 12, milliseconds(120000), true},
      {"at the slow cap", usual, 14, milliseconds(300000), true},
      {"long after", usual, 100000, milliseconds(300000), true},
      {"small: quick", small, 2, milliseconds(20), false},
      {"small: quick cap", small, 3, milliseconds(40), false},
      {"small: slow starts", small, 4, milliseconds(100), true},
      {"small: slow doubling", small, 5, milliseconds(200), true},
      {"small: slow cap", small, 6, milliseconds(250), true},
      {"no failure counted yet", small, 0, milliseconds(10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bus_retry_wait(c.backoff, c.failures), c.wait);
    EXPECT_EQ(bus_retry_slowed(c.backoff, c.failures), c.slowed);
  }
}

}  // namespace
}  // namespace tavik
