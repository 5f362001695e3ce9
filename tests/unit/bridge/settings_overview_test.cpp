// The settings overview: the policy observation's rules, the Core's kind and channel, and the
// record's fallbacks with no Core, no observation and no notification server.
#include <gtest/gtest.h>

#include "bridge/settings_overview.h"
#include "desktop_update/status.h"
#include "platform/autostart.h"
#include "platform/desktop_app.h"
#include "records/diagnostics.h"
#include "records/preferences.h"
#include "support/fake_platform.h"
#include "support/test_support.h"
#include "support/rfc3339.h"
#include "unit/startup/startup_test_records.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using tavik::testing::bootstrap_of;

// Noon on 1 March 2026, handed to observe_policy as the current time, so the expected ages do not
// depend on the real clock.
const auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h;

// The baseline has a connected cloud, a bundle version and an applied revision, so a case that
// changes one of its fields shows that field's effect alone.
CoreBootstrap observed(std::optional<std::string> at, SnapshotStatus status = SnapshotStatus::Ready) {
  auto b = bootstrap_of("3.1.0");
  b.observed_at = std::move(at);
  b.status = status;
  b.cloud.status = "connected";
  b.cloud.policy_bundle_version = "bundle-7";
  b.cloud.applied_revision = "r9";
  return b;
}

