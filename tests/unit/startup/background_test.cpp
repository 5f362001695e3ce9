// The background threads after start-up, with their long waits injected as milliseconds: what
// follows a ready or a failed warmup, the update scheduler's threads, the end-to-end lines, and
// that a stop request ends every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "records/diagnostics.h"
#include "startup/background.h"
#include "unit/startup/startup_test_records.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using tavik::testing::bootstrap_of;

bool eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The condition is tried before the clock is checked, so it runs at least once. It runs on the
  // test's thread and must do its own locking for anything the background threads write.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Hooks run on several threads, so the step list is written under the mutex and the counters are
// atomic. The position of a step is the order in which its thread got the lock, and the order
// checks below depend on that. The lines member is not filled by these hooks.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> steps;
  std::atomic<int> core_updates{0};
  std::atomic<int> desktop_loops{0};
  std::vector<std::string> lines;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return steps;
  }
};

// Each hook holds a reference to the recorder, so the recorder must outlive the threads; the tests
// join them before it goes away. The update hooks return at once, so their counters show how often
// they were started, not how long they ran.
BackgroundHooks hooks_for(Recorder& r) {
  BackgroundHooks h;
  h.rebind_hooks = [&r] { r.add("rebind"); };
  h.first_launch_report = [&r] { r.add("first_launch"); };
  h.install_claim = [&r] { r.add("claim"); };
  h.core_update_run = [&r](std::stop_token) { ++r.core_updates; };
  h.desktop_update_check_loop = [&r](std::stop_token) { ++r.desktop_loops; };
  h.apply_to_tray = [&r](const WarmupState& s) { r.add(std::holds_alternative<WarmupReady>(s) ? "tray_ready" : "tray_failed"); };
  h.e2e_line = [&r](const std::string& line) { r.add(line); };
  h.prepare_status_read = [&r](const CoreBootstrap& b) { r.add("status_read " + b.core_version); };
  h.prepare_dashboard = [&r](const CoreBootstrap& b) { r.add("prepare_dashboard " + b.core_version); };
  return h;
}

// Every wait shrinks to milliseconds, so two core updates, 5 ms and then 10 ms apart, fit well
// within the ten seconds that eventually allows.
BackgroundTiming fast() {
  BackgroundTiming t;
  t.update_scheduler_delay = 20ms;
  t.first_core_update_delay = 5ms;
  t.core_update_interval = 10ms;
  t.live_status_interval = 10ms;
  t.tray_poll = 2ms;
  t.wait_slice = 5ms;
  t.interface_wait = 5ms;
  return t;
}

class Background : public ::testing::Test {
 protected:
  void SetUp() override {
    // Diagnostic state belongs to the process, not to the app handle, so it is cleared before and
    // after each test to keep one test from affecting the next.
    reset_diagnostic_state();
    app_.version = "3.0.96";
    app_.data_dir = home_.path() / "data";
    app_.env = &env_;
  }
  void TearDown() override { reset_diagnostic_state(); }
  // Reads the log from disk, so call it after stop_and_join, when no thread can still be writing.
  std::vector<nlohmann::json> events() const {
    return tavik::testing::read_json_lines(tavik::testing::diagnostic_log_in(*app_.data_dir));
  }
  tavik::testing::TempDir home_;
  MapEnvironment env_;
  AppHandle app_;
  std::shared_ptr<CoreWarmup> warmup_ = std::make_shared<CoreWarmup>();
  Recorder recorder_;
};

