// What the launch-at-login entry carries from the session that writes it: the Core override the
// session was started with (as scripts/run starts the demo Core), made absolute; nothing else.
#include <gtest/gtest.h>

#include "desktop/launch_at_login.h"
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

}  // namespace
}  // namespace tavik
