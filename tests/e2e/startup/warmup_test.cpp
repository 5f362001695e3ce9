// The warmup thread's body against the demo Core: success, one retry after a daemon stop, no
// retry after a time-out or without a Core, and the attempt that finds too little time left.
#include <gtest/gtest.h>

#include "e2e/startup/startup_fixture.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StartupHome;
using testing::write_file;

// The argument lists are compared whole with each logged argv, so a bootstrap with one more flag,
// or the "daemon ensure" of the set-up, is not counted.
const std::vector<std::string> kWarmupBootstrapArgs{"desktop", "bootstrap", "--json"};
const std::vector<std::string> kWarmupStopArgs{"daemon", "stop", "--json"};

// A Core that answers its first bootstrap with garbage and then hands every call to the demo Core.
std::filesystem::path flaky_core(const StartupHome& home) {
  const auto path = home.dir / "flaky" / "qen-tavik";
  std::filesystem::create_directories(path.parent_path());
  // The marker lives in the Core home, so the failure happens once per StartupHome and not once
  // per process. The failing call exits 0 with broken JSON and never reaches the demo Core, so it
  // leaves no line in the demo's invocation log.
  write_file(path,
             "#!/bin/sh\n"
             "marker=\"$QEN_TAVIK_HOME/flaky-failed-once\"\n"
             "if [ \"$1 $2\" = \"desktop bootstrap\" ] && [ ! -e \"$marker\" ]; then\n"
             "  mkdir -p \"$QEN_TAVIK_HOME\"; : > \"$marker\"; echo '{not json'; exit 0\n"
             "fi\n"
             "exec '" + StartupHome::demo_core().string() + "' \"$@\"\n",
             0700);
  return path;
}

