// The preferences command: the argument's shapes, the channel check, launch at login when the
// switch changes, the file, the channel change and the permission request.
#include <gtest/gtest.h>

#include "bridge/preferences_command.h"
#include "core_update/types.h"
#include "platform/autostart.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using tavik::testing::read_file;
using tavik::testing::TempDir;
using tavik::testing::write_file;

// Stands in for the login service and keeps two records: calls lists each change asked for, state
// holds what the last successful change left. A failed change adds to calls but leaves state
// alone, so a test can tell "asked" from "done".
class RecordingLogin final : public LaunchAtLogin {
 public:
  PlatformResult<> enable() override { return change(true); }
  PlatformResult<> disable() override { return change(false); }
  PlatformResult<bool> is_enabled() override { return state; }
  std::vector<bool> calls;
  bool state = false;
  bool fail = false;

 private:
  PlatformResult<> change(bool on) {
    // Recorded before the failure check, so that a refused attempt still shows up in calls.
    calls.push_back(on);
    // The second string is the part that reaches the user: the failing save below expects it after
    // "Could not update launch-at-login: ".
    if (fail) return std::unexpected(platform_error("x", "the folder is read-only"));
    state = on;
    return {};
  }
};

// Wires the command to fakes held by the fixture, so that save() runs the real command and its
// side effects can be read back from login_, updates_ and the two counters.
class PreferencesCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.version = "3.0.96";
    // The folder is only named here, not created, so a test's first save starts with no
    // preferences file.
    app_.data_dir = home_.path() / "data";
    services_.login = &login_;
    services_.updates = &updates_;
    services_.desktop_channel_changed = [this](const AppHandle&) { ++desktop_resets_; };
    // permission_ is read when the request is made, not when the lambda is set, which lets a test
    // change the answer between two saves.
    services_.request_permission = [this] {
      ++permission_requests_;
      return permission_;
    };
    // A known latest version gives a channel change something to clear; without it the check that
    // the version is gone would pass for nothing.
    auto status = default_core_update_status();
    status.latest_version = "3.1.0";
    set_core_update_status(updates_, status);
  }
  ActionResponse save(DesktopPreferences p) { return desktop_update_preferences(app_, p, services_); }

  // Declared first and so destroyed last, after the members whose paths lie inside it.
  TempDir home_;
  AppHandle app_;
  RecordingLogin login_;
  CoreUpdateController updates_;
  PreferencesServices services_;
  int desktop_resets_ = 0;
  int permission_requests_ = 0;
  std::optional<NotificationPermission> permission_ = NotificationPermission::Granted;
};

TEST(PreferencesArgument, Shapes) {
  // The unknown key "extra" must not make the object unreadable. The array form carries the same
  // four values by position: launch at login, notifications, hide on close, channel.
  auto object = nlohmann::json::parse(
      R"({"launchAtLogin":true,"notifications":false,"hideOnClose":true,"updateChannel":"beta","extra":1})");
  EXPECT_EQ(read_preferences_argument(object), (DesktopPreferences{true, false, true, "beta"}));
  EXPECT_EQ(read_preferences_argument(nlohmann::json::parse(R"([false,true,false,"stable"])")),
            (DesktopPreferences{false, true, false, "stable"}));
  // Nothing is filled in or converted: a missing key, the number 1 for a boolean, an array of
  // three, a bare string and null each make the whole argument unreadable.
  for (const char* bad : {R"({"launchAtLogin":true,"notifications":false,"hideOnClose":true})",
                          R"({"launchAtLogin":1,"notifications":false,"hideOnClose":true,"updateChannel":"beta"})",
                          R"([true,true,true])", R"("stable")", "null"}) {
    EXPECT_FALSE(read_preferences_argument(nlohmann::json::parse(bad))) << bad;
  }
}

