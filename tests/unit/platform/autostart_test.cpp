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
  EXPECT_FALSE(autostart_entry_enabled("[Desktop Entry]\nExec=/usr/bin/other\n"));  // not ours
  EXPECT_FALSE(autostart_entry_enabled("[Other]\nX-QEN-Tavik-Desktop-Autostart=true\n"));
}

// Each desktop turns an autostart entry off with a key of its own (or Hidden=true): any of them
// saying false means the login starts nothing, so the entry is off, in the file and for the switch.
TEST(Autostart, ADesktopsOwnSwitchTurnsTheEntryOff) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"Hidden=true\n", false},
      {"Hidden=false\n", true},
      {"X-GNOME-Autostart-enabled=false\n", false},
      {"X-MATE-Autostart-enabled=false\n", false},
      {"X-Cinnamon-Autostart-enabled=false\n", false},
      {"X-MATE-Autostart-enabled = false\n", false},
      {"X-MATE-Autostart-enabled=true\n", true},
      {"X-GNOME-Autostart-Delay=false\n", true},       // not a switch
      {"[Desktop Action off]\nX-MATE-Autostart-enabled=false\n", true},  // another group
  };
  TempDir home;
  const auto entry = home / "autostart" / kAutostartFileName;
  XdgAutostart login(home / "autostart", "/opt/tavik/qen-tavik-desktop");
  for (const auto& [added, on] : cases) {
    const std::string text = autostart_entry_text("/opt/tavik/qen-tavik-desktop") + added;
    EXPECT_EQ(autostart_entry_enabled(text), on) << added;
    write_file(entry, text, 0644);
    EXPECT_EQ(*login.is_enabled(), on) << added;
  }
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

// Turning launch at login on over an entry of ours changes only its command and the switches that
// kept it off: the user's comment and the desktops' start delays stay. Any other file in its place
// (or none) becomes our entry whole. Turning it off removes the entry, except one the desktop
// turned off in its own start-up settings, which stays listed there, off.
TEST(Autostart, OnAndOffOverAnEntryKeepWhatTheUserAndTheDesktopSet) {
  const std::string exe = "/opt/tavik/qen-tavik-desktop";
  const std::string whole = autostart_entry_text(exe);
  // Our entry as an earlier copy wrote it, with the user's and the desktops' own lines.
  auto users = [](const std::string& exec, const std::string& gnome_switch, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=QEN Tavik Desktop\nComment=Mine\nExec=" + exec +
           "\nTerminal=false\nX-GNOME-Autostart-enabled=" + gnome_switch + "\nX-GNOME-Autostart-Delay=20\n" +
           "X-MATE-Autostart-Delay=5\n" + kAutostartMarkerKey + "=true\n" + extra;
  };
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no entry
    std::string after_on;
    std::optional<std::string> after_off;  // nullopt: removed
  };
  const Case cases[] = {
      {"on, another copy's", users("/old/qen-tavik-desktop", "true"), users(exe, "true"), std::nullopt},
      {"on, this copy's", users(exe, "true"), users(exe, "true"), std::nullopt},
      {"off in GNOME's settings", users("/old/qen-tavik-desktop", "false"), users(exe, "true"),
       users("/old/qen-tavik-desktop", "false")},
      {"off in MATE's settings", users(exe, "true", "X-MATE-Autostart-enabled = false\n"),
       users(exe, "true", "X-MATE-Autostart-enabled=true\n"), users(exe, "true", "X-MATE-Autostart-enabled = false\n")},
      {"hidden", users(exe, "true", "Hidden=true\n"), users(exe, "true", "Hidden=false\n"),
       users(exe, "true", "Hidden=true\n")},
      {"a desktop's switch in another group stays", users(exe, "true", "[Desktop Action x]\nHidden=true\n"),
       users(exe, "true", "[Desktop Action x]\nHidden=true\n"), std::nullopt},
      {"ours without a command", "[Desktop Entry]\nComment=Mine\n" + std::string(kAutostartMarkerKey) + "=true\n",
       whole, std::nullopt},
      {"not ours", "[Desktop Entry]\nComment=Mine\nExec=/usr/bin/other\nX-GNOME-Autostart-enabled=false\n", whole,
       std::nullopt},
      {"none", std::nullopt, whole, std::nullopt},
  };
  TempDir home;
  const auto entry = home / "autostart" / kAutostartFileName;
  XdgAutostart login(home / "autostart", exe);
  auto place = [&](const std::optional<std::string>& text) {
    std::filesystem::remove(entry);
    if (text) write_file(entry, *text, 0644);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(c.before);
    ASSERT_TRUE(login.enable());
    EXPECT_EQ(read_file(entry), c.after_on);
    EXPECT_TRUE(*login.is_enabled());
    place(c.before);
    ASSERT_TRUE(login.disable());
    if (c.after_off) {
      EXPECT_EQ(read_file(entry), *c.after_off);
    } else {
      EXPECT_FALSE(std::filesystem::exists(entry));
    }
    EXPECT_FALSE(*login.is_enabled());
  }
}

