// The live status read on top of a bootstrap: one-second reuse per identity, the failed-read
// copy, and whose dashboard part the answer carries.
#include <gtest/gtest.h>

#include "startup/live_status.h"
#include "support/fake_platform.h"
#include "e2e/startup/startup_fixture.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StartupHome;

// Counting runs with exactly these arguments keeps status reads apart from the bootstrap that
// warm_bootstrap starts first.
const std::vector<std::string> kStatusArgs{"desktop", "status", "--json"};

// The fake clock moves only when a test advances it, so the age of a read is an exact number and
// does not depend on how long the demo Core takes to answer.
class LiveStatusTest : public ::testing::Test {
 protected:
  LiveStatusTest() {
    home.use_override();
    home.services.clock = &clock;
  }
  // The demo Core's own status reply (a status read hands out no session; an explicit null says
  // the same), given back as the Core's fixed status answer after `change`.
  json live_reply() {
    // This runs the demo Core for real, with the same arguments a status read uses, so a test that
    // counts reads takes its baseline after this call.
    auto out = testing::run_process({StartupHome::demo_core().string(), "desktop", "status", "--json"}, "",
                                    home.env.entries());
    json reply = json::parse(out.out);
    reply["dashboard"]["sessionUrl"] = nullptr;
    return reply;
  }
  // The reply goes in as dumped text because the scenario fixes the raw stdout. That also lets the
  // failure cases below use output that is not JSON at all.
  void answer_status_with(const json& reply) { home.scenario({{"status", {{"stdout", reply.dump()}}}}); }

  // The warmup's bootstrap: a running daemon with a dashboard session.
  CoreBootstrap warm_bootstrap() {
    auto b = read_core_bootstrap(StartupHome::demo_core(), 10s, core_read_settings(home.app, home.services));
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // bootstrap that succeeded.
    EXPECT_TRUE(b) << describe_core_error(b.error());
    return *b;
  }

  StartupHome home;
  fake::FakeClock clock;
  CoreStatusReader reader;
};

TEST_F(LiveStatusTest, ReusesAReadForOneSecondPerIdentity) {
  const CoreBootstrap base = warm_bootstrap();
  answer_status_with(live_reply());
  // Taken after live_reply has run the Core itself, so runs() counts only the reads made through
  // the reader.
  const std::size_t before = home.count_invocations(kStatusArgs);
  const auto runs = [&] { return home.count_invocations(kStatusArgs) - before; };
  auto first = read_current_core_status(reader, base, home.app, home.services);
  EXPECT_EQ(first.status, SnapshotStatus::Ready);
  // The first read is 300 ms old at the next call and is reused. A further 1200 ms makes it 1500
  // ms old, past the one second, so the third call runs the Core again.
  clock.advance(300ms);
  (void)read_current_core_status(reader, base, home.app, home.services);
  EXPECT_EQ(runs(), 1u);
  clock.advance(1200ms);
  (void)read_current_core_status(reader, base, home.app, home.services);
  EXPECT_EQ(runs(), 2u);

  // Only observed_at differs and the clock stands still, so the third run can come only from the
  // changed identity and not from an expired read.
  CoreBootstrap other = base;
  other.observed_at = "2030-01-01T00:00:00Z";
  (void)read_current_core_status(reader, other, home.app, home.services);
  EXPECT_EQ(runs(), 3u) << "a new identity never reuses the old read";
}

TEST_F(LiveStatusTest, ABootstrapWithoutStatusReadsIsAnsweredUnchanged) {
  CoreBootstrap base = warm_bootstrap();
  base.status_read_supported = false;
  // An answer rebuilt with a message of its own would fail the whole-value comparison below, so
  // this shows that the bootstrap itself comes back.
  base.message = "as bootstrapped";
  EXPECT_EQ(read_current_core_status(reader, base, home.app, home.services), base);
  EXPECT_EQ(home.count_invocations(kStatusArgs), 0u);
}