TEST(PolicyObservation, Table) {
  // 90.7 seconds must come out as 90: the age is cut to whole seconds, not rounded to 91.
  const std::string ninety = format_rfc3339_offset(kNow - 90700ms);
  // Two seconds ahead is already the future; no tolerance for clock differences turns it into an
  // age of 0.
  const std::string future = format_rfc3339_offset(kNow + 2s);
  struct Case {
    const char* name;
    CoreBootstrap bootstrap;
    std::optional<std::uint64_t> age;
    const char* received;
    const char* applied;
    const char* cloud;
  };
  // Only the cloud word suffers from the capital letter: it becomes "unknown", while the age and
  // both kinds of evidence stay.
  auto capital = observed(ninety);
  capital.cloud.status = "Connected";
  // A bundle version made of spaces counts as none, so "received" is unknown while "applied" is
  // still reported.
  auto blank_bundle = observed(ninety);
  blank_bundle.cloud.policy_bundle_version = "   ";
  // Evidence needs a usable sample time, so in the rows without an age both words are "unknown",
  // yet the cloud word is kept. An unavailable runtime keeps the age and still loses the evidence.
  // The 1990 row is 13,208 days and 12 hours before kNow: 13,208 × 86,400 + 43,200 = 1,141,214,400
  // seconds. The 1700 row lies 326 years back, beyond the roughly 292 years that a signed 64-bit
  // count of nanoseconds can span.
  const Case cases[] = {
      {"90.7 s ago", observed(ninety), 90, "reported", "reported", "connected"},
      {"no time", observed(std::nullopt), std::nullopt, "unknown", "unknown", "connected"},
      {"unparsable", observed("yesterday"), std::nullopt, "unknown", "unknown", "connected"},
      {"in the future", observed(future), std::nullopt, "unknown", "unknown", "connected"},
      // Times too far from now to measure are as unreadable as none.
      {"year 9999", observed("9999-12-31T23:59:59Z"), std::nullopt, "unknown", "unknown", "connected"},
      {"year 0001", observed("0001-01-01T00:00:00Z"), std::nullopt, "unknown", "unknown", "connected"},
      {"year 1700", observed("1700-01-01T00:00:00Z"), std::nullopt, "unknown", "unknown", "connected"},
      {"year 1990", observed("1990-01-01T00:00:00Z"), 1'141'214'400, "reported", "reported", "connected"},
      {"runtime unavailable", observed(ninety, SnapshotStatus::RuntimeUnavailable), 90, "unknown", "unknown",
       "connected"},
      {"capital C", capital, 90, "reported", "reported", "unknown"},
      {"blank bundle", blank_bundle, 90, "unknown", "reported", "connected"},
  };
  for (const auto& c : cases) {
    auto o = observe_policy(c.bootstrap, kNow);
    // Stops the test here when there is no observation, because the lines below dereference it.
    ASSERT_TRUE(o) << c.name;
    EXPECT_EQ(o->sample_age_seconds, c.age) << c.name;
    EXPECT_EQ(o->received_evidence, c.received) << c.name;
    EXPECT_EQ(o->applied_evidence, c.applied) << c.name;
    EXPECT_EQ(o->cloud_state, c.cloud) << c.name;
  }
  // Another schema gives no observation at all, instead of one filled with "unknown", even though
  // the remaining fields are good.
  auto other = observed(ninety);
  other.schema = "tavik-desktop-bootstrap.v2";
  EXPECT_FALSE(observe_policy(other, kNow));
}

TEST(SettingsOverview, CoreKindAndChannel) {
  EXPECT_EQ(core_kind_word(std::nullopt), "unresolved");
  EXPECT_EQ(core_kind_word(CoreSource::SearchPath), "external");
  EXPECT_EQ(core_kind_word(CoreSource::SelectedRuntime), "managed");
  // For a Core from the search path the channel is read from the version's pre-release tag:
  // "3.1.0-alpha.2" gives "alpha", and no version gives "stable". The same version on a bundled
  // Core gives "stable", so the source decides whether the tag counts.
  EXPECT_EQ(core_channel_of(CoreSource::SearchPath, "3.1.0-alpha.2").channel, "alpha");
  EXPECT_EQ(core_channel_of(CoreSource::SearchPath, std::nullopt).channel, "stable");
  EXPECT_EQ(core_channel_of(CoreSource::Bundled, "3.1.0-alpha.2").channel, "stable");
  // A selected runtime follows the user's channel preference; with no Core found there is nothing
  // to follow it.
  EXPECT_TRUE(core_channel_of(CoreSource::SelectedRuntime, "3.1.0-alpha.2").follows_preference);
  EXPECT_FALSE(core_channel_of(std::nullopt, std::nullopt).follows_preference);
}

TEST(SettingsOverview, RecordWithNothingFound) {
  // The diagnostic state belongs to the process, not to app, so it is cleared on both sides of the
  // test to keep a support code from leaking in or out.
  reset_diagnostic_state();
  tavik::testing::TempDir home;
  AppHandle app;
  app.version = "3.0.96";
  app.data_dir = home.path() / "data";
  // Just the discovery is set for the first half; the record must still be built in full, with a
  // fallback for whatever the other services would have told.
  SettingsOverviewServices services;
  services.discover = []() -> std::expected<CoreDiscovery, CoreError> { return std::unexpected(CoreError::not_found()); };
  auto record = settings_overview_task(app, nullptr, services);
  // Comparing the keys as a list fixes their order as well as their presence. The expected order
  // is not alphabetical, so the record has to keep insertion order; adding or moving a key means
  // changing this list.
  std::vector<std::string> keys;
  for (auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "desktopChannel", "coreVersion", "coreKind", "coreChannel",
                                            "coreChannelFollowsPreference", "platform", "architecture",
                                            "lastSupportCode", "preferences", "policyObservation",
                                            "notificationPermission", "coreUpdate", "desktopUpdate"}));
  EXPECT_EQ(record["coreKind"], "unresolved");
  // The version is null, not left out, while the channel still holds a usable word.
  EXPECT_TRUE(record["coreVersion"].is_null());
  EXPECT_EQ(record["coreChannel"], "stable");
  EXPECT_EQ(record["coreChannelFollowsPreference"], false);
  EXPECT_EQ(record["platform"], "linux");
  EXPECT_TRUE(record["policyObservation"].is_null());
  EXPECT_EQ(record["notificationPermission"], "unavailable");
  EXPECT_EQ(record["desktopUpdate"]["phase"], "idle");

  // The second half reuses the same application and fills in the services, so the differences in
  // the record come from them.
  services.discover = []() -> std::expected<CoreDiscovery, CoreError> {
    return CoreDiscovery{"/usr/bin/qen-tavik", CoreSource::SearchPath};
  };
  // The version comes from this probe, and its "alpha.1" tag is what makes coreChannel "alpha"
  // below.
  services.probe_version = [](const std::filesystem::path&) -> std::expected<std::string, CoreError> {
    return std::string("3.2.0-alpha.1");
  };
  // The bootstrap has no observation time, yet policyObservation is no longer null: a missing time
  // empties the age and the evidence, not the whole observation.
  services.warmup_bootstrap = [] { return std::optional<CoreBootstrap>(observed(std::nullopt)); };
  services.read_permission = [] { return NotificationPermission::Granted; };
  record = settings_overview_task(app, nullptr, services);
  EXPECT_EQ(record["coreKind"], "external");
  EXPECT_EQ(record["coreVersion"], "3.2.0-alpha.1");
  EXPECT_EQ(record["coreChannel"], "alpha");
  EXPECT_EQ(record["policyObservation"]["contractVersion"], "tavik-desktop-bootstrap.v1");
  EXPECT_EQ(record["notificationPermission"], "granted");
  reset_diagnostic_state();
}

