// One pass of the background check loop: when it checks, and how long it waits afterwards.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_update/commands.h"
#include "desktop_update/desktop_update.h"
#include "records/diagnostics.h"
#include "support/rfc3339.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;

// Answers every feed request with "nothing newer" and counts them.
class CountingClient final : public HttpsClient {
 public:
  // The 204 stands for "nothing newer", so a check against this client ends in the phase "idle"
  // and its count is the proof that a check took place.
  std::expected<HttpsResponse, HttpsError> get(const HttpsRequest&, const HttpsChunkCallback&,
                                               std::stop_token) const override {
    ++requests;
    HttpsResponse r;
    r.status = 204;
    return r;
  }
  std::expected<HttpsResponse, HttpsError> post_json(const HttpsRequest&, std::string_view, std::stop_token) const override {
    return std::unexpected(HttpsError{"network", "The feed is only read."});
  }
  // Mutable because get() is const, and atomic because the schedule test reads the count while the
  // loop's own thread raises it.
  mutable std::atomic<int> requests{0};
};


// Each case gets its own home, clock and services, runs a single pass and compares what the pass
// reports with what the client saw, so no saved state or request count carries over.
TEST(DesktopUpdateCheckLoop, DecidesWhetherAPassChecks) {
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 10h;
  struct Case {
    const char* name;
    bool coordinator;
    const char* phase;
    std::optional<std::string> last_result;
    std::optional<std::chrono::seconds> checked_ago;  // negative: in the future
    std::uint32_t core_updates;
    // The two "found before" cases differ only in this flag: with the same ten-minute-old check,
    // the first pass asks the feed and a later one does not.
    bool first_pass;
    bool checks;
    // The usual wait is 21,600 s, six hours; while a Core update runs it is 900 s, a quarter of an
    // hour.
    std::chrono::seconds wait;
    // Whether the next pass still counts as the first. A pass put off by a Core update hands on
    // the flag it was given (true stays true, false stays false); the other cases end with false.
    bool first_pass_after;
  };
  // The rows fix the edge of "recent": 600 s ago is too soon, exactly 3,600 s ago is due already.
  // A time in the future is due too, so a clock that was set back cannot hold off checks.
  const Case cases[] = {
      {"no coordinator", false, "idle", std::nullopt, std::nullopt, 0, true, false, 21'600s, false},
      {"an update is ready", true, "ready", std::nullopt, std::nullopt, 0, true, false, 21'600s, false},
      {"never checked", true, "idle", std::nullopt, std::nullopt, 0, true, true, 21'600s, false},
      {"checked ten minutes ago", true, "idle", "current", 600s, 0, true, false, 21'600s, false},
      {"ten minutes ago, update found before", true, "idle", "update-available", 600s, 0, true, true, 21'600s, false},
      {"ten minutes ago, found before, later pass", true, "idle", "update-available", 600s, 0, false, false, 21'600s, false},
      {"exactly an hour ago", true, "idle", "current", 3'600s, 0, true, true, 21'600s, false},
      {"an hour in the future counts as due", true, "idle", "current", -3'600s, 0, true, true, 21'600s, false},
      {"a Core update runs", true, "idle", std::nullopt, std::nullopt, 1, true, false, 900s, true},
      {"a Core update runs on a later pass", true, "failed", "update-available", std::nullopt, 2, false, false, 900s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    FixedWallClock clock(now);
    auto client = std::make_shared<CountingClient>();
    auto coordination = std::make_shared<UpdateCoordinator>();
    // Begun as often as the case says and not ended here, so the updates are meant to be still
    // running when the pass looks.
    for (std::uint32_t i = 0; i < c.core_updates; ++i) (void)coordination->begin_core_update(CoreUpdateRunMode::Forced);
    DesktopUpdateServices s;
    s.app.version = "3.0.96";
    s.app.data_dir = home.path();
    s.controller = std::make_shared<DesktopUpdateController>("3.0.96");
    auto st = s.controller->status();
    st.phase = c.phase;
    s.controller->store(st);
    if (c.coordinator) s.coordinator = coordination;
    s.http = client;
    // A bare pointer: the clock has to outlive the pass, which it does as a local of the same loop
    // body.
    s.clock = &clock;
    s.stable_feed_url = "https://127.0.0.1:1/api/tavik/desktop/updater/latest.json?channel=stable";
    // Either value alone is enough to write a state; with neither, nothing is saved and the pass
    // starts as on a new installation. The last case remembers a result without a time.
    if (c.last_result || c.checked_ago) {
      PersistentDesktopUpdateState state;
      stamp_desktop_update_state_schema(state);
      state.last_result = c.last_result;
      // Counted back from the fixed 10:00: 600 s gives 09:50, and -3,600 s gives 11:00, an hour
      // ahead of the clock.
      if (c.checked_ago) state.last_checked_at = format_rfc3339_offset(now - *c.checked_ago);
      save_desktop_update_state(s.app, state);
    }
    const auto pass = desktop_update_check_loop_pass(s, c.first_pass);
    EXPECT_EQ(pass.checked, c.checks);
    // The pass's own word is not enough: the client must have seen exactly one request when it
    // says it checked, and none otherwise.
    EXPECT_EQ(client->requests.load(), c.checks ? 1 : 0);
    EXPECT_EQ(pass.wait, c.wait);
    EXPECT_EQ(pass.first_pass_after, c.first_pass_after);
  }
}

// Services of a running 3.0.96 over a temporary home and the given feed client.
DesktopUpdateServices services_over(const testing::TempDir& home, std::shared_ptr<const HttpsClient> client) {
  DesktopUpdateServices s;
  s.app.version = "3.0.96";
  s.app.data_dir = home.path();
  s.controller = std::make_shared<DesktopUpdateController>("3.0.96");
  s.http = std::move(client);
  // The "channel=" in the query matters: OfferingClient tells a feed read from an artifact
  // download by it.
  s.stable_feed_url = "https://127.0.0.1:1/feed?channel=stable";
  return s;
}

TEST(DesktopUpdateCheckLoop, ACheckThatFindsAnotherRunningReturnsAtOnce) {
  testing::TempDir home;
  auto client = std::make_shared<CountingClient>();
  DesktopUpdateServices s = services_over(home, client);
  int published = 0;
  s.sink.emit = [&](std::string_view, const std::string&) { ++published; };
  // The test itself takes the one slot for a running check, so the check below finds it occupied.
  // It must then leave no trace: no request, no published status and no state file.
  ASSERT_TRUE(s.controller->try_begin());
  run_desktop_update_check(s, {});
  EXPECT_EQ(client->requests.load(), 0);
  EXPECT_EQ(published, 0);
  EXPECT_FALSE(std::filesystem::exists(desktop_update_state_path(s.app)));
  // Gives the slot back before the recheck, which is expected to reach the feed this time.
  s.controller->end();
  recheck_desktop_update(s);
  EXPECT_EQ(client->requests.load(), 1);
  EXPECT_EQ(s.controller->status().phase, "idle");
}

// The loop as the background thread runs it: a pass at once, then one every interval; a stop
// ends the wait of a pass at once, also the real 21,600 s one.
TEST(DesktopUpdateCheckLoop, TheThreadChecksOnItsScheduleAndQuitEndsItsWait) {
  // The 20 ms interval shows that passes repeat; the 21,600,000 ms one is the real six hours and
  // shows that a stop does not sit the wait out.
  for (const auto interval : {std::chrono::milliseconds(20), std::chrono::milliseconds(21'600'000)}) {
    SCOPED_TRACE(interval.count());
    testing::TempDir home;
    auto client = std::make_shared<CountingClient>();
    DesktopUpdateServices s = services_over(home, client);
    // Needed for the loop to check at all: a pass without a coordinator makes no request.
    s.coordinator = std::make_shared<UpdateCoordinator>();
    s.timing.loop_interval = interval;
    s.timing.recent_check = 0ms;  // every pass is due
    // The thread works on its own copy of the services, but the copy shares the client, which is
    // how the test can see the requests.
    std::jthread loop([s](std::stop_token stop) { desktop_update_check_loop(s, stop); });
    const int wanted = interval < 1s ? 3 : 1;
    // Waits up to 500 x 10 ms, five seconds, and goes on as soon as the wanted count is reached.
    for (int i = 0; i < 500 && client->requests.load() < wanted; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(client->requests.load(), wanted);
    const auto asked = std::chrono::steady_clock::now();
    loop.request_stop();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  }
}

// A feed that offers `offered` (nothing newer when empty, status 500 for "!") and has no artifacts; it counts the
// feed reads. A hold makes the feed wait until released.
class OfferingClient final : public HttpsClient {
 public:
  std::expected<HttpsResponse, HttpsError> post_json(const HttpsRequest&, std::string_view, std::stop_token) const override {
    return std::unexpected(HttpsError{"network", "not used"});
  }
  std::expected<HttpsResponse, HttpsError> get(const HttpsRequest& request, const HttpsChunkCallback&,
                                               std::stop_token) const override {
    HttpsResponse r;
    // The artifact address in the feed body has no "channel=", so a download lands here: it gets a
    // 404 and is not counted as a feed read.
    if (request.url.find("channel=") == std::string::npos) {
      r.status = 404;
      return r;
    }
    // Counted before the answer is chosen, so a read that fails with 500 counts as well.
    ++feed_reads;
    if (offered == "!") {
      r.status = 500;
      return r;
    }
    if (offered.empty()) {
      r.status = 204;
      return r;
    }
    r.status = 200;
    // The entry is filed under the key of the platform the test runs on, so the offer applies on
    // whichever machine that is. The version goes in unescaped and must not contain quotes.
    r.body = R"({"version":")" + offered + R"(","notes":"","pub_date":"2026-12-01T10:00:00+00:00","platforms":{")" +
             desktop_platform_key() + R"(":{"url":"https://127.0.0.1:1/a.tar.gz","signature":"c2ln"}}})";
    return r;
  }
  // Not guarded by a lock, so a test sets it before it starts the call that reads it.
  std::string offered;
  mutable std::atomic<int> feed_reads{0};
};

TEST(DesktopUpdateAnnounce, ResumesChecksOrWaitsThenInstallsAReadyUpdate) {
  struct Case {
    const char* name;
    bool coordinator;
    std::optional<std::string> remembered;  // lastKnownLatest with lastResult "update-available"
    std::string offered;
    bool another_check_runs;  // another caller holds in_flight with the phase "checking"
    bool it_turns_ready;      // ... and publishes "ready" a moment later
    bool started;
    // Taken at the moment the install begins, because the install reads the feed once more itself
    // and would blur the count.
    int feed_reads_before_install;
    std::string first_phase;
  };
  const Case cases[] = {
      {"no coordinator", false, "3.1.0", "3.1.0", false, false, false, 0, ""},
      {"a remembered newer version, no check", true, "3.1.0", "", false, false, true, 0, "ready"},
      {"a remembered older version: one check finds nothing", true, "3.0.1", "", false, false, false, 1, "checking"},
      {"one check finds a newer version", true, std::nullopt, "3.2.0", false, false, true, 1, "checking"},
      {"another check turns ready within the wait", true, std::nullopt, "", true, true, true, 0, "ready"},
      {"another check never turns ready", true, std::nullopt, "", true, false, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    auto client = std::make_shared<OfferingClient>();
    client->offered = c.offered;
    // Statuses are published from the test's thread, from the other check's thread and from the
    // install's worker, and all of them append to the same list.
    std::mutex mutex;
    std::vector<std::string> phases;
    DesktopUpdateServices s = services_over(home, client);
    s.app.executable = home.path() / "opt" / "qen-tavik-desktop";
    if (c.coordinator) s.coordinator = std::make_shared<UpdateCoordinator>();
    s.workers = std::make_shared<DesktopUpdateWorkers>();
    // The other check turns ready after about 50 ms, well inside the 300 ms wait; when it never
    // does, the wait runs out and the call returns false.
    s.timing.ready_poll = 10ms;
    s.timing.ready_wait = 300ms;
    s.sink.emit = [&](std::string_view, const std::string& payload) {
      std::lock_guard l(mutex);
      phases.push_back(nlohmann::json::parse(payload)["phase"].get<std::string>());
    };
    if (c.remembered) {
      PersistentDesktopUpdateState state;
      stamp_desktop_update_state_schema(state);
      state.last_result = "update-available";
      state.last_known_latest = c.remembered;
      save_desktop_update_state(s.app, state);
    }
    std::jthread other;
    if (c.another_check_runs) {
      // Claimed here on the test's thread. The thread below releases it if the case turns ready;
      // otherwise it stays claimed, as by a check that does not finish.
      ASSERT_TRUE(s.controller->try_begin());
      auto checking = s.controller->status();
      checking.phase = "checking";
      s.controller->store(checking);
      if (c.it_turns_ready) {
        other = std::jthread([&s] {
          std::this_thread::sleep_for(50ms);
          auto ready = s.controller->status();
          ready.phase = "ready";
          ready.latest_version = "3.1.0";
          publish_desktop_update_status(*s.controller, s.sink, ready);
          std::this_thread::sleep_for(30ms);  // a check publishes "ready" a moment before it lets go
          s.controller->end();
        });
      }
    }
    // -1 means no install has been seen; the tray refresh replaces it once, at the first refresh
    // in the phase "installing".
    int reads_at_start = -1;
    s.sink.refresh_tray = [&] {
      if (reads_at_start < 0 && s.controller->status().phase == "installing") reads_at_start = client->feed_reads.load();
    };
    bool restored = false;
    const bool started = announce_desktop_update_ready(s, [&] { restored = true; });
    if (other.joinable()) other.join();
    // A started install goes on in a worker after the call has returned, so its final phase is
    // settled only after this join.
    s.workers->join_all();
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(restored, c.started);
    if (c.started) { EXPECT_EQ(reads_at_start, c.feed_reads_before_install); }
    // Of the cases above this leaves the remembered older version: its single check must be the
    // only feed read, as no install follows.
    if (!c.started && c.coordinator && !c.another_check_runs) {
      EXPECT_EQ(client->feed_reads.load(), c.feed_reads_before_install);
    }
    std::lock_guard l(mutex);
    EXPECT_EQ(phases.empty() ? std::string() : phases.front(), c.first_phase);
    // An install that started has failed here (no artifact), leaving the running version.
    if (c.started) { EXPECT_EQ(s.controller->status().phase, "failed"); }
  }
}

// The version put back after 3.1.0 did not start: that version (also signed anew, with other
// build metadata) is not offered again, while any other is, an older one too (back on stable
// after a failed beta); the failure notice stays until a newer version comes or the user
// dismisses it, also across a feed read that fails in between.
TEST(DesktopUpdateCheck, OnlyTheUndoneVersionIsHeldBack) {
  // The same marker OfferingClient answers with status 500.
  constexpr const char* kFeedFails = "!";
  struct Case {
    const char* name;
    std::array<std::string, 2> offered;  // per pass; empty: nothing newer
    bool dismissed;
    std::string phase;
    std::string message;
    std::optional<std::string> last_result;
  };
  // The running version is 3.0.96. 3.1.0+2 differs from the undone 3.1.0 only after the plus sign
  // and is held back like it, while 3.0.97 is older than 3.1.0 but still newer than the running
  // one and is offered.
  const Case cases[] = {
      {"the undone version", {"3.1.0", "3.1.0"}, false, "failed", kInstallFailedMessage, "current"},
      {"the undone version with other build metadata", {"3.1.0+2", "3.1.0+2"}, false, "failed", kInstallFailedMessage,
       "current"},
      {"nothing newer", {"", ""}, false, "failed", kInstallFailedMessage, "current"},
      {"a failed feed read, then nothing newer", {kFeedFails, ""}, false, "failed", kInstallFailedMessage, "current"},
      {"the undone version after a dismissal", {"3.1.0", "3.1.0"}, true, "idle", "", "current"},
      {"a newer version", {"3.1.1", "3.1.1"}, false, "ready", kDesktopReadyMessage, "update-available"},
      {"a version older than the undone one", {"3.0.97", "3.0.97"}, false, "ready", kDesktopReadyMessage,
       "update-available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    auto client = std::make_shared<OfferingClient>();
    DesktopUpdateServices s = services_over(home, client);
    s.coordinator = std::make_shared<UpdateCoordinator>();
    int notified = 0;
    s.notify = [&](const TrayNotification&) { ++notified; };
    // What the install of 3.1.0 left before it restarted into it.
    PersistentDesktopUpdateState before;
    stamp_desktop_update_state_schema(before);
    before.last_result = "update-available";
    before.last_known_latest = "3.1.0";
    before.last_notified_version = "3.1.0";
    save_desktop_update_state(s.app, before);

    // The call is not told which version failed: the saved state is what names 3.1.0.
    log_undone_desktop_update(s.app, "The new version ended before its window opened.");
    EXPECT_EQ(load_desktop_update_state(s.app).last_failed_version, std::optional<std::string>("3.1.0"));
    // A remembered "update-available" lets an announcement go to "ready" without a check, as the
    // announce test shows, so it must not survive for the version just undone.
    EXPECT_NE(load_desktop_update_state(s.app).last_result, std::optional<std::string>("update-available"));
    // Puts the failure notice into the status first, so that the dismissal below has something to
    // dismiss.
    publish_undone_desktop_update(s);
    if (c.dismissed) {
      ASSERT_TRUE(desktop_dismiss_self_update(s).has_value());
    }
    // The second pass shows that the outcome lasts: the notice is still there, or the same offer
    // is ready again without a second notification.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      const bool fails = c.offered[pass] == kFeedFails;
      client->offered = c.offered[pass];
      recheck_desktop_update(s);
      const auto status = s.controller->status();
      EXPECT_EQ(status.phase, fails ? "failed" : c.phase);
      EXPECT_EQ(status.message, fails ? kDesktopCheckFailedMessage : c.message);
      EXPECT_EQ(s.coordinator->desktop_update_ready(), c.phase == "ready");
      const auto state = load_desktop_update_state(s.app);
      EXPECT_EQ(state.last_result, fails ? "failed" : c.last_result);
      // The mark outlives every pass, also one that finds another version; otherwise 3.1.0 could
      // be offered again later.
      EXPECT_EQ(state.last_failed_version, std::optional<std::string>("3.1.0"));
    }
    EXPECT_EQ(client->feed_reads.load(), 2);
    EXPECT_EQ(notified, c.phase == "ready" ? 1 : 0);
  }
}

// The install asks the feed once more when the user clicks: should the feed have withdrawn the
// newer version and offer the undone one again, that one is not installed either.
TEST(DesktopUpdateInstall, TheUndoneVersionOfferedAtTheClickIsNotInstalled) {
  testing::TempDir home;
  auto client = std::make_shared<OfferingClient>();
  DesktopUpdateServices s = services_over(home, client);
  s.coordinator = std::make_shared<UpdateCoordinator>();
  s.workers = std::make_shared<DesktopUpdateWorkers>();
  PersistentDesktopUpdateState before;
  stamp_desktop_update_state_schema(before);
  before.last_result = "update-available";
  before.last_known_latest = "3.1.0";
  save_desktop_update_state(s.app, before);
  log_undone_desktop_update(s.app, "The new version ended before its window opened.");
  // A version that is not held back brings the status to "ready", which the install needs as its
  // starting point.
  client->offered = "3.1.1";
  recheck_desktop_update(s);
  ASSERT_EQ(s.controller->status().phase, "ready");

  // Swapped between the check and the click, so only the install's own feed read sees it.
  client->offered = "3.1.0+rebuilt";
  // Success here means only that the worker started; how the install ended shows in the phase and
  // the log after the join.
  ASSERT_TRUE(start_desktop_update_install(s).has_value());
  s.workers->join_all();
  EXPECT_EQ(s.controller->status().phase, "failed");
  // The phase alone would not prove the point, since an install also fails when its artifact is
  // missing, as it is here. The logged reason shows that it was turned down for its version.
  const auto log = diagnostic_log_path(s.app);
  ASSERT_TRUE(log.has_value());
  const std::string text = testing::read_file(*log);
  EXPECT_NE(text.find(kUpdateNoLongerAvailable), std::string::npos) << text;
}

// Each install and recheck runs on a thread of its own: one that has finished is let go at once,
// while one still running is held until it ends, and Quit stops it.
TEST(DesktopUpdateWorkers, FinishedThreadsAreLetGoAndRunningOnesWaitedForAtQuit) {
  DesktopUpdateWorkers workers;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(workers.start([&](std::stop_token) { ++ran; }).has_value());
  // Nothing joins these threads: held() has to fall to 0 by itself, within 1,000 x 10 ms, ten
  // seconds.
  for (int i = 0; i < 1000 && workers.held() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(workers.held(), 0u);

  std::atomic<bool> stopped{false};
  // This body ends only when a stop is requested, so held() is 1 for certain until then, and
  // stop_and_join() would hang if it joined without asking for the stop.
  ASSERT_TRUE(workers.start([&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    stopped = true;
  }).has_value());
  EXPECT_EQ(workers.held(), 1u);
  workers.stop_and_join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(workers.held(), 0u);
  // After the stop no new work is taken: start() returns an error instead of a thread nobody would
  // wait for.
  EXPECT_FALSE(workers.start([](std::stop_token) {}).has_value());
}

TEST(DesktopUpdateWorkers, ABodyHoldingTheLastOwnerEndsWithIt) {
  std::atomic<bool> gone{false};
  std::shared_ptr<DesktopUpdateWorkers> workers(new DesktopUpdateWorkers, [&gone](DesktopUpdateWorkers* w) {
    delete w;  // on the worker's own thread: it cannot wait for itself
    gone = true;
  });
  std::atomic<bool> go{false};
  // The body holds an owner of the very object that runs it, and waits for `go` so that it cannot
  // finish before the test has given up its own.
  ASSERT_TRUE(workers->start([owner = workers, &go](std::stop_token) {
    while (!go) std::this_thread::sleep_for(1ms);
  }).has_value());
  // Must come before `go` is set: the body is then the last owner, and the deleter runs on the
  // worker's thread. The other way round the test's thread could be the one to delete.
  workers.reset();
  go = true;
  for (int i = 0; i < 1000 && !gone; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone.load());
}

// Bytes received times 100 over the length, rounded down: 250 of 1000 gives 25, and 1 of 1000
// gives 0. It is capped at 99, even when everything or more than the length has arrived.
TEST(DesktopUpdateProgress, PercentRule) {
  EXPECT_EQ(download_percent(250, 1000), 25);
  EXPECT_EQ(download_percent(1000, 1000), 99);
  EXPECT_EQ(download_percent(5000, 1000), 99);
  EXPECT_EQ(download_percent(1, 1000), 0);
  // The product stops at UINT64_MAX instead of wrapping, and divided by the same length it gives
  // 1.
  EXPECT_EQ(download_percent(UINT64_MAX, UINT64_MAX), 1);  // saturated product over the length
  // An unknown length of 0 gives 0 rather than a division by zero.
  EXPECT_EQ(download_percent(10, 0), 0);
}

}  // namespace
}  // namespace tavik