// A live daemon in the home, so that a daemon stop has something to stop.
void start_daemon(StartupHome& home) {
  // Runs the demo Core directly, not the override, so a flaky Core keeps its one failure for the
  // warmup. The home's environment is passed along so that the daemon belongs to the same Core
  // home that the warmup will stop it in.
  auto result = testing::run_process({StartupHome::demo_core().string(), "daemon", "ensure"}, "", home.env.entries());
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

TEST(CoreWarmupRun, OutcomesAndRetries) {
  struct Case {
    const char* name;
    std::function<void(StartupHome&)> arrange;
    std::optional<std::string> failure_code;  // absent: Ready
    std::optional<CoreSource> kind;
    // Counts only the bootstraps that the demo Core itself logged, which can be fewer than the
    // attempts the warmup made.
    std::size_t demo_bootstraps;
    std::size_t stops;
    bool retry_event;
    // The Core killed at the deadline may not have written its invocation line yet on a loaded
    // machine: there the count is an upper bound (no retry).
    bool bootstraps_at_most = false;
  };
  const std::vector<Case> cases = {
      {"healthy", [](StartupHome& h) { h.use_override(); }, std::nullopt, CoreSource::Override, 1, 0, false},
      {"fails once then succeeds", [](StartupHome& h) {
         // Two attempts but one logged bootstrap: the first is answered by the script, then comes
         // one daemon stop, and the second is handed on to the demo Core.
         h.use_override(flaky_core(h));
         start_daemon(h);
       }, std::nullopt,
       CoreSource::Override, 1, 1, true},
      {"keeps failing: the retry's result counts", [](StartupHome& h) {
         h.use_override();
         // The scenario breaks each bootstrap, so both attempts reach the demo Core and are
         // logged: two bootstraps around one stop.
         h.scenario({{"bootstrap", {{"stdout", "{not json"}}}});
         start_daemon(h);
       }, "core_invalid_json", CoreSource::Override, 2, 1, true},
      {"time-out: no retry", [](StartupHome& h) {
         h.use_override();
         h.scenario({{"bootstrap", {{"hang", true}}}});
         start_daemon(h);
         // The hanging Core is cut off after 1.5 seconds instead of the full limit. The minimum is
         // lowered with it, to stay below the limit so that the attempt still starts.
         h.services.timing.attempt_limit = 1500ms;
         h.services.timing.attempt_minimum = 1s;
       }, "core_timeout", CoreSource::Override, 1, 0, false, true},
      {"no Core found: no retry", [](StartupHome&) {}, "core_not_found", std::nullopt, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each case starts the logs and counts at zero, and its destructor ends the
    // daemon the case started.
    StartupHome home;
    c.arrange(home);
    CoreWarmup warmup;
    ASSERT_TRUE(warmup.begin_first_warmup());
    run_core_warmup(home.app, warmup, nullptr, home.services);
    // The same generation is expected with and without a retry: the failed first attempt is not
    // stored as a result of its own.
    EXPECT_EQ(warmup.generation(), 2u);
    auto state = wait_for_core_warmup(warmup);
    if (c.failure_code) {
      ASSERT_TRUE(std::holds_alternative<WarmupFailed>(state));
      const auto& failed = std::get<WarmupFailed>(state);
      EXPECT_EQ(failed.code, *c.failure_code);
      // Both sides are optional: without a Core there is no kind to report, and nullopt must match
      // nullopt.
      EXPECT_EQ(failed.runtime_kind, c.kind);
      EXPECT_EQ(failed.budget_ms, 75'000u);
    } else {
      ASSERT_TRUE(std::holds_alternative<WarmupReady>(state));
      const auto& ready = std::get<WarmupReady>(state);
      EXPECT_EQ(ready.runtime_kind, *c.kind);
      EXPECT_EQ(ready.bootstrap.core_version, "3.1.0");
      EXPECT_TRUE(ready.bootstrap.dashboard.session_url);
    }
    if (c.bootstraps_at_most) {
      EXPECT_LE(home.count_invocations(kWarmupBootstrapArgs), c.demo_bootstraps);
    } else {
      EXPECT_EQ(home.count_invocations(kWarmupBootstrapArgs), c.demo_bootstraps);
    }
    EXPECT_EQ(home.count_invocations(kWarmupStopArgs), c.stops);
    auto retries = home.events_named("core_warmup");
    // Stops here on a wrong count, because the first event is read below.
    ASSERT_EQ(retries.size(), c.retry_event ? 1u : 0u);
    if (c.retry_event) {
      const auto& e = retries[0];
      EXPECT_EQ(e["outcome"], "retrying");
      EXPECT_EQ(e["code"], "bootstrap_retry_after_daemon_stop");
      EXPECT_EQ(e["timeoutMs"], 75000);
      EXPECT_EQ(e["phase"], "core_warmup");
      EXPECT_EQ(e["runtimeKind"], "override");
      EXPECT_EQ(e["command"], "desktop bootstrap --json");
      EXPECT_EQ(e["detail"],
                "The first Core bootstrap failed; force-stopping any live daemon and retrying once before startup "
                "repair.");
    }
  }
}

TEST(CoreWarmupRun, AnAttemptWithTooLittleTimeLeftNeverRunsTheCore) {
  StartupHome home;
  home.use_override();
  const auto start = home.services.clock->steady_now();
  // The deadline leaves 4.9 seconds, which must count as too little under the fixture's default
  // attempt minimum. The failure still names the override as its kind, though that Core was not
  // run.
  auto state = attempt_warmup_bootstrap(home.app, start, start + 4900ms, home.services);
  ASSERT_TRUE(std::holds_alternative<WarmupFailed>(state));
  const auto& failed = std::get<WarmupFailed>(state);
  EXPECT_EQ(failed.code, "core_timeout");
  EXPECT_EQ(failed.message, "Startup ran out of time before the protection core could start.");
  EXPECT_EQ(failed.runtime_kind, CoreSource::Override);
  EXPECT_TRUE(home.invocations().empty());
}

TEST(CoreWarmupRun, ARefreshStoresOnlyWhenNothingMovedMeanwhile) {
  StartupHome home;
  home.use_override();
  CoreWarmup warmup;
  // After the reset no result is stored, which counts as a warmup in progress: the refresh returns
  // an empty optional and does not start the Core.
  reset_warmup_result(warmup);
  EXPECT_FALSE(refresh_core_warmup_snapshot(home.app, warmup, home.services)) << "a warmup runs";
  EXPECT_TRUE(home.invocations().empty());

  set_warmup_result(warmup, WarmupFailed{"m", "core_timeout", 75'000, 1, CoreSource::Override});
  auto fresh = refresh_core_warmup_snapshot(home.app, warmup, home.services);
  // Two layers are checked: the outer optional says whether a refresh took place, the inner one
  // whether it brought a snapshot or an error.
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->generation, 3u);
  EXPECT_EQ(peek_warmup_result(warmup)->core_version, "3.1.0");

  // From here the bootstrap exits with 1. The refresh takes place but carries an error, and the
  // generation stays at the 3 that the successful refresh reached.
  home.scenario({{"bootstrap", {{"exit", 1}}}});
  auto failed = refresh_core_warmup_snapshot(home.app, warmup, home.services);
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(core_error_code(failed->error()), "core_command_failed");
  EXPECT_EQ(warmup.generation(), 3u) << "a failed refresh changes nothing";
}

}  // namespace
}  // namespace tavik
