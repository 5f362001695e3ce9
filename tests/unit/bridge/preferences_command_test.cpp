// The preferences command: the argument's shapes, the channel check, launch at login on every
// save, the file, the channel change and the permission request.
#include <gtest/gtest.h>

#include "bridge/preferences_command.h"
#include "core_update/types.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using tavik::testing::read_file;
using tavik::testing::TempDir;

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
    calls.push_back(on);
    if (fail) return std::unexpected(platform_error("x", "the folder is read-only"));
    state = on;
    return {};
  }
};

class PreferencesCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.version = "3.0.96";
    app_.data_dir = home_.path() / "data";
    services_.login = &login_;
    services_.updates = &updates_;
    services_.desktop_channel_changed = [this](const AppHandle&) { ++desktop_resets_; };
    services_.request_permission = [this] {
      ++permission_requests_;
      return permission_;
    };
    auto status = default_core_update_status();
    status.latest_version = "3.1.0";
    set_core_update_status(updates_, status);
  }
  ActionResponse save(DesktopPreferences p) { return desktop_update_preferences(app_, p, services_); }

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
  auto object = nlohmann::json::parse(
      R"({"launchAtLogin":true,"notifications":false,"hideOnClose":true,"updateChannel":"beta","extra":1})");
  EXPECT_EQ(read_preferences_argument(object), (DesktopPreferences{true, false, true, "beta"}));
  EXPECT_EQ(read_preferences_argument(nlohmann::json::parse(R"([false,true,false,"stable"])")),
            (DesktopPreferences{false, true, false, "stable"}));
  for (const char* bad : {R"({"launchAtLogin":true,"notifications":false,"hideOnClose":true})",
                          R"({"launchAtLogin":1,"notifications":false,"hideOnClose":true,"updateChannel":"beta"})",
                          R"([true,true,true])", R"("stable")", "null"}) {
    EXPECT_FALSE(read_preferences_argument(nlohmann::json::parse(bad))) << bad;
  }
}

TEST_F(PreferencesCommand, RefusedChannelChangesNothing) {
  for (const char* channel : {"Beta", " stable", ""}) {
    auto reply = save({true, true, true, channel});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.message, "Unsupported update channel.");
  }
  EXPECT_TRUE(login_.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(preferences_file_path(app_)));
}

TEST_F(PreferencesCommand, LoginItemOnEverySaveAndItsFailureKeepsTheFile) {
  DesktopPreferences p{true, true, true, "stable"};
  EXPECT_EQ(save(p).message, "Desktop preferences saved locally.");
  EXPECT_EQ(save(p).message, "Desktop preferences saved locally.");
  EXPECT_EQ(login_.calls, (std::vector<bool>{true, true}));
  EXPECT_EQ(desktop_resets_, 0);
  const std::string saved = read_file(preferences_file_path(app_));

  login_.fail = true;
  auto reply = save({false, true, true, "stable"});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, "Could not update launch-at-login: the folder is read-only");
  EXPECT_EQ(read_file(preferences_file_path(app_)), saved);
}

TEST_F(PreferencesCommand, WriteFailureKeepsTheLoginItem) {
  std::filesystem::create_directories(*app_.data_dir);
  std::filesystem::create_directory(preferences_file_path(app_));  // a directory where the file goes
  auto reply = save({true, true, true, "stable"});
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.message.starts_with("Could not save Desktop preferences: ")) << reply.message;
  EXPECT_TRUE(login_.state);
}

TEST_F(PreferencesCommand, ChannelChangeResetsUpdateState) {
  // No file yet: the remembered channel is "stable", so "beta" is a change.
  EXPECT_TRUE(save({false, true, true, "beta"}).ok);
  EXPECT_EQ(desktop_resets_, 1);
  EXPECT_FALSE(core_update_status(updates_).latest_version);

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
    ASSERT_TRUE(save({false, false, true, "stable"}).ok);
    permission_ = c.permission;
    EXPECT_EQ(save({false, true, true, "stable"}).message, c.message);
  }
  EXPECT_EQ(permission_requests_, 4);
  EXPECT_EQ(save({false, true, true, "stable"}).message, "Desktop preferences saved locally.");  // already on
  EXPECT_EQ(permission_requests_, 4);
}

}  // namespace
}  // namespace tavik
