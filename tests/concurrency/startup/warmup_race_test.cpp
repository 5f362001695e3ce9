// Races on the shared start-up state: waiters and writers of the warmup, refreshes that race a
// Core switch, concurrent status reads sharing one Core run, and the snapshot cache.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "startup/live_status.h"
#include "support/fake_platform.h"
#include "startup/snapshot.h"
#include "startup/warmup.h"
#include "support/test_support.h"
#include "unit/startup/startup_test_records.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::bootstrap_of;

// Eight waiters, half on each wait function, must get Ready from one store, whether they began to
// wait before or after it.
TEST(WarmupRaces, EveryWaiterSeesTheStoredResult) {
  CoreWarmup warmup;
  ASSERT_TRUE(warmup.begin_first_warmup());
  std::atomic<int> ready{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&, i] {
      if (i % 2 == 0) {
        if (std::holds_alternative<WarmupReady>(wait_for_core_warmup(warmup))) ++ready;
      } else {
        // The limit of an hour is far longer than the test, so a timeout plays no part in the
        // result.
        if (std::holds_alternative<WarmupReady>(wait_for_warmup_result(warmup, std::chrono::hours(1)).state)) ++ready;
      }
    });
  }
  store_warmup_bootstrap(warmup, bootstrap_of("3.1.0"), CoreSource::Bundled, 10);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(ready.load(), 8);
  // begin_first_warmup moved the generation to 1 and the store moved it to 2.
  EXPECT_EQ(warmup.generation(), 2u);
}