// What an entry's Exec names is read back from the text we write, whatever the paths hold.
TEST(Autostart, ExecArgumentsReadBackAsWritten) {
  const std::vector<std::string> lists[] = {
      {"/opt/tavik/qen-tavik-desktop"},
      {"/usr/bin/env", "QEN_TAVIK_DESKTOP_CORE=/home/a user/100%/qen-tavik", "/opt/QEN Tavik/app"},
      {"/opt/a\"b", "/opt/a$b", "/opt/a\\b", "/opt/a`b", "/opt/a'b", "/opt/tab\there", ""},
  };
  for (const auto& arguments : lists) {
    std::string exec;
    for (const auto& argument : arguments) exec += (exec.empty() ? "" : " ") + desktop_exec_argument(argument);
    EXPECT_EQ(desktop_exec_arguments(exec), arguments) << exec;
  }
  for (const char* foreign : {"\"/opt/unclosed", "/usr/bin/app %u", "/opt/app\\"}) {
    EXPECT_FALSE(desktop_exec_arguments(foreign)) << foreign;
  }
  const AutostartCommand demo{"/opt/t/qen-tavik-desktop", {{"QEN_TAVIK_DESKTOP_CORE", "/src/demo core/qen-tavik"}}};
  EXPECT_EQ(autostart_entry_command(autostart_entry_text(demo.executable, demo.variables)), demo);
  EXPECT_FALSE(autostart_entry_command(autostart_entry_text("/x") + "Hidden=true\n"));
  EXPECT_FALSE(autostart_entry_command("[Desktop Entry]\nExec=/usr/bin/other\n"));
}

// At start, an entry left naming an executable or a Core that is gone is written again for the
// executable that runs, with this session's Core override when that Core exists; any other entry
// (or none) is left as it is.
TEST(Autostart, AnEntryNamingAProgramThatIsGoneIsWrittenForWhatRuns) {
  TempDir home;
  const std::filesystem::path place = home / "QEN Tavik 100%";
  const std::string exe_now = (place / "qen-tavik-desktop").string();
  const std::string exe_gone = (place / "moved-away").string();
  const std::string core_now = (place / "demo core").string();
  const std::string core_gone = (place / "removed-core").string();
  write_file(exe_now, "#!/bin/sh\n", 0755);
  write_file(core_now, "#!/bin/sh\n", 0755);
  write_file(place / "not-executable", "", 0644);
  const std::string core = "QEN_TAVIK_DESKTOP_CORE";
  auto entry = [](const std::string& exe, AutostartVariables variables = {}) {
    return std::optional<std::string>(autostart_entry_text(exe, variables));
  };
  auto off_in_desktop_settings = [](std::string text) {
    const std::string on = "X-GNOME-Autostart-enabled=true";
    text.replace(text.find(on), on.size(), "X-GNOME-Autostart-enabled=false");
    return text;
  };
  // The user's and the desktop's own lines, kept through a renewal.
  auto with_users_keys = [](std::string text) {
    const std::string after_name = "Name=QEN Tavik Desktop\n";
    text.insert(text.find(after_name) + after_name.size(), "Comment=Mine\nX-GNOME-Autostart-Delay=20\n");
    return text + "X-MATE-Autostart-Delay=5\n";
  };
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no entry
    std::string running;
    AutostartVariables session;
    bool renewed;
    std::optional<std::string> after;  // nullopt: as before
  };
  const Case cases[] = {
      {"names what runs", entry(exe_now, {{core, core_now}}), exe_now, {}, false, std::nullopt},
      {"the executable moved", entry(exe_gone), exe_now, {}, true, entry(exe_now)},
      {"moved, with its Core", entry(exe_gone, {{core, core_now}}), exe_now, {{core, core_now}}, true,
       entry(exe_now, {{core, core_now}})},
      {"an executable that cannot run", entry((place / "not-executable").string()), exe_now, {}, true, entry(exe_now)},
      {"its Core removed", entry(exe_now, {{core, core_gone}}), exe_now, {}, true, entry(exe_now)},
      // Started at login by that entry, the session carries the same Core: it is left out.
      {"its Core removed, this session started with it", entry(exe_now, {{core, core_gone}}), exe_now,
       {{core, core_gone}}, true, entry(exe_now)},
      {"an empty override names nothing", entry(exe_now, {{core, ""}}), exe_now, {}, false, std::nullopt},
      {"turned off", *entry(exe_gone) + "Hidden=true\n", exe_now, {}, false, std::nullopt},
      {"turned off in the desktop's start-up settings", off_in_desktop_settings(*entry(exe_gone)), exe_now, {}, false,
       std::nullopt},
      {"turned off in MATE's start-up settings", *entry(exe_gone) + "X-MATE-Autostart-enabled=false\n", exe_now, {},
       false, std::nullopt},
      {"moved, with the user's keys", with_users_keys(*entry(exe_gone, {{core, core_gone}})), exe_now, {}, true,
       with_users_keys(*entry(exe_now))},
      {"not ours", std::string("[Desktop Entry]\nExec=") + exe_gone + "\n", exe_now, {}, false, std::nullopt},
      {"what runs is gone too", entry(exe_gone), exe_gone, {}, false, std::nullopt},
      {"no entry", std::nullopt, exe_now, {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = home / "autostart";
    std::filesystem::remove_all(dir);
    if (c.before) write_file(dir / kAutostartFileName, *c.before, 0644);
    XdgAutostart login(dir, c.running, c.session);
    auto renewed = login.renew_if_stale();
    ASSERT_TRUE(renewed);
    EXPECT_EQ(*renewed, c.renewed);
    const auto after = c.after ? c.after : c.before;
    if (after) {
      EXPECT_EQ(read_file(dir / kAutostartFileName), *after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / kAutostartFileName));
    }
  }
}

}  // namespace
}  // namespace tavik
