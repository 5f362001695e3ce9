// Launch at login as an XDG autostart entry: the folder, the Exec quoting, the entry's text and
// turning it on and off in a temporary home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/autostart.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using tavik::testing::read_file;
using tavik::testing::TempDir;
using tavik::testing::write_file;

TEST(Autostart, Folder) {
  EXPECT_EQ(autostart_dir(MapEnvironment(MapEnvironment::Vars{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}})), "/cfg/autostart");
  EXPECT_EQ(autostart_dir(MapEnvironment(MapEnvironment::Vars{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}})),
            "/home/u/.config/autostart");
  EXPECT_EQ(autostart_dir(MapEnvironment(MapEnvironment::Vars{{"HOME", "/home/u"}})), "/home/u/.config/autostart");
  EXPECT_FALSE(autostart_dir(MapEnvironment(MapEnvironment::Vars{{"HOME", ""}})));
}

TEST(Autostart, ExecQuotingTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/tavik/qen-tavik-desktop", "/opt/tavik/qen-tavik-desktop"},
      {"/opt/QEN Tavik/app", "\"/opt/QEN Tavik/app\""},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},          // \" inside the quotes, its backslash escaped again
      {"/opt/a$b", "\"/opt/a\\\\$b\""},
      {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},        // \\ inside the quotes, each escaped again
      {"/opt/100%", "/opt/100%%"},
      {"/opt/a`b", "\"/opt/a\\\\`b\""},
      {"/opt/a'b", "\"/opt/a'b\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(desktop_exec_argument(in), out) << in;
}

TEST(Autostart, EntryTextAndItsReading) {
  std::string text = autostart_entry_text("/opt/QEN Tavik/qen-tavik-desktop");
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n"));
  EXPECT_NE(text.find("\nExec=\"/opt/QEN Tavik/qen-tavik-desktop\"\n"), std::string::npos);
  EXPECT_TRUE(autostart_entry_enabled(text));
  EXPECT_FALSE(autostart_entry_enabled(text + "Hidden=true\n"));
  EXPECT_TRUE(autostart_entry_enabled(text + "Hidden=false\n"));
  EXPECT_FALSE(autostart_entry_enabled("[Desktop Entry]\nExec=/usr/bin/other\n"));  // not ours
  EXPECT_FALSE(autostart_entry_enabled("[Other]\nX-QEN-Tavik-Desktop-Autostart=true\n"));
}

// Started with variables (the Core override a session was started with), the entry runs the
// executable through /usr/bin/env, each assignment one quoted argument; a home with a space stays
// one argument. Without variables it names the executable alone.
TEST(Autostart, ExecCarriesTheSessionsVariables) {
  struct Case {
    std::string executable;
    AutostartVariables variables;
    std::string exec;
  };
  const Case cases[] = {
      {"/home/a user/.local/opt/qen-tavik-desktop/qen-tavik-desktop", {},
       "Exec=\"/home/a user/.local/opt/qen-tavik-desktop/qen-tavik-desktop\"\n"},
      {"/home/a user/src/build/qen-tavik-desktop",
       {{"QEN_TAVIK_DESKTOP_CORE", "/home/a user/src/tests/fixtures/demo-core/qen-tavik"}},
       "Exec=/usr/bin/env \"QEN_TAVIK_DESKTOP_CORE=/home/a user/src/tests/fixtures/demo-core/qen-tavik\" "
       "\"/home/a user/src/build/qen-tavik-desktop\"\n"},
      {"/opt/t/qen-tavik-desktop", {{"QEN_TAVIK_DESKTOP_CORE", "/opt/100%/core"}},
       "Exec=/usr/bin/env QEN_TAVIK_DESKTOP_CORE=/opt/100%%/core /opt/t/qen-tavik-desktop\n"},
  };
  for (const auto& c : cases) {
    const std::string text = autostart_entry_text(c.executable, c.variables);
    EXPECT_NE(text.find("\n" + c.exec), std::string::npos) << text;
    EXPECT_TRUE(autostart_entry_enabled(text));
  }
  TempDir home;
  XdgAutostart login(home / "autostart", cases[1].executable, cases[1].variables);
  ASSERT_TRUE(login.enable());
  EXPECT_EQ(read_file(home / "autostart" / kAutostartFileName), autostart_entry_text(cases[1].executable, cases[1].variables));
}

TEST(Autostart, OnAndOff) {
  TempDir home;
  XdgAutostart login(home / "autostart", "/opt/tavik/qen-tavik-desktop");
  const auto entry = home / "autostart" / kAutostartFileName;
  EXPECT_FALSE(*login.is_enabled());
  ASSERT_TRUE(login.enable());
  EXPECT_TRUE(*login.is_enabled());
  EXPECT_EQ(read_file(entry), autostart_entry_text("/opt/tavik/qen-tavik-desktop"));
  ASSERT_TRUE(login.enable());  // again: the same entry
  ASSERT_TRUE(login.disable());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(login.disable());  // already off

  write_file(entry, autostart_entry_text("/x") + "Hidden=true\n");
  EXPECT_FALSE(*login.is_enabled());

  XdgAutostart no_home(std::nullopt, "/opt/tavik/qen-tavik-desktop");
  EXPECT_FALSE(no_home.enable());
  XdgAutostart relative(home / "autostart", "qen-tavik-desktop");
  EXPECT_FALSE(relative.enable());
}

}  // namespace
}  // namespace tavik
