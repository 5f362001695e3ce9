// The warmup record's state machine and generation rule, and the start of its thread.
#include <gtest/gtest.h>

#include <atomic>

#include "core_update/types.h"
#include "startup/warmup.h"
#include "support/test_support.h"
#include "unit/startup/startup_test_records.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::bootstrap_of;

// Only the code varies between callers; the 10 ms elapsed time and the Override source are fixed
// fillers that the tests in this file don't check.
WarmupFailed failed_with(std::string code) {
  return WarmupFailed{"It failed.", std::move(code), kWarmupBudgetMs, 10, CoreSource::Override};
}

// One record goes through six steps in order, so a step starts from the state the one before it
// left, and the generation runs from 0 to 6. The steps can't be reordered freely:
// begin_first_warmup succeeds only on a record that has not started.
TEST(WarmupGeneration, EveryStoreMovesTheGenerationByOne) {
  CoreWarmup warmup;
  EXPECT_EQ(warmup.generation(), 0u);
  EXPECT_EQ(warmup_generation(warmup), 0u);

  struct Step {
    const char* name;
    std::function<void(CoreWarmup&)> apply;
    // While a warmup runs, the free function warmup_generation gives nothing, though the member
    // generation() still returns the number. A caller that takes its generation through the free
    // function therefore can't get one in the middle of a run.
    bool running_after;
  };
  // Storing the same bootstrap a second time still counts as a store. The generation tells that
  // something was written, not that the content differs.
  const std::vector<Step> steps = {
      {"first warmup begins", [](CoreWarmup& w) { EXPECT_TRUE(w.begin_first_warmup()); }, true},
      {"warmup stores", [](CoreWarmup& w) { store_warmup_bootstrap(w, bootstrap_of("3.1.0"), CoreSource::Bundled, 5); },
       false},
      {"same result again", [](CoreWarmup& w) { store_warmup_bootstrap(w, bootstrap_of("3.1.0"), CoreSource::Bundled, 5); },
       false},
      {"core switch begins", [](CoreWarmup& w) { reset_warmup_result(w); }, true},
      {"core switch publishes", [](CoreWarmup& w) { publish_bootstrap_to_warmup(&w, bootstrap_of("3.2.0"), CoreSource::SelectedRuntime); },
       false},
      {"a failure", [](CoreWarmup& w) { set_warmup_result(w, failed_with("core_timeout")); }, false},
  };
  std::uint64_t expected = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply(warmup);
    ++expected;
    EXPECT_EQ(warmup.generation(), expected);
    EXPECT_EQ(warmup_generation(warmup).has_value(), !step.running_after);
  }
  // The record now holds a failure at generation 6. Even so the first warmup can't begin again,
  // and the refused call leaves the number at 6.
  EXPECT_FALSE(warmup.begin_first_warmup()) << "a warmup never starts twice";
  EXPECT_EQ(warmup.generation(), expected);
}