TEST_F(PreferencesCommand, RefusedChannelChangesNothing) {
  // The channel is compared exactly, so a capital letter, a leading space and an empty string are
  // each refused.
  for (const char* channel : {"Beta", " stable", ""}) {
    auto reply = save({true, true, true, channel});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.message, "Unsupported update channel.");
  }
  // The channel check has to come before the side effects: a refused save leaves neither a login
  // call nor a file behind.
  EXPECT_TRUE(login_.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(preferences_file_path(app_)));
}

TEST_F(PreferencesCommand, LoginItemWhenTheSwitchChangesAndItsFailureKeepsTheFile) {
  DesktopPreferences p{true, true, true, "stable"};
  EXPECT_EQ(save(p).message, "Desktop preferences saved locally.");
  EXPECT_EQ(save(p).message, "Desktop preferences saved locally.");
  p.hide_on_close = false;
  EXPECT_EQ(save(p).message, "Desktop preferences saved locally.");
  // Three saves, one call: the first turns the switch on, the second repeats it, and the third
  // changes only hide_on_close.
  EXPECT_EQ(login_.calls, (std::vector<bool>{true}));
  // With no file the remembered channel is "stable", so saving "stable" is no channel change.
  EXPECT_EQ(desktop_resets_, 0);
  const std::string saved = read_file(preferences_file_path(app_));

  login_.fail = true;
  // Launch at login goes from true to false here, so the login service is asked and fails.
  auto reply = save({false, true, true, "stable"});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, "Could not update launch-at-login: the folder is read-only");
  // The text is compared whole, so the file still says launch at login is on, which agrees with
  // the fake's unchanged state.
  EXPECT_EQ(read_file(preferences_file_path(app_)), saved);
}

// A save touches the login entry only when the login switch changed from what the file holds:
// another switch's change leaves the entry as the user and the desktop keep it (its comment, the
// desktops' start delays, a desktop's own off switch), whether the screen was opened before or
// after the desktop turned the entry off, and the file then says what the login does. Turning it
// on over our entry changes only its command and its off switches; turning it off removes it.
TEST_F(PreferencesCommand, ASaveChangesTheLoginEntryOnlyWhenItsSwitchChanged) {
  const std::string exe = "/opt/tavik/qen-tavik-desktop";
  // Builds an entry carrying our marker key together with a comment and delays a user could have
  // set. Since the whole text is compared afterwards, a save that rewrote the entry from scratch
  // would lose them and fail.
  auto ours = [](const std::string& exec, const std::string& gnome_switch) {
    return "[Desktop Entry]\nType=Application\nName=QEN Tavik Desktop\nComment=Mine\nExec=" + exec +
           "\nX-GNOME-Autostart-enabled=" + gnome_switch + "\nX-GNOME-Autostart-Delay=20\nX-MATE-Autostart-Delay=5\n" +
           kAutostartMarkerKey + "=true\n";
  };
  struct Case {
    const char* name;
    bool file_says;                // launchAtLogin in the file before the save
    std::optional<std::string> entry;
    DesktopPreferences sent;
    std::optional<std::string> entry_after;  // nullopt: removed
    bool file_after;
  };
  // Take the third row: the file says on, the entry is off and the save sends on. The switch
  // equals the file, so the entry stays off and the file becomes false. In the fifth row the file
  // says off and on is sent, a real change, so the old Exec path and the off switch are both
  // replaced. The second row sends off while the entry is already off, and the entry is kept, not
  // removed.
  const Case cases[] = {
      {"on: another switch changes", true, ours(exe, "true"), {true, true, false, "stable"}, ours(exe, "true"), true},
      {"off in the desktop's settings, screen opened after", true, ours(exe, "false"), {false, true, false, "stable"},
       ours(exe, "false"), false},
      {"off in the desktop's settings, screen opened before", true, ours(exe, "false"), {true, true, false, "stable"},
       ours(exe, "false"), false},
      {"on in the desktop's settings again", false, ours(exe, "true"), {false, true, false, "stable"}, ours(exe, "true"),
       true},
      {"turned on over the desktop's off", false, ours("/old/qen-tavik-desktop", "false"), {true, true, true, "stable"},
       ours(exe, "true"), true},
      {"turned off", true, ours(exe, "true"), {false, true, true, "stable"}, std::nullopt, false},
      {"turned on", false, std::nullopt, {true, true, true, "stable"}, autostart_entry_text(exe), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case keeps one row's entry and file from being seen by the next.
    TempDir home;
    app_.data_dir = home.path() / "data";
    // Notifications and hide on close start as true, so the rows that send false for the last
    // switch change something other than the login.
    ASSERT_TRUE(write_preferences_file(app_, {c.file_says, true, true, "stable"}));
    const auto entry = home.path() / "autostart" / kAutostartFileName;
    if (c.entry) write_file(entry, *c.entry, 0644);
    XdgAutostart login(home.path() / "autostart", exe);
    services_.login = &login;
    const auto reply = save(c.sent);
    EXPECT_TRUE(reply.ok) << reply.message;
    if (c.entry_after) {
      EXPECT_EQ(read_file(entry), *c.entry_after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(entry));
    }
    // Apart from the login switch, the values are stored as sent; that switch is stored as
    // file_after, which can differ from what was sent.
    DesktopPreferences stored = c.sent;
    stored.launch_at_login = c.file_after;
    EXPECT_EQ(load_desktop_preferences(app_), stored);
  }
}

TEST_F(PreferencesCommand, WriteFailureKeepsTheLoginItem) {
  std::filesystem::create_directories(*app_.data_dir);
  // A directory at that path makes the write fail whatever the user's permissions are.
  std::filesystem::create_directory(preferences_file_path(app_));  // a directory where the file goes
  auto reply = save({true, true, true, "stable"});
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.message.starts_with("Could not save Desktop preferences: ")) << reply.message;
  // The login change is made before the file is written and is not rolled back when the write
  // fails.
  EXPECT_TRUE(login_.state);
}

