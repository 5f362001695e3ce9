// One pass of the background check loop: when it checks, and how long it waits afterwards.
#include <gtest/gtest.h>

#include <atomic>

#include "desktop_update/desktop_update.h"
#include "support/rfc3339.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;

// Answers every feed request with "nothing newer" and counts them.
class CountingClient final : public HttpsClient {
 public:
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
  mutable std::atomic<int> requests{0};
};


TEST(DesktopUpdateCheckLoop, DecidesWhetherAPassChecks) {
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 10h;
  struct Case {
    const char* name;
    bool coordinator;
    const char* phase;
    std::optional<std::string> last_result;
    std::optional<std::chrono::seconds> checked_ago;  // negative: in the future
    std::uint32_t core_updates;
    bool first_pass;
    bool checks;
    std::chrono::seconds wait;
    bool first_pass_after;
  };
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
    s.clock = &clock;
    s.stable_feed_url = "https://127.0.0.1:1/api/tavik/desktop/updater/latest.json?channel=stable";
    if (c.last_result || c.checked_ago) {
      PersistentDesktopUpdateState state;
      stamp_desktop_update_state_schema(state);
      state.last_result = c.last_result;
      if (c.checked_ago) state.last_checked_at = format_rfc3339_offset(now - *c.checked_ago);
      save_desktop_update_state(s.app, state);
    }
    const auto pass = desktop_update_check_loop_pass(s, c.first_pass);
    EXPECT_EQ(pass.checked, c.checks);
    EXPECT_EQ(client->requests.load(), c.checks ? 1 : 0);
    EXPECT_EQ(pass.wait, c.wait);
    EXPECT_EQ(pass.first_pass_after, c.first_pass_after);
  }
}

TEST(DesktopUpdateCheckLoop, ACheckThatFindsAnotherRunningReturnsAtOnce) {
  testing::TempDir home;
  auto client = std::make_shared<CountingClient>();
  DesktopUpdateServices s;
  s.app.version = "3.0.96";
  s.app.data_dir = home.path();
  s.controller = std::make_shared<DesktopUpdateController>("3.0.96");
  s.http = client;
  s.stable_feed_url = "https://127.0.0.1:1/feed?channel=stable";
  int published = 0;
  s.sink.emit = [&](std::string_view, const std::string&) { ++published; };
  ASSERT_TRUE(s.controller->try_begin());
  run_desktop_update_check(s, {});
  EXPECT_EQ(client->requests.load(), 0);
  EXPECT_EQ(published, 0);
  EXPECT_FALSE(std::filesystem::exists(desktop_update_state_path(s.app)));
  s.controller->end();
  recheck_desktop_update(s);
  EXPECT_EQ(client->requests.load(), 1);
  EXPECT_EQ(s.controller->status().phase, "idle");
}

TEST(DesktopUpdateProgress, PercentRule) {
  EXPECT_EQ(download_percent(250, 1000), 25);
  EXPECT_EQ(download_percent(1000, 1000), 99);
  EXPECT_EQ(download_percent(5000, 1000), 99);
  EXPECT_EQ(download_percent(1, 1000), 0);
  EXPECT_EQ(download_percent(UINT64_MAX, UINT64_MAX), 1);  // saturated product over the length
  EXPECT_EQ(download_percent(10, 0), 0);
}

}  // namespace
}  // namespace tavik