// Publishing works as a compare-and-store: the caller takes a generation, does its work, and its
// result goes in only if nothing was stored in between. Otherwise a slow caller would overwrite a
// newer result.
TEST(WarmupGeneration, PublishStoresOnlyWithTheCurrentGenerationAndNoRunningWarmup) {
  struct Case {
    const char* name;
    std::function<void(CoreWarmup&)> before_publish;  // runs after the generation was taken
    bool stored;
  };
  // In the last case the record is settled again by the time of the publish, so its state alone
  // would let the result in. Only the number gives it away: 1 was taken, the reset made it 2 and
  // the store 3, so a publish with 1 is refused.
  const std::vector<Case> cases = {
      {"nothing moved", [](CoreWarmup&) {}, true},
      {"a repair stored meanwhile", [](CoreWarmup& w) { store_warmup_bootstrap(w, bootstrap_of("3.0.0"), CoreSource::Bundled, 1); },
       false},
      {"a core switch began", [](CoreWarmup& w) { reset_warmup_result(w); }, false},
      {"a switch began and ended", [](CoreWarmup& w) {
         reset_warmup_result(w);
         store_warmup_bootstrap(w, bootstrap_of("3.0.0"), CoreSource::Bundled, 1);
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreWarmup warmup;
    set_warmup_result(warmup, failed_with("core_invalid_json"));
    const auto taken = warmup_generation(warmup);
    ASSERT_TRUE(taken);
    c.before_publish(warmup);
    // Read after the interfering step, so a refused publish is measured against the moved number
    // and not against the one taken earlier.
    const auto before = warmup.generation();
    auto stored = publish_warmup_result(warmup, *taken, bootstrap_of("3.9.0"), CoreSource::Override, 7);
    EXPECT_EQ(stored.has_value(), c.stored);
    if (c.stored) {
      EXPECT_EQ(*stored, before + 1);
      EXPECT_EQ(peek_warmup_result(warmup)->core_version, "3.9.0");
    } else {
      EXPECT_EQ(warmup.generation(), before);
    }
  }
}

// The generation comes from the member function because the free one would be empty here. The
// number matches, so the refusal can come only from the running state.
TEST(WarmupGeneration, PublishIsRefusedWhileRunningEvenWithTheCurrentGeneration) {
  CoreWarmup warmup;
  reset_warmup_result(warmup);
  EXPECT_FALSE(publish_warmup_result(warmup, warmup.generation(), bootstrap_of("3.1.0"), CoreSource::Override, 1));
  EXPECT_EQ(warmup.generation(), 1u);
}

// The numbers run as follows: the store gives 1, begin_recovery(1) gives 2, and finish_recovery(2)
// gives 3. The generation returned by begin_recovery is the recovery's claim on the record, and
// finish_recovery accepts only that claim, and only once.
TEST(WarmupGeneration, RecoveryOwnsItsRunningStateUntilItStores) {
  CoreWarmup warmup;
  store_warmup_bootstrap(warmup, bootstrap_of("3.1.0"), CoreSource::Bundled, 1);
  const auto g = warmup.generation();
  EXPECT_FALSE(warmup.begin_recovery(g + 1)) << "a stale generation";
  auto g1 = warmup.begin_recovery(g);
  ASSERT_TRUE(g1);
  EXPECT_EQ(*g1, g + 1);
  EXPECT_FALSE(warmup.begin_recovery(*g1)) << "a second recovery while one runs";
  auto done = warmup.finish_recovery(*g1, failed_with("repair_bootstrap_failed"));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, *g1 + 1);
  EXPECT_FALSE(warmup.finish_recovery(*g1, failed_with("x"))) << "a recovery ends once";

  // A Core switch that replaced the recovery's Running keeps its own result.
  auto g2 = warmup.begin_recovery(warmup.generation());
  ASSERT_TRUE(g2);
  // The second recovery holds generation 4 and this reset moves the record to 5. The record is
  // still running, so the state looks the same to the recovery; the number is what keeps its late
  // result from ending the switch's run.
  reset_warmup_result(warmup);
  EXPECT_FALSE(warmup.finish_recovery(*g2, WarmupReady{bootstrap_of("3.1.0"), 1, CoreSource::Bundled}));
}

TEST(WarmupGeneration, StoreIfCurrentHandsBackFailuresAndDropsStaleResults) {
  struct Session {
    CoreBootstrap bootstrap;
    // Lets the test see that the session handed back is the one passed in, since the bootstrap
    // alone would not show it.
    int tag = 0;
  };
  // The store function knows nothing of the session type, so the caller supplies this function to
  // draw from it the bootstrap and source to be recorded.
  const auto parts = [](Session& s) { return std::pair(s.bootstrap, CoreSource::Bundled); };
  CoreWarmup warmup;
  set_warmup_result(warmup, failed_with("core_not_found"));
  const auto g = warmup.generation();

  // The failure goes in with generation 0 and comes back with the record's generation, 1, filled
  // in. The caller can then go on from a current number although nothing was stored.
  auto failure = store_warmup_result_if_current<Session>(warmup, g, 3, RecoveryFailure{"c", "m", 0}, parts);
  ASSERT_TRUE(std::holds_alternative<RecoveryFailure>(failure));
  EXPECT_EQ(std::get<RecoveryFailure>(failure).generation, g);
  EXPECT_EQ(warmup.generation(), g) << "a failure is never stored";

  auto stored = store_warmup_result_if_current<Session>(warmup, g, 3, Session{bootstrap_of("3.1.0"), 7}, parts);
  ASSERT_TRUE((std::holds_alternative<StoredRecovery<Session>>(stored)));
  EXPECT_EQ(std::get<StoredRecovery<Session>>(stored).session.tag, 7);
  EXPECT_EQ(std::get<StoredRecovery<Session>>(stored).generation, g + 1);

  // The store just above moved the record to 2, so g, still 1, is out of date and the session
  // tagged 8 is dropped.
  auto stale = store_warmup_result_if_current<Session>(warmup, g, 3, Session{bootstrap_of("3.1.0"), 8}, parts);
  EXPECT_TRUE(std::holds_alternative<StaleRecovery>(stale));
}

TEST(WarmupWaits, BoundsAndStatesThatNeverBlock) {
  CoreWarmup warmup;
  EXPECT_TRUE(std::holds_alternative<WarmupNotStarted>(wait_for_core_warmup(warmup))) << "NotStarted never waits";
  EXPECT_FALSE(peek_core_warmup_snapshot(warmup));

  reset_warmup_result(warmup);
  // A zero bound makes the wait a plain look at the state. When a bound passes, the caller gets
  // the running state with its generation, not an error.
  auto running = wait_for_warmup_result(warmup, 0ms);
  EXPECT_TRUE(std::holds_alternative<WarmupRunning>(running.state));
  EXPECT_EQ(running.generation, 1u);
  EXPECT_TRUE(std::holds_alternative<WarmupRunning>(wait_for_warmup_result(warmup, 20ms).state));
  // Peeking gives a value only once a bootstrap is stored; a running warmup yields nothing, as
  // does one not started.
  EXPECT_FALSE(peek_warmup_result(warmup));

  store_warmup_bootstrap(warmup, bootstrap_of("3.1.0"), CoreSource::SearchPath, 9);
  auto ready = peek_core_warmup_snapshot(warmup);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->generation, 2u);
  EXPECT_EQ(ready->bootstrap.core_version, "3.1.0");
}