TEST_F(PreferencesCommand, ChannelChangeResetsUpdateState) {
  // No file yet: the remembered channel is "stable", so "beta" is a change.
  EXPECT_TRUE(save({false, true, true, "beta"}).ok);
  EXPECT_EQ(desktop_resets_, 1);
  EXPECT_FALSE(core_update_status(updates_).latest_version);

  // With the status "managed_externally" a channel change still resets the Desktop side, taking
  // the count to 2, but the Core's latest version "3.2.0" survives.
  auto status = core_update_status(updates_);
  status.status = "managed_externally";
  status.latest_version = "3.2.0";
  set_core_update_status(updates_, status);
  EXPECT_TRUE(save({false, true, true, "stable"}).ok);
  EXPECT_EQ(desktop_resets_, 2);
  EXPECT_EQ(core_update_status(updates_).latest_version, "3.2.0");
}

TEST_F(PreferencesCommand, NotificationPermissionTable) {
  struct Case {
    std::optional<NotificationPermission> permission;
    const char* message;
  };
  const Case cases[] = {
      {NotificationPermission::Granted, "Preferences saved. The operating system allows notifications."},
      {NotificationPermission::Denied, "Preferences saved. Notifications remain blocked in system settings."},
      {NotificationPermission::Unavailable, "Preferences saved. Check notification permission below and send a test."},
      {std::nullopt, "Preferences saved. Check notification permission below and send a test."},
  };
  for (const auto& c : cases) {
    // Saving with notifications off first makes the next save a change from off to on, which is
    // what triggers the permission request.
    ASSERT_TRUE(save({false, false, true, "stable"}).ok);
    permission_ = c.permission;
    EXPECT_EQ(save({false, true, true, "stable"}).message, c.message);
  }
  // Four cases give four requests, so the saves that turned notifications off asked for nothing.
  EXPECT_EQ(permission_requests_, 4);
  EXPECT_EQ(save({false, true, true, "stable"}).message, "Desktop preferences saved locally.");  // already on
  EXPECT_EQ(permission_requests_, 4);
}

}  // namespace
}  // namespace tavik