TEST_F(LiveStatusTest, KeepsTheBootstrapSessionOnlyWhileTheDaemonRuns) {
  const CoreBootstrap base = warm_bootstrap();
  ASSERT_TRUE(base.dashboard.session_url);
  json reply = live_reply();
  // The reply now disagrees with the bootstrap and carries no session address either. Equality
  // with base.dashboard therefore shows that the dashboard part is taken from the bootstrap while
  // the daemon runs.
  reply["dashboard"]["available"] = false;
  answer_status_with(reply);
  auto running = read_current_core_status(reader, base, home.app, home.services);
  EXPECT_TRUE(running.daemon.running);
  EXPECT_EQ(running.dashboard, base.dashboard);

  DaemonControl control = daemon_control(home.app, home.services);
  // Order matters here. The daemon is really stopped, then the fixed reply is cleared so that the
  // demo Core reports its own state, then the clock passes the reuse second. Without the last step
  // the earlier read, with its running daemon, would still answer.
  ASSERT_TRUE(stop_current_core_daemon(StartupHome::demo_core(), control));
  home.scenario(json::object());
  clock.advance(2s);
  auto stopped = read_current_core_status(reader, base, home.app, home.services);
  EXPECT_FALSE(stopped.daemon.running);
  EXPECT_FALSE(stopped.dashboard.session_url);
  EXPECT_FALSE(stopped.dashboard.available);
  EXPECT_EQ(stopped.status, SnapshotStatus::RuntimeUnavailable);
  EXPECT_EQ(stopped.message, "The local daemon is not running.") << "the Core's own answer, not the failure copy";
}

TEST_F(LiveStatusTest, AnyFailedReadGivesTheLastKnownStateMarkedUnavailable) {
  const CoreBootstrap base = warm_bootstrap();
  const json reply = live_reply();
  // Each reply starts from a copy of the good one and gets a single change, so a case can fail
  // only for the reason it names.
  const auto status_reply = [&](auto change) {
    json r = reply;
    change(r);
    return json{{"status", {{"stdout", r.dump()}}}};
  };
  struct Case {
    const char* name;
    json scenario;
  };
  const std::vector<Case> cases = {
      {"non-zero exit", {{"status", {{"exit", 3}, {"stdout", reply.dump()}}}}},
      {"not json", {{"status", {{"stdout", "{"}}}}},
      {"slower than the timeout", {{"status", {{"hang", true}}}}},
      {"foreign schema", status_reply([](json& r) { r["schema"] = "tavik-desktop-bootstrap.v2"; })},
      {"status reads not supported", status_reply([](json& r) { r["statusReadSupported"] = false; })},
      {"no observedAt", status_reply([](json& r) { r.erase("observedAt"); })},
      {"observedAt not a date-time", status_reply([](json& r) { r["observedAt"] = "yesterday"; })},
      {"hands out a session", status_reply([](json& r) { r["dashboard"]["sessionUrl"] = "http://127.0.0.1:1/#x"; })},
      {"unsupported version", status_reply([](json& r) { r["coreVersion"] = "4.0.0"; })},
  };
  home.services.timing.status_timeout = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock does not move in this loop, so a shared reader could answer from an earlier case.
    // A new one also has no successful read behind it, which makes the bootstrap the last known
    // state.
    CoreStatusReader fresh;
    home.scenario(c.scenario);
    auto answer = read_current_core_status(fresh, base, home.app, home.services);
    // Starting from base and overwriting only the fields below means that everything else, such as
    // the apps and the Core version, must come through a failed read untouched.
    CoreBootstrap expected = base;
    expected.status = SnapshotStatus::RuntimeUnavailable;
    expected.daemon.running = false;
    expected.protection = {ProtectionState::Unknown, "Local protection state could not be checked."};
    expected.cloud.status = "unknown";
    expected.cloud.detail = "Cloud state could not be checked. Last known policy details may be out of date.";
    expected.message = "Core status could not be refreshed. Open QEN Tavik to retry.";
    expected.dashboard.available = false;
    expected.dashboard.session_url.reset();
    EXPECT_EQ(answer, expected);
  }
}

TEST_F(LiveStatusTest, AFailureAfterALiveReadKeepsTheLiveReadsValues) {
  const CoreBootstrap base = warm_bootstrap();
  // Written after the bootstrap was read, so the app "new" can reach the failed answer only by way
  // of the live read.
  testing::write_file(home.core_home() / "demo-apps.json",
                      R"([{"id":"new","name":"New","kind":"agent","detected":true,"protection":"protected","detail":"d"}])");
  answer_status_with(live_reply());
  auto live = read_current_core_status(reader, base, home.app, home.services);
  ASSERT_EQ(live.apps.size(), 1u);
  home.scenario({{"status", {{"exit", 1}}}});
  // Exactly one second is already too old for reuse: the next call has to run the Core to see its
  // exit status 1.
  clock.advance(1s);
  auto failed = read_current_core_status(reader, base, home.app, home.services);
  EXPECT_EQ(failed.status, SnapshotStatus::RuntimeUnavailable);
  ASSERT_EQ(failed.apps.size(), 1u);
  EXPECT_EQ(failed.apps[0].id, "new");
}

}  // namespace
}  // namespace tavik