TEST(WarmupWaits, AWaiterWakesWhenTheStateChanges) {
  CoreWarmup warmup;
  // The record must be running before the thread starts. A wait on a record that has not started
  // returns at once, so the test could end before the writer had stored anything.
  reset_warmup_result(warmup);
  // The writer may store before or after the wait begins, and both orders must give the failure. A
  // missed wake-up would show as a test that hangs for up to an hour.
  std::thread writer([&] { set_warmup_result(warmup, failed_with("core_timeout")); });
  // A bound far beyond the test's life: only the change can end this wait.
  auto result = wait_for_warmup_result(warmup, std::chrono::hours(1));
  writer.join();
  ASSERT_TRUE(std::holds_alternative<WarmupFailed>(result.state));
  EXPECT_EQ(std::get<WarmupFailed>(result.state).code, "core_timeout");
}

// An application without any Core to find.
struct CorelessApp {
  // The handle keeps a pointer to the env member, so a copied or moved fixture would leave app.env
  // pointing into the old object. The tests use it in place and pass the handle by reference. The
  // fixture creates neither the PATH folder nor the executable it names.
  CorelessApp() {
    app.env = &env;
    app.data_dir = dir / "data";
    app.executable = dir / "bin" / "qen-tavik-desktop";
  }
  // Must stay declared before env, whose initializer reads dir.path(); members are initialized in
  // the order of their declaration.
  testing::TempDir dir;
  MapEnvironment env{{{"PATH", (dir.path() / "empty").string()}}};
  AppHandle app;
};