TEST(BackgroundEvents, WarmupOutcomeTable) {
  auto ready = warmup_outcome_event("core_warmup", WarmupReady{bootstrap_of("3.1.0"), 3000, CoreSource::Bundled});
  EXPECT_EQ(ready.outcome, "succeeded");
  EXPECT_EQ(ready.duration_ms, 3000u);
  EXPECT_EQ(ready.core_version, "3.1.0");
  EXPECT_EQ(ready.context.runtime_kind, "bundled");
  // The ready result is given no timeout here and the event reports 75000, while the failed result
  // below carries its own 120000 through.
  EXPECT_EQ(ready.context.timeout_ms, 75000u);
  EXPECT_EQ(ready.context.phase, "core_warmup");
  auto failed = warmup_outcome_event("post_start_health",
                                     WarmupFailed{"No Core was found.", "core_not_found", 120000, 12, std::nullopt});
  EXPECT_EQ(failed.outcome, "failed");
  EXPECT_EQ(failed.code, "core_not_found");
  EXPECT_EQ(failed.detail, "No Core was found.");
  // A failed result names no Core source, so the kind stays unset instead of holding a made-up
  // value.
  EXPECT_FALSE(failed.context.runtime_kind);
  EXPECT_EQ(failed.context.timeout_ms, 120000u);
}

TEST_F(Background, AReadyWarmupLeadsToRebindReportClaimAndCoreUpdates) {
  env_.set("QEN_TAVIK_DESKTOP_E2E_BROWSER_STATUS", "1");
  // No page load is signalled in this test. The 5 ms interface_wait runs out instead, and the
  // status read goes ahead without a page.
  BackgroundThreads threads(app_, warmup_, hooks_for(recorder_), fast());
  threads.start_tray_status();
  threads.start_after_warmup();
  // The threads are started before the warmup begins, so they have to notice the outcome while
  // waiting for it rather than find it ready.
  ASSERT_TRUE(warmup_->begin_first_warmup());
  store_warmup_bootstrap(*warmup_, bootstrap_of("3.1.0"), CoreSource::Bundled, 7);
  // The reporter's steps run on their own thread: wait for its last one too.
  ASSERT_TRUE(eventually([&] {
    // One snapshot serves both searches, so they look at the same moment and the lock is taken
    // once per try.
    auto steps = recorder_.copy();
    return recorder_.core_updates >= 2 && recorder_.desktop_loops == 1 &&
           std::find(steps.begin(), steps.end(), "claim") != steps.end() &&
           std::find(steps.begin(), steps.end(), "status_read 3.1.0") != steps.end();
  }));
  // Joining freezes the record: without it, a late step could slip in between the checks below, or
  // a log line could still be missing.
  threads.stop_and_join();
  auto steps = recorder_.copy();
  // The health observer hands the window the warmup's dashboard, then reads the status once, on
  // the warmup's own bootstrap, beside the reporter.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "status_read 3.1.0"), 1);
  auto prepared = std::find(steps.begin(), steps.end(), "prepare_dashboard 3.1.0");
  ASSERT_NE(prepared, steps.end());
  EXPECT_LT(prepared, std::find(steps.begin(), steps.end(), "status_read 3.1.0"));
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "prepare_dashboard 3.1.0"), 1);
  std::vector<std::string> reporter;
  for (const auto& s : steps) {
    // These three steps come from other threads and may fall anywhere among the reporter's own.
    // Once they are removed, the rest has one fixed order that can be compared exactly.
    if (s != "tray_ready" && s != "status_read 3.1.0" && s != "prepare_dashboard 3.1.0") reporter.push_back(s);
  }
  EXPECT_EQ(reporter, (std::vector<std::string>{"QEN_TAVIK_DESKTOP_E2E_BROWSER_STATUS=failed", "rebind",
                                                "first_launch", "claim"}));
  EXPECT_NE(std::find(steps.begin(), steps.end(), "tray_ready"), steps.end());
  int warmup_events = 0, health_events = 0;
  for (const auto& e : events()) {
    // Each comparison adds 0 or 1, so the totals count matching events; a duplicate would give 2
    // and fail.
    warmup_events += e["event"] == "core_warmup" && e["outcome"] == "succeeded";
    health_events += e["event"] == "post_start_health" && e["outcome"] == "succeeded";
  }
  EXPECT_EQ(warmup_events, 1);
  EXPECT_EQ(health_events, 1);
}

