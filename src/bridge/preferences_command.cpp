#include "bridge/preferences_command.h"
#include "bridge/self_update_commands.h"
#include "desktop_update/desktop_update.h"

#include "core_update/types.h"
#include "support/json.h"

namespace tavik {
namespace {

constexpr std::string_view kCommand = "desktop_update_preferences";

void reset_core_latest_version(CoreUpdateController& updates) {
  auto status = core_update_status(updates);
  if (status.status == "managed_externally") return;
  status.latest_version.reset();
  set_core_update_status(updates, std::move(status));
}

// The login switch changed when the save asks for another value than the file holds: that is the
// user's last choice here, which every screen's switch started from, so a screen opened before the
// desktop changed the entry behind it (its own start-up settings) still sends the file's value for
// the switches the user did not touch. Only a change is applied to the entry; otherwise the entry
// stays as the user and the desktop left it, and the file takes what the login does now, so the
// switch keeps telling what the next login starts. Answers the value to save.
std::expected<bool, std::string> apply_login_switch(LaunchAtLogin* login, bool saved_before, bool wanted) {
  if (wanted == saved_before) {
    if (!login) return saved_before;
    auto on = login->is_enabled();
    return on ? *on : saved_before;
  }
  if (!login) return std::unexpected(std::string("Launch at login is not available."));
  auto applied = wanted ? login->enable() : login->disable();
  if (!applied) return std::unexpected(applied.error().message);
  return wanted;
}

std::string_view permission_reply(std::optional<NotificationPermission> permission) {
  if (permission == NotificationPermission::Granted) return "Preferences saved. The operating system allows notifications.";
  if (permission == NotificationPermission::Denied) return "Preferences saved. Notifications remain blocked in system settings.";
  return "Preferences saved. Check notification permission below and send a test.";
}

}  // namespace

std::optional<DesktopPreferences> read_preferences_argument(const nlohmann::json& value) {
  const nlohmann::json* members[4] = {};
  static constexpr const char* kNames[4] = {"launchAtLogin", "notifications", "hideOnClose", "updateChannel"};
  if (value.is_object()) {
    for (int i = 0; i < 4; ++i) {
      auto it = value.find(kNames[i]);
      if (it == value.end()) return std::nullopt;
      members[i] = &*it;
    }
  } else if (value.is_array() && value.size() == 4) {
    for (std::size_t i = 0; i < 4; ++i) members[i] = &value[i];
  } else {
    return std::nullopt;
  }
  for (int i = 0; i < 3; ++i) {
    if (!members[i]->is_boolean()) return std::nullopt;
  }
  if (!members[3]->is_string()) return std::nullopt;
  return DesktopPreferences{members[0]->get<bool>(), members[1]->get<bool>(), members[2]->get<bool>(),
                            members[3]->get<std::string>()};
}

ActionResponse desktop_update_preferences(const AppHandle& app, const DesktopPreferences& next,
                                          const PreferencesServices& services) {
  if (!is_update_channel(next.update_channel)) {
    return failed_action_response("Unsupported update channel.");
  }
  const DesktopPreferences before = load_desktop_preferences(app);
  DesktopPreferences saved = next;
  auto login = apply_login_switch(services.login, before.launch_at_login, next.launch_at_login);
  if (!login) return failed_action_response("Could not update launch-at-login: " + login.error());
  saved.launch_at_login = *login;
  if (auto written = write_preferences_file(app, saved); !written) {
    return failed_action_response("Could not save Desktop preferences: " + written.error());
  }

  if (next.update_channel != before.update_channel) {
    try {
      if (services.desktop_channel_changed) services.desktop_channel_changed(app);
    } catch (...) {
      // Nothing of the channel change can fail the save.
    }
    if (services.updates) reset_core_latest_version(*services.updates);
  }

  if (next.notifications && !before.notifications) {
    std::optional<NotificationPermission> permission;
    try {
      if (services.request_permission) permission = services.request_permission();
    } catch (...) {
      permission.reset();
    }
    return action_response(true, permission_reply(permission));
  }
  return action_response(true, "Desktop preferences saved locally.");
}

CommandReply run_update_preferences_command(DesktopApp& app, const nlohmann::json& args) {
  const nlohmann::json* value = nullptr;
  if (args.is_object()) {
    auto it = args.find("preferences");
    if (it != args.end()) value = &*it;
  }
  auto next = value ? read_preferences_argument(*value) : std::nullopt;
  if (!next) {
    return std::unexpected("invalid args `preferences` for command `" + std::string(kCommand) +
                           "`: expected an object with launchAtLogin, notifications, hideOnClose and updateChannel");
  }
  PreferencesServices services;
  if (app.platform) {
    services.login = &app.platform->launch_at_login();
    Platform* platform = app.platform;
    // This command already runs on a blocking worker, so the request may wait here.
    services.request_permission = [platform]() -> std::optional<NotificationPermission> {
      return platform->notifier().request_permission();
    };
  }
  if (app.services.desktop_updates) {
    DesktopApp* owner = &app;
    services.desktop_channel_changed = [owner](const AppHandle&) {
      reset_desktop_update_for_channel(desktop_update_services(*owner));
    };
  }
  auto updates = app.services.core_updates;
  services.updates = updates.get();
  return reply_with(desktop_update_preferences(app.handle, *next, services));
}

}  // namespace tavik
