// The Desktop self-update commands as dispatcher arms, and the services they run with, gathered
// from the application: its DesktopUpdateController and install-thread owner (registered by the
// run function, else made on first use), the platform's events, notifications and opener, the
// build's feed and key, and the restart after the event loop.
#pragma once

#include <nlohmann/json.hpp>

#include "bridge/dispatcher.h"
#include "desktop_update/desktop_update.h"

namespace tavik {

// Registers the DesktopUpdateController and DesktopUpdateWorkers of the application.
void register_desktop_update_state(DesktopApp& app);

DesktopUpdateServices desktop_update_services(DesktopApp& app);

CommandReply run_get_self_update_command(DesktopApp& app, const nlohmann::json& args);
CommandReply run_check_self_update_command(DesktopApp& app, const nlohmann::json& args);
CommandReply run_apply_self_update_command(DesktopApp& app, const nlohmann::json& args);
CommandReply run_dismiss_self_update_command(DesktopApp& app, const nlohmann::json& args);
CommandReply run_open_release_page_command(DesktopApp& app, const nlohmann::json& args);
CommandReply run_open_desktop_release_notes_command(DesktopApp& app, const nlohmann::json& args);

// The exit code with which the event loop ends for a restart into the installed version.
inline constexpr int kDesktopRestartExitCode = 85;

}  // namespace tavik