TEST(WarmupStart, StartsOneThreadAndReportsAThreadThatCannotStart) {
  CorelessApp coreless;
  const AppHandle& app = coreless.app;

  StartupServices services = default_startup_services();
  std::atomic<int> starts{0};
  std::vector<std::string> names;
  // Stands in for the real thread start and counts the calls. Since the body runs inline, the
  // result is already stored when start_core_warmup returns, and the test depends on no timing.
  services.start_thread = [&](ThreadOptions options, std::function<void()> body) -> std::expected<void, std::string> {
    ++starts;
    names.push_back(options.name);
    body();  // run inline: the body ends with a stored result
    return {};
  };
  CoreWarmup warmup;
  start_core_warmup(app, warmup, nullptr, services);
  // The first call has already moved the record out of its not-started state, so this one starts
  // no thread and the count stays at 1.
  start_core_warmup(app, warmup, nullptr, services);
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(names, std::vector<std::string>{"qen-tavik-core-warmup"});
  auto state = wait_for_core_warmup(warmup);
  ASSERT_TRUE(std::holds_alternative<WarmupFailed>(state));
  EXPECT_EQ(std::get<WarmupFailed>(state).code, "core_not_found");
  EXPECT_FALSE(std::get<WarmupFailed>(state).runtime_kind);

  CoreWarmup refused;
  services.start_thread = [](ThreadOptions, std::function<void()>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  // The record is marked as begun before the thread is asked for, so a refusal must store a
  // failure itself; otherwise waiters would see a run that nobody ends. That gives generation 2:
  // one for the beginning, one for the failure.
  start_core_warmup(app, refused, nullptr, services);
  auto failed = wait_for_core_warmup(refused);
  ASSERT_TRUE(std::holds_alternative<WarmupFailed>(failed));
  const auto& f = std::get<WarmupFailed>(failed);
  EXPECT_EQ(f.message, "The native Core warmup thread could not start: Resource temporarily unavailable");
  EXPECT_EQ(f.code, "core_warmup_thread_failed");
  EXPECT_EQ(f.budget_ms, 75'000u);
  EXPECT_EQ(f.elapsed_ms, 0u);
  EXPECT_FALSE(f.runtime_kind);
  EXPECT_EQ(refused.generation(), 2u);
}

// A warmup that finds no Core says what the search path holds that it could not run: its
// message is what the log and the snapshot carry.
TEST(WarmupStart, ANotFoundCoreNamesTheUnusableOneOnTheSearchPath) {
  CorelessApp coreless;
  StartupServices services = default_startup_services();
  // With both launch steps set to null the warmup still runs to its result, so these entries are
  // optional.
  services.retire_stale_daemon = nullptr;
  services.install_user_shim = nullptr;
  CoreWarmup nothing;
  run_core_warmup(coreless.app, nothing, nullptr, services);
  EXPECT_EQ(std::get<WarmupFailed>(wait_for_core_warmup(nothing)).message, "QEN Tavik Core was not found");

  const auto user_bin = coreless.dir / "home" / ".local" / "bin";
  testing::write_file(user_bin / "qen-tavik", "#!/bin/sh\n", 0644);
  // The handle points at this environment, so the second run sees the new HOME. PATH is unchanged
  // and doesn't name the folder, so the file is found through HOME alone.
  coreless.env.set("HOME", (coreless.dir / "home").string());
  CoreWarmup skipped;
  run_core_warmup(coreless.app, skipped, nullptr, services);
  // The state needs a name of its own: std::get returns a reference into it, which would dangle if
  // taken from the temporary returned by the wait.
  const WarmupState state = wait_for_core_warmup(skipped);
  const auto& failed = std::get<WarmupFailed>(state);
  EXPECT_EQ(failed.code, "core_not_found");
  EXPECT_EQ(failed.message, "QEN Tavik Core was not found. The qen-tavik at " + (user_bin / "qen-tavik").string() +
                                " cannot be used: it is not executable.");
}

TEST(WarmupStart, LaunchMaintenanceRunsFirstAndARetiredDaemonAsksForAHookRebind) {
  CorelessApp coreless;
  const AppHandle& app = coreless.app;
  for (bool retired : {false, true}) {
    SCOPED_TRACE(retired);
    std::vector<std::string> order;
    StartupServices services = default_startup_services();
    services.retire_stale_daemon = [&](const AppHandle&, const DaemonControl&) {
      order.push_back("retire");
      return retired;
    };
    services.install_user_shim = [&](const AppHandle&) { order.push_back("shim"); };
    // Made anew for both runs, so a rebind flag left pending by one could not show up in the
    // other.
    CoreUpdateController updates;
    CoreWarmup warmup;
    run_core_warmup(app, warmup, &updates, services);
    EXPECT_EQ(order, (std::vector<std::string>{"retire", "shim"}));
    EXPECT_EQ(updates.hook_rebind_pending(), retired);
    // Maintenance does not change the outcome: with or without a retired daemon, the search goes
    // on and ends in the same kind of failure.
    EXPECT_TRUE(std::holds_alternative<WarmupFailed>(wait_for_core_warmup(warmup)));
  }
}

// Fractions are cut, not rounded: 1999999 µs is 1999.999 ms and gives 1999. An end before its
// start gives 0 instead of wrapping to a huge unsigned number, and 120 s passes through whole
// although it exceeds the 75,000 ms budget.
TEST(WarmupElapsed, WholeMillisecondsSaturating) {
  using std::chrono::steady_clock;
  const steady_clock::time_point t0{};
  EXPECT_EQ(elapsed_ms_between(t0, t0 + 1999999us), 1999u);
  EXPECT_EQ(elapsed_ms_between(t0 + 5ms, t0), 0u);
  EXPECT_EQ(elapsed_ms_between(t0, t0 + 120s), 120'000u);
}

}  // namespace
}  // namespace tavik