TEST_F(Background, AFailedWarmupStartsOnlyTheDesktopChecks) {
  BackgroundThreads threads(app_, warmup_, hooks_for(recorder_), fast());
  threads.start_after_warmup();
  ASSERT_TRUE(warmup_->begin_first_warmup());
  set_warmup_result(*warmup_, WarmupFailed{"No Core was found.", "core_not_found", 120000, 12, std::nullopt});
  ASSERT_TRUE(eventually([&] { return recorder_.desktop_loops == 1; }));
  // The extra 30 ms outlasts both the 20 ms scheduler delay and the 5 ms first update delay,
  // giving a wrongly started step time to show itself before the threads are stopped.
  std::this_thread::sleep_for(30ms);
  threads.stop_and_join();
  EXPECT_TRUE(recorder_.copy().empty());
  EXPECT_EQ(recorder_.core_updates, 0);
}

// The prepared status read comes once the warmup is ready and the interface's page has loaded,
// whichever is later, so the page's first snapshot still finds it fresh; without a page it
// waits until Quit (here: the wait outlasts the test).
TEST_F(Background, ThePreparedStatusReadWaitsForTheInterfacePage) {
  enum class Page { BeforeWarmup, AfterWarmup, Never };
  for (Page page : {Page::BeforeWarmup, Page::AfterWarmup, Page::Never}) {
    SCOPED_TRACE(static_cast<int>(page));
    Recorder recorder;
    auto warmup = std::make_shared<CoreWarmup>();
    BackgroundTiming timing = fast();
    // An hour cannot pass during the test, so a status read can only follow a page load. With the
    // 5 ms from fast() the read would also happen in the Never case.
    timing.interface_wait = 1h;
    BackgroundThreads threads(app_, warmup, hooks_for(recorder), timing);
    threads.start_after_warmup();
    auto page_loads = [&] {
      // The page step is written before the threads are told; in the other order the status read
      // could be recorded first and the final order check would fail at random.
      recorder.add("page");
      threads.note_interface_loaded();
    };
    // Here the page loads before the warmup is even begun, so the signal has to be remembered
    // until the warmup is ready.
    if (page == Page::BeforeWarmup) page_loads();
    ASSERT_TRUE(warmup->begin_first_warmup());
    store_warmup_bootstrap(*warmup, bootstrap_of("3.1.0"), CoreSource::Bundled, 7);
    auto has = [&](const std::string& step) {
      auto steps = recorder.copy();
      return std::find(steps.begin(), steps.end(), step) != steps.end();
    };
    // Waiting for these two steps shows that the ready outcome has been acted on, so in the
    // AfterWarmup case the page really is the later of the two.
    ASSERT_TRUE(eventually([&] { return has("prepare_dashboard 3.1.0") && has("claim"); }));
    if (page == Page::AfterWarmup) page_loads();
    if (page != Page::Never) { ASSERT_TRUE(eventually([&] { return has("status_read 3.1.0"); })); }
    threads.stop_and_join();  // also ends a wait for a page that never came
    auto steps = recorder.copy();
    auto read = std::find(steps.begin(), steps.end(), "status_read 3.1.0");
    if (page == Page::Never) {
      EXPECT_EQ(read, steps.end());
      continue;
    }
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "status_read 3.1.0"), 1);
    EXPECT_LT(std::find(steps.begin(), steps.end(), "page"), read);
  }
}

TEST_F(Background, QuitEndsEveryLongWait) {
  // Default timings: 120 s, 2 s, 21,600 s, 60 s; the warmup never starts.
  BackgroundThreads threads(app_, warmup_, hooks_for(recorder_));
  threads.start_tray_status();
  threads.start_after_warmup();
  // The pause lets the threads enter their waits, so the stop has to interrupt sleeping threads
  // and not just ones that are starting.
  std::this_thread::sleep_for(20ms);
  threads.stop_and_join();  // returns at once rather than after the 120 s wait
  EXPECT_TRUE(recorder_.copy().empty());
  // A default stop token can never be triggered, so the sleep runs its full time and reports true,
  // the answer for a wait that was not cut short.
  EXPECT_TRUE(sleep_unless_stopped(1ms, {}));
}

}  // namespace
}  // namespace tavik
