// Races on the background threads: the warmup settling while Quit arrives, a relaunch worker
// spawned during the stop, and that no hook runs once stop_and_join has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "records/diagnostics.h"
#include "startup/background.h"
#include "support/test_support.h"
#include "unit/startup/startup_test_records.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::bootstrap_of;

// Counts hook calls, and separately those that come after joined was set. The fields are atomic
// because hooks run on several threads.
struct Calls {
  std::atomic<int> hooks{0};
  std::atomic<bool> joined{false};
  std::atomic<int> after_join{0};
  void hit() {
    ++hooks;
    if (joined) ++after_join;
  }
};

// The hooks hold a reference to c, so it must outlive the threads; the test declares it before
// BackgroundThreads.
BackgroundHooks counting_hooks(Calls& c) {
  BackgroundHooks h;
  h.rebind_hooks = [&c] { c.hit(); };
  h.first_launch_report = [&c] { c.hit(); };
  h.install_claim = [&c] { c.hit(); };
  h.core_update_run = [&c](std::stop_token) { c.hit(); };
  // Runs until asked to stop, so stop_and_join has a busy thread to end.
  h.desktop_update_check_loop = [&c](std::stop_token stop) {
    c.hit();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  };
  h.apply_to_tray = [&c](const WarmupState&) { c.hit(); };
  h.refresh_live_status = [&c] { c.hit(); };
  h.e2e_line = [&c](const std::string&) { c.hit(); };
  return h;
}

// Waits of 1 ms let timed work come due within a round that lasts only a few milliseconds.
BackgroundTiming quick() {
  BackgroundTiming t;
  t.update_scheduler_delay = 1ms;
  t.first_core_update_delay = 1ms;
  t.core_update_interval = 1ms;
  t.live_status_interval = 1ms;
  t.tray_poll = 1ms;
  t.wait_slice = 1ms;
  return t;
}

TEST(BackgroundRaces, QuitWhileTheWarmupSettlesLeavesNoHookRunning) {
  reset_diagnostic_state();
  testing::TempDir home;
  MapEnvironment env;
  AppHandle app;
  app.version = "3.0.96";
  app.data_dir = home.path() / "data";
  app.env = &env;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    Calls calls;
    auto warmup = std::make_shared<CoreWarmup>();
    ASSERT_TRUE(warmup->begin_first_warmup());
    {
      BackgroundThreads threads(app, warmup, counting_hooks(calls), quick());
      threads.start_tray_status();
      threads.start_after_warmup();
      std::thread settle([&] {
        // Settling waits 0 to 300 microseconds and the stop 0 to 400, in cycles of 7 and 5 rounds,
        // so the 12 rounds get different pairs: round 3 has 150 and 300, round 6 has 300 and 100.
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 7)));
        store_warmup_bootstrap(*warmup, bootstrap_of("3.1.0"), CoreSource::Bundled, 3);
      });
      std::thread relaunch([&] {
        threads.spawn("tavik-relaunch", [&calls](std::stop_token stop) {
          while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
          // Runs after the stop request, yet must be counted before stop_and_join returns.
          calls.hit();
        });
      });
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 5)));
      relaunch.join();
      threads.stop_and_join();
      // From here on a hook call is an error, though settle may still store its result after the
      // stop.
      calls.joined = true;
      settle.join();
      // Twice the 1 ms interval, so a leftover hook has time to show itself.
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(calls.after_join.load(), 0);
  }
  reset_diagnostic_state();
}

}  // namespace
}  // namespace tavik