// The command reads the application's Desktop update status, not a fixed idle one.
TEST(SettingsOverview, TheCommandShowsTheDesktopUpdateInProgress) {
  reset_diagnostic_state();
  tavik::testing::TempDir home;
  // An empty PATH and a temporary HOME keep lookups made through this environment away from
  // whatever the machine has installed.
  MapEnvironment env(MapEnvironment::Vars{{"HOME", home.path().string()}, {"PATH", ""}});
  DesktopApp app;
  app.handle.version = "3.0.96";
  app.handle.data_dir = home.path() / "data";
  app.handle.env = &env;
  app.services.desktop_updates = std::make_shared<DesktopUpdateController>("3.0.96");
  auto status = app.services.desktop_updates->status();
  // Any phase other than "idle" would do here, since "idle" is what the record shows when no
  // update status is passed in, as in the test above.
  status.phase = "installing";
  status.latest_version = "3.1.0";
  // The controller is changed through a copy: status() is read, edited and stored back, and the
  // command must then see the stored one.
  app.services.desktop_updates->store(status);
  auto reply = run_settings_overview_command(app, nlohmann::json::object());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["desktopUpdate"]["phase"], "installing");
  EXPECT_EQ((*reply)["desktopUpdate"]["latestVersion"], "3.1.0");
  reset_diagnostic_state();
}

// Launch at login remembered as on shows on only while the login entry starts the application:
// an entry the desktop turned off in its own start-up settings (whichever desktop's key says so),
// or one removed there, shows the switch off; the file keeps what the user saved.
TEST(SettingsOverview, TheLaunchAtLoginSwitchShowsWhatTheLoginDoes) {
  reset_diagnostic_state();
  tavik::testing::TempDir home;
  AppHandle app;
  app.version = "3.0.96";
  app.data_dir = home.path() / "data";
  // The file says on in all the cases, so a switch shown as off can only come from the login
  // entry.
  ASSERT_TRUE(write_preferences_file(app, DesktopPreferences{.launch_at_login = true}));
  XdgAutostart login(home.path() / "autostart", "/opt/tavik/qen-tavik-desktop");
  const auto entry = home.path() / "autostart" / kAutostartFileName;
  const std::string ours = autostart_entry_text("/opt/tavik/qen-tavik-desktop");
  // The three middle rows add one off key each to an otherwise working entry; nullopt leaves no
  // entry at all.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {ours, true},
      {ours + "X-MATE-Autostart-enabled=false\n", false},
      {ours + "X-GNOME-Autostart-enabled=false\n", false},
      {ours + "Hidden=true\n", false},
      {std::nullopt, false},
  };
  SettingsOverviewServices services;
  services.discover = []() -> std::expected<CoreDiscovery, CoreError> { return std::unexpected(CoreError::not_found()); };
  // Asks the real XdgAutostart each time, so the record reflects the entry as it is on disk in
  // that pass.
  services.launch_at_login_on = [&]() -> std::optional<bool> { return *login.is_enabled(); };
  for (const auto& [text, on] : cases) {
    // Removing a path that does not exist is no error, which matters in the first pass, before an
    // entry has been written.
    std::filesystem::remove(entry);
    if (text) tavik::testing::write_file(entry, *text, 0644);
    auto record = settings_overview_task(app, nullptr, services);
    EXPECT_EQ(record["preferences"]["launchAtLogin"], on) << text.value_or("no entry");
    // Showing the switch as off must not write that back: the saved choice is still on after the
    // record is built.
    EXPECT_TRUE(load_desktop_preferences(app).launch_at_login);
  }

  // The command asks the application's own launch-at-login service.
  fake::FakePlatform platform;
  MapEnvironment env(MapEnvironment::Vars{{"HOME", home.path().string()}, {"PATH", ""}});
  DesktopApp desktop;
  // Takes over the same data folder, whose file says on. With the platform answering false the
  // switch must show off, and with true it must show on, so the answer cannot have come from the
  // file alone.
  desktop.handle = app;
  desktop.handle.env = &env;
  desktop.platform = &platform;
  for (bool on : {false, true}) {
    platform.launch_.enabled = on;
    auto reply = run_settings_overview_command(desktop, nlohmann::json::object());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["preferences"]["launchAtLogin"], on);
  }
  platform.main_.drain();
  reset_diagnostic_state();
}

}  // namespace
}  // namespace tavik