// Four refreshing threads and one switching thread change the same warmup, while the test keeps
// its own count of stores to compare with the generation. A refresh is counted only when
// publish_warmup_result reports that it stored.
TEST(WarmupRaces, ConditionalAndUnconditionalStoresCountExactlyOnceEach) {
  CoreWarmup warmup;
  set_warmup_result(warmup, WarmupFailed{"m", "core_timeout", 75'000, 0, std::nullopt});
  // Starts at 1 for the set_warmup_result above.
  std::atomic<std::uint64_t> stores{1};
  std::atomic<int> stale_refreshes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {  // refreshes: store only when nothing moved
      for (int i = 0; i < 300; ++i) {
        auto g = warmup_generation(warmup);
        if (!g) continue;
        // Stores only if the generation is still g; a switch or another refresh in between makes
        // it return false and change nothing.
        if (publish_warmup_result(warmup, *g, bootstrap_of("3.1.0"), CoreSource::Override, 1)) {
          ++stores;
        } else {
          ++stale_refreshes;
        }
      }
    });
  }
  threads.emplace_back([&] {  // Core switches: reset, then publish unconditionally
    for (int i = 0; i < 300; ++i) {
      reset_warmup_result(warmup);
      publish_bootstrap_to_warmup(&warmup, bootstrap_of("3.2.0"), CoreSource::SelectedRuntime);
      // The reset and the publish each move the generation once, so this thread adds 600 in all;
      // with the first store the total is at least 601.
      stores += 2;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(warmup.generation(), stores.load()) << "every change moved the generation by exactly one";
  // Each reset is followed by a publish on the same thread, so no Running state is left at the
  // end.
  EXPECT_FALSE(std::holds_alternative<WarmupRunning>(wait_for_core_warmup(warmup)));
}

// Runs the demo Core in a temporary home, with a fake clock that the tests here do not move. app
// points to env and services points to clock, so each of the two is declared before its user and
// outlives it.
class CoreHomeRaceTest : public ::testing::Test {
 protected:
  CoreHomeRaceTest() {
    env.set("PATH", "/usr/bin:/bin");
    env.set("QEN_TAVIK_HOME", (dir / "home").string());
    env.set("QEN_TAVIK_DESKTOP_CORE", (testing::source_dir() / "tests/fixtures/demo-core/qen-tavik").string());
    app.env = &env;
    app.data_dir = dir / "data";
    services = default_startup_services();
    services.clock = &clock;
    services.run_timing.poll_interval = 5ms;
    std::filesystem::create_directories(dir / "home");
  }
  // Reads the demo Core's call log and counts the lines that hold the word in quotes, each line
  // once at most; no log yet means 0 calls. The quotes keep "status" from matching inside a longer
  // word.
  std::size_t invocations_of(const std::string& word) const {
    const auto path = dir / "home" / "demo-invocations.jsonl";
    if (!std::filesystem::exists(path)) return 0;
    std::istringstream in(testing::read_file(path));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\"" + word + "\"") != std::string::npos ? 1 : 0;
    return n;
  }

  testing::TempDir dir;
  MapEnvironment env;
  AppHandle app;
  fake::FakeClock clock;
  StartupServices services;
};

// A Core switch lands while the refresh is still running its bootstrap, so the refresh must drop
// its own result and leave the switch's 3.9.9 in place.
TEST_F(CoreHomeRaceTest, ARefreshThatRacesACoreSwitchStoresNothing) {
  testing::write_file(dir / "home" / "demo-scenario.json",
                      R"({"start_daemon": false, "bootstrap": {"delay": 0.5}})");
  CoreWarmup warmup;
  set_warmup_result(warmup, WarmupFailed{"m", "core_timeout", 75'000, 0, std::nullopt});
  std::thread refresher([&] {
    auto result = refresh_core_warmup_snapshot(app, warmup, services);
    EXPECT_FALSE(result) << "its bootstrap succeeded, but the generation moved";
  });
  while (invocations_of("bootstrap") == 0) std::this_thread::sleep_for(5ms);  // the refresh runs the Core
  // By now the demo Core has logged its bootstrap call, so the refresh is under way; a switch made
  // before it began would not race it at all.
  reset_warmup_result(warmup);
  publish_bootstrap_to_warmup(&warmup, bootstrap_of("3.9.9"), CoreSource::SelectedRuntime);
  refresher.join();
  EXPECT_EQ(peek_warmup_result(warmup)->core_version, "3.9.9");
}

TEST_F(CoreHomeRaceTest, ConcurrentStatusReadsShareOneCoreRun) {
  testing::write_file(dir / "home" / "demo-scenario.json",
                      R"({"status": {"stdout": "{\"schema\":\"tavik-desktop-bootstrap.v1\",\"coreVersion\":\"3.1.0\",\"observedAt\":\"2026-01-01T00:00:00Z\",\"statusReadSupported\":true,\"status\":\"ready\",\"runtimeSource\":\"external\",\"message\":\"m\",\"daemon\":{\"running\":true},\"protection\":{\"state\":\"protected\",\"detail\":\"d\"},\"apps\":[],\"approvals\":{\"pending\":0,\"resolvedToday\":0,\"oldestPendingAt\":null},\"pendingApprovals\":[],\"receipts\":{\"total\":0,\"blockedToday\":0,\"approvedToday\":0,\"latestAt\":null},\"recentReceipts\":[],\"cloud\":{\"status\":\"disabled\",\"workspaceName\":null,\"lastSyncAt\":null,\"detail\":\"c\"},\"dashboard\":{\"available\":false,\"launchCommandSupported\":false,\"canonical\":false,\"sessionUrl\":null}}"}})");
  CoreBootstrap base = bootstrap_of("3.1.0");
  base.status_read_supported = true;
  base.observed_at = "2026-01-01T00:00:00Z";
  // The status output above has a null session URL, so comparing answer.dashboard with this one
  // shows that the reader keeps the dashboard of base.
  base.dashboard.session_url = "http://127.0.0.1:1/?desktop_embed=1#tavik-token=tvs1.a.b";
  // Shared by the six threads: reuse of the first read works through this one object.
  CoreStatusReader reader;
  std::vector<std::thread> readers;
  std::atomic<int> ready{0};
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      auto answer = read_current_core_status(reader, base, app, services);
      if (answer.status == SnapshotStatus::Ready && answer.dashboard == base.dashboard) ++ready;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(ready.load(), 6);
  EXPECT_EQ(invocations_of("status"), 1u) << "the clock did not move: every later reader reuses the first read";
}

// Messages are 50 equal letters, so a mix of two writers shows as unequal letters. A copy may hold
// another thread's letter, which is why it is compared with its own first letter and not with t.
TEST(SnapshotCacheRaces, ReplacementsAndCopiesNeverTear) {
  SnapshotCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        DesktopSnapshot s;
        s.message = std::string(50, static_cast<char>('a' + t));
        cache.replace(s);
        auto copy = cache.copy();
        // This thread has already replaced the record, so the cache cannot be empty. A failed
        // ASSERT leaves only this thread's lambda, not the test.
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->message.size(), 50u);
        EXPECT_EQ(copy->message, std::string(50, copy->message[0]));
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace tavik
