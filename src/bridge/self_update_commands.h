// The Desktop self-update commands as dispatcher arms, and the services they run with, gathered
// from the application: its DesktopUpdateController and install-thread owner (built by the
// composition root), the platform's events, notifications and opener, the
// build's feed and key, and the restart after the event loop.
#pragma once

#include <nlohmann/json.hpp>

#include "bridge/dispatcher.h"
#include "desktop_update/desktop_update.h"

namespace tavik {

// The services over the application's DesktopUpdateController and install-thread owner (null when
// not built), its update coordinator, the build's feed and key (or the test's settings), the platform.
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
