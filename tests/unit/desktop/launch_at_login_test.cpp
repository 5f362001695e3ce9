// What the launch-at-login entry carries from the session that writes it: the Core override the
// session was started with (as scripts/run starts the demo Core), made absolute; nothing else.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/launch_at_login.h"
#include "records/diagnostics.h"
#include "support/fake_platform.h"
#include "support/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;

TEST(LaunchAtLoginEntry, CarriesTheSessionsCoreOverrideOnly) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    const char* name;
    MapEnvironment::Vars vars;
    AutostartVariables carried;
  };
  const Case cases[] = {
      {"no override", {{"HOME", "/home/u"}, {"PATH", "/usr/bin"}}, {}},
      {"an absolute override", {{"QEN_TAVIK_DESKTOP_CORE", "/src/demo core/qen-tavik"}, {"QEN_TAVIK_HOME", "/t"}},
       {{"QEN_TAVIK_DESKTOP_CORE", "/src/demo core/qen-tavik"}}},
      {"a relative override", {{"QEN_TAVIK_DESKTOP_CORE", "tests/fixtures/demo-core/qen-tavik"}},
       {{"QEN_TAVIK_DESKTOP_CORE", cwd + "/tests/fixtures/demo-core/qen-tavik"}}},
      // Set but empty still selects the override (and fails there): the login gets the same.
      {"an empty override", {{"QEN_TAVIK_DESKTOP_CORE", ""}}, {{"QEN_TAVIK_DESKTOP_CORE", ""}}},
  };
  for (const auto& c : cases) {
    MapEnvironment env(c.vars);
    AppHandle handle;
    handle.env = &env;
    handle.executable = "/home/u/src/build/qen-tavik-desktop";
    EXPECT_EQ(autostart_variables(handle), c.carried) << c.name;
  }
}

TEST(LaunchAtLoginEntry, WritesTheEntryForTheFrontWithTheOverride) {
  tavik::testing::TempDir dir;
  MapEnvironment env(MapEnvironment::Vars{{"XDG_CONFIG_HOME", (dir / "config").string()},
                                          {"QEN_TAVIK_DESKTOP_CORE", "/src/demo/qen-tavik"}});
  AppHandle handle;
  handle.env = &env;
  handle.executable = "/home/a user/build/qen-tavik-desktop";
  auto login = make_launch_at_login(handle);
  ASSERT_TRUE(login->enable());
  EXPECT_EQ(tavik::testing::read_file(dir / "config/autostart" / kAutostartFileName),
            autostart_entry_text(handle.executable, {{"QEN_TAVIK_DESKTOP_CORE", "/src/demo/qen-tavik"}}));
}

// The check at start says in the diagnostic log when it wrote the entry again, and why it could
// not; an entry that still starts what it names leaves no line.
TEST(LaunchAtLoginEntry, TheCheckAtStartLogsARenewalOrItsFailure) {
  struct Case {
    const char* name;
    PlatformResult<bool> renewal;
    std::optional<std::string> outcome;  // nullopt: nothing logged
  };
  const Case cases[] = {
      {"current", false, std::nullopt},
      {"renewed", true, "renewed"},
      {"failed", std::unexpected(platform_error("launch_at_login_failed", "No space left on device")), "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavik::testing::TempDir dir;
    reset_diagnostic_state();
    AppHandle handle;
    handle.data_dir = dir / "data";
    fake::FakeLaunchAtLogin login;
    login.renewal = c.renewal;
    renew_stale_launch_at_login(handle, login);
    const auto log = dir / "data/logs/desktop-startup.jsonl";
    if (!c.outcome) {
      EXPECT_FALSE(fs::exists(log));
      continue;
    }
    const auto event = nlohmann::json::parse(tavik::testing::read_file(log));
    EXPECT_EQ(event.value("event", ""), "launch_at_login");
    EXPECT_EQ(event.value("outcome", ""), *c.outcome);
    if (!c.renewal) {
      EXPECT_EQ(event.value("code", ""), "launch_at_login_failed");
      EXPECT_EQ(event.value("detail", ""), "No space left on device");
    }
  }
}

}  // namespace
}  // namespace tavik
