// The preferences command: checks the channel, applies launch at login to the system when the
// save changes it from what the file holds, writes desktop-preferences.json, resets the update state when the channel changed, and
// asks for notification permission when notifications were just turned on. Runs on a blocking
// worker (the permission request may wait up to its own bound). Writes no diagnostic event.
#pragma once

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "bridge/dispatcher.h"
#include "platform/launch_at_login.h"
#include "platform/notifier.h"
#include "records/preferences.h"

namespace tavik {

class CoreUpdateController;

struct PreferencesServices {
  LaunchAtLogin* login = nullptr;
  CoreUpdateController* updates = nullptr;  // null: no Core update status to reset
  // The Desktop update's part of a channel change (its state, status and recheck); empty: none.
  std::function<void(const AppHandle&)> desktop_channel_changed;
  // Asks the system for notification permission and waits; nothing when the request failed.
  std::function<std::optional<NotificationPermission>()> request_permission;
};

// The four members by name (others ignored) or an array of the four values in member order.
std::optional<DesktopPreferences> read_preferences_argument(const nlohmann::json& value);

ActionResponse desktop_update_preferences(const AppHandle& app, const DesktopPreferences& next,
                                          const PreferencesServices& services);

// The dispatcher arm.
CommandReply run_update_preferences_command(DesktopApp& app, const nlohmann::json& args);

}  // namespace tavik
